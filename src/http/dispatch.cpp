#include "http/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ai/chat.h"
#include "ai/config.h"
#include "ai/health.h"
#include "base/allocator.h"
#include "base/parallel.h"
#include "base/secret.h"
#include "capture/operations.h"
#include "domain/capture_request.h"
#include "domain/portable.h"
#include "domain/snapshot.h"
#include "sync/configure.h"
#include "sync/device_login.h"
#include "sync/pass.h"
#include "sync/state.h"

namespace commands {

namespace {

// The pieces of one answer's text, in order, joined at the end into a text
// sized once: the text is never moved while it grows, so no unwiped copy of
// the memory is left behind in freed room. Every piece written here is
// wiped when released; a piece may also be a part of another text, which
// must outlive the pieces.
class Pieces {
 public:
  Pieces() = default;
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() {
    for (Piece& p : pieces_) base::wipe(p.own);
  }

  void add(std::string_view literal) { pieces_.emplace_back().own = literal; }
  // `part` as it stands in another text, not copied until the join.
  void borrow(std::string_view part) { pieces_.emplace_back().borrowed = part; }
  template <class T>
  void add_sorted(const T& value) {
    std::string& text = pieces_.emplace_back().own;
    base::json::Writer w = base::json::Writer::sorted(text);
    base::json::Codec<T>::write(w, value);
  }
  // `list` as an array: its records written in consecutive parts on several
  // threads, each part an array of its own, joined without their brackets.
  template <class R>
  void add_list(const std::vector<R>& list, std::size_t min_part) {
    if (list.empty()) return add("[]");
    const std::size_t first = pieces_.size();
    std::vector<std::pair<std::size_t, std::string>> parts;
    std::mutex parts_lock;
    auto keep = [&] {
      std::ranges::sort(parts, {}, &std::pair<std::size_t, std::string>::first);
      for (auto& [begin, text] : parts) pieces_.emplace_back().own = std::move(text);
    };
    try {
      base::in_parts(list.size(), min_part, [&](std::size_t begin, std::size_t end) {
        std::string text;
        try {
          base::json::Writer w = base::json::Writer::sorted(text);
          w.begin_array();
          for (std::size_t i = begin; i < end; ++i) base::json::Codec<R>::write(w, list[i]);
          w.end_array();
        } catch (...) {
          base::wipe(text);
          throw;
        }
        std::lock_guard hold(parts_lock);
        parts.emplace_back(begin, std::move(text));
      });
    } catch (...) {
      keep();  // wiped with the rest
      throw;
    }
    keep();
    // The brackets of the first and last parts stay, those between them
    // become commas (no part is empty).
    for (std::size_t i = first; i + 1 < pieces_.size(); ++i) {
      pieces_[i].own.back() = ',';
      pieces_[i + 1].own.erase(0, 1);
    }
  }

  // The length of the text so far.
  std::size_t size() const {
    std::size_t size = 0;
    for (const Piece& p : pieces_) size += p.view().size();
    return size;
  }

  // The pieces joined, with `room` bytes to spare.
  std::string join(std::size_t room) const {
    std::string out;
    out.reserve(size() + room);
    base::huge_pages_for(out.data(), out.capacity());
    for (const Piece& p : pieces_) out += p.view();
    return out;
  }

 private:
  struct Piece {
    std::string own;
    std::optional<std::string_view> borrowed;
    std::string_view view() const { return borrowed ? *borrowed : std::string_view(own); }
  };
  std::vector<Piece> pieces_;
};

// A whole memory's answer and the places in it where the text of its
// entities and events (`"entities":[…],"events":[…]`, between marks 0 and
// 1) and of its relations (`,"relations":[…]`, marks 2 and 3) stand.
struct MemoryText {
  std::string text;
  std::vector<std::size_t> marks;
};

// True when `marks` can be those of a `MemoryText` whose text is `text`.
bool well_marked(std::string_view text, const std::vector<std::size_t>& marks) {
  return marks.size() == 4 && std::ranges::is_sorted(marks) && marks[3] <= text.size();
}

// The answer of `s`, with `revision` in place of its own when given. With
// `same_lists`, the kept text of another memory with the very same
// entities, relations and events (one whose ledger alone was changed into
// `s`), those lists are taken from it as they stand there rather than
// written again.
MemoryText memory_text(const domain::Snapshot& s, std::size_t min_part,
                       const vault::VaultService::MemoryText* same_lists,
                       std::optional<std::uint64_t> revision = std::nullopt) {
  const bool borrowed = same_lists && well_marked(same_lists->text.view(), same_lists->marks);
  const std::string_view other = borrowed ? same_lists->text.view() : std::string_view();
  // The members in byte order of their keys; those the record leaves out
  // when empty or none are left out here too.
  Pieces text;
  std::vector<std::size_t> marks;
  text.add("{");
  if (s.ai_config) {
    text.add(R"("aiConfig":)");
    text.add_sorted(*s.ai_config);
    text.add(",");
  }
  if (!s.captures.empty()) {
    text.add(R"("captures":)");
    text.add_sorted(s.captures);
    text.add(",");
  }
  marks.push_back(text.size());
  if (borrowed) {
    text.borrow(other.substr(same_lists->marks[0], same_lists->marks[1] - same_lists->marks[0]));
  } else {
    text.add(R"("entities":)");
    text.add_list(s.entities, min_part);
    text.add(R"(,"events":)");
    text.add_list(s.events, min_part);
  }
  marks.push_back(text.size());
  if (!s.proposals.empty()) {
    text.add(R"(,"proposals":)");
    text.add_sorted(s.proposals);
  }
  marks.push_back(text.size());
  if (borrowed) {
    text.borrow(other.substr(same_lists->marks[2], same_lists->marks[3] - same_lists->marks[2]));
  } else {
    text.add(R"(,"relations":)");
    text.add_list(s.relations, min_part);
  }
  marks.push_back(text.size());
  text.add(R"(,"revision":)");
  text.add_sorted(revision.value_or(s.revision));
  text.add("}");
  // Room for the reply envelope's {"data": and ,"ok":true} around it.
  return MemoryText{text.join(32), std::move(marks)};
}

}  // namespace

std::string sorted_snapshot_text(const domain::Snapshot& s, std::size_t min_part) {
  return memory_text(s, min_part, nullptr).text;
}

http::Data written(const domain::Snapshot& snapshot) { return http::Data::written(sorted_snapshot_text(snapshot)); }

namespace {

using vault::VaultService;

std::unexpected<std::string> fail(std::string_view m) { return std::unexpected(std::string(m)); }

template <class T>
Answer value_of(const T& record) {
  return written(record);
}

// A password argument, kept in a buffer that is wiped when released.
std::expected<base::SecretString, std::string> password_arg(const Value& args) {
  auto text = arg<std::string>(args, "password");
  if (!text) return std::unexpected(text.error());
  base::SecretString password(*text);
  base::wipe(*text);
  return password;
}

// The form of the answers kept with the vault's memory: the text
// `sorted_snapshot_text` writes.
constexpr std::string_view kept_form = "web snapshot";

// The answer of the memory the vault remembers now (`memory`): the text kept
// with it when there is one, copied, else written and kept. A capture
// answered by a save is loaded again by the page right after, and a memory
// unchanged between two loads is answered once. `same_lists`: see
// `memory_text`.
Answer remembered(const VaultService& vault, const domain::Snapshot& memory,
                  std::optional<VaultService::MemoryText> same_lists = std::nullopt) {
  if (auto kept = vault.kept_memory_text(kept_form)) {
    std::string text;
    // Room for the reply envelope, as `sorted_snapshot_text` leaves.
    text.reserve(kept->size() + 32);
    base::huge_pages_for(text.data(), text.capacity());
    text.append(*kept);
    return http::Data::written(std::move(text));
  }
  const std::uint64_t generation = vault.memory_generation();
  MemoryText written = memory_text(memory, 2048, same_lists ? &*same_lists : nullptr);
  // Its room serves the text kept now.
  if (same_lists) vault.recycle_memory_text(std::move(*same_lists));
  vault.keep_memory_text(kept_form, generation, written.text, std::move(written.marks));
  return http::Data::written(std::move(written.text));
}

// Saves and answers the snapshot as stored. The answer is that snapshot
// with its new revision, so its text is written while the records are
// sealed and stored, and kept with the memory once the save has succeeded;
// a save that fails drops it, wiped, and answers its message.
Answer save(VaultService& vault, domain::Snapshot snapshot, const std::vector<std::string>& unlink_ids) {
  std::optional<MemoryText> early;
  auto write_early = [&early](const domain::Snapshot& saved, std::uint64_t revision) {
    try {
      early = memory_text(saved, 2048, nullptr, revision);
    } catch (...) {
      early.reset();  // written after the save instead
    }
  };
  auto saved = vault.save_borrowed(std::move(snapshot), unlink_ids, write_early);
  if (!saved) {
    if (early) base::wipe(early->text);
    return std::unexpected(saved.error());
  }
  if (!early) return remembered(vault, **saved);
  vault.keep_memory_text(kept_form, vault.memory_generation(), early->text, std::move(early->marks));
  return http::Data::written(std::move(early->text));
}

// Stores a capture operation's outcome, or answers the loaded snapshot when
// it asks for no save. The answer is written from the memory the vault keeps
// once it has saved, not from a copy of it. An outcome the operation has
// held to the snapshot rules as it is handed over is not checked again: the
// second run would find nothing and only take processors from the sealing.
// With `ledger_only`, the outcome of an operation on the ledger alone (a
// capture begun, a proposal staged or revised, a capture dismissed) made
// from the vault's memory as it is remembered now: its entities, relations
// and events are that memory's, so their text in that memory's kept answer,
// if any, stands in the new answer as it is.
Answer store(VaultService& vault, capture::Outcome outcome, bool ledger_only = false) {
  if (!outcome.save) return value_of(outcome.snapshot);
  std::optional<VaultService::MemoryText> before;
  if (ledger_only) before = vault.take_memory_text(kept_form);
  auto saved = outcome.validated ? vault.save_validated_borrowed(std::move(outcome.snapshot), outcome.unlink_ids)
                                 : vault.save_borrowed(std::move(outcome.snapshot), outcome.unlink_ids);
  if (!saved) return std::unexpected(saved.error());
  return remembered(vault, **saved, std::move(before));
}

// `store` of an operation on the ledger alone.
Answer store_ledger(VaultService& vault, capture::Outcome outcome) { return store(vault, std::move(outcome), true); }

// The memory the vault keeps, lent to a capture operation without a copy:
// the operation copies it once into its outcome and checks only what it
// changed against the snapshot rules.
std::expected<capture::Valid, std::string> borrowed(VaultService& vault) {
  auto loaded = vault.load_borrowed();
  if (!loaded) return std::unexpected(loaded.error());
  return capture::Valid{**loaded};
}

// The web surface names a settled capture or proposal in words of its own.
std::string reworded(std::string message, std::string_view desktop_text, std::string_view web_text) {
  return message == desktop_text ? std::string(web_text) : std::move(message);
}

using Arm = Answer (*)(VaultService&, const Value& args, const Services&);

// ---------------------------------------------------------------- vault and snapshot

Answer vault_status(VaultService& vault, const Value&, const Services&) {
  vault.expire_if_idle();
  const bool exists = vault.exists();
  const bool unlocked = vault.unlocked();
  std::uint64_t entities = 0;
  if (unlocked) {
    auto count = vault.entity_count();
    if (!count) return std::unexpected(count.error());
    entities = *count;
  }
  const std::uint64_t minutes = vault.idle_timeout() ? static_cast<std::uint64_t>(vault.idle_timeout()->count() / 60) : 0;
  return Value{{"deviceUnlockEnabled", false},
               {"entityCount", entities},
               {"exists", exists},
               {"idleMinutes", minutes},
               {"unlocked", unlocked}};
}

Answer set_idle_minutes(VaultService& vault, const Value& args, const Services&) {
  auto minutes = arg<std::uint32_t>(args, "minutes");
  if (!minutes) return std::unexpected(minutes.error());
  if (auto set = vault.set_idle_minutes(*minutes); !set) return std::unexpected(set.error());
  return nullptr;
}

Answer initialize_vault(VaultService& vault, const Value& args, const Services&) {
  auto password = password_arg(args);
  if (!password) return std::unexpected(password.error());
  if (auto made = vault.initialize(password->view()); !made) return std::unexpected(made.error());
  if (auto sync = vellamor::sync::initialize_server(vault); !sync) return std::unexpected(sync.error());
  return nullptr;
}

Answer unlock_vault(VaultService& vault, const Value& args, const Services&) {
  auto password = password_arg(args);
  if (!password) return std::unexpected(password.error());
  if (auto opened = vault.unlock_borrowed(password->view()); !opened) return std::unexpected(opened.error());
  if (auto sync = vellamor::sync::initialize_server(vault); !sync) return std::unexpected(sync.error());
  return nullptr;
}

Answer lock_vault(VaultService& vault, const Value&, const Services&) {
  vault.lock();
  return nullptr;
}

Answer load_snapshot(VaultService& vault, const Value&, const Services&) {
  // Written from the memory the vault keeps, without a copy of it, or the
  // text kept with that memory.
  auto snapshot = vault.load_borrowed();
  if (!snapshot) return std::unexpected(snapshot.error());
  return remembered(vault, **snapshot);
}

// A list of the array's string elements, other elements and other forms
// giving nothing.
std::vector<std::string> lenient_ids(const Value& args) {
  std::vector<std::string> ids;
  if (!args.is_object()) return ids;
  auto it = args.find("unlinkIds");
  if (it == args.end() || !it->is_array()) return ids;
  for (const Value& v : *it)
    if (v.is_string()) ids.push_back(v.get<std::string>());
  return ids;
}

Answer save_snapshot(VaultService& vault, const Value& args, const Services&) {
  auto snapshot = arg<domain::Snapshot>(args, "snapshot");
  if (!snapshot) return std::unexpected(snapshot.error());
  return save(vault, std::move(*snapshot), lenient_ids(args));
}

// The two import commands: the file's snapshot, then the stored one.
struct Import {
  domain::Snapshot imported;
  domain::Snapshot current;
};

std::expected<Import, std::string> read_import(VaultService& vault, const Value& args) {
  auto text = arg<std::string>(args, "text");
  if (!text) return std::unexpected(text.error());
  auto imported = domain::parse_import(*text);
  if (!imported) return std::unexpected(imported.error());
  auto current = vault.load();
  if (!current) return std::unexpected(current.error());
  return Import{std::move(*imported), std::move(*current)};
}

Answer import_nivar_json(VaultService& vault, const Value& args, const Services&) {
  auto files = read_import(vault, args);
  if (!files) return std::unexpected(files.error());
  auto merged = domain::Snapshot::merge(files->current, files->imported);
  if (!merged) return std::unexpected(merged.error());
  return save(vault, std::move(*merged), {});
}

Answer preview_nivar_json(VaultService& vault, const Value& args, const Services&) {
  auto files = read_import(vault, args);
  if (!files) return std::unexpected(files.error());
  const domain::Snapshot* imported = &files->imported;
  const domain::Snapshot* current = &files->current;

  auto has_id = [](const auto& list, const std::string& id) {
    return std::ranges::any_of(list, [&](const auto& r) { return r.id == id; });
  };
  std::uint64_t entities = 0, relations = 0, events = 0;
  for (const domain::Entity& e : imported->entities) entities += has_id(current->entities, e.id);
  for (const domain::Event& e : imported->events) events += has_id(current->events, e.id);
  for (const domain::Relation& r : imported->relations) {
    relations += std::ranges::any_of(current->relations, [&](const domain::Relation& c) {
      return c.id == r.id || (c.source_id == r.source_id && c.type == r.type && c.target_id == r.target_id);
    });
  }
  return Value{{"duplicateEntityCount", entities},
               {"duplicateEventCount", events},
               {"duplicateRelationCount", relations},
               {"entityCount", imported->entities.size()},
               {"eventCount", imported->events.size()},
               {"relationCount", imported->relations.size()}};
}

Answer export_redacted(VaultService& vault, const Value& args, const Services&) {
  auto snapshot = vault.load();
  if (!snapshot) return std::unexpected(snapshot.error());
  auto mask = arg<bool>(args, "maskPrivate");
  if (!mask) return std::unexpected(mask.error());
  domain::NivarFile file;
  file.snapshot = snapshot->redacted(*mask);
  return Value(domain::pretty_text(file));
}

Answer export_backup(VaultService& vault, const Value&, const Services&) {
  auto backup = vault.backup();
  if (!backup) return std::unexpected(backup.error());
  return Value(std::move(*backup));
}

Answer import_backup(VaultService& vault, const Value& args, const Services&) {
  auto payload = arg<std::string>(args, "payload");
  if (!payload) return std::unexpected(payload.error());
  auto password = password_arg(args);
  if (!password) return std::unexpected(password.error());
  auto restored = vault.restore(*payload, password->view());
  if (!restored) return std::unexpected(restored.error());
  if (auto sync = vellamor::sync::initialize_server(vault); !sync) return std::unexpected(sync.error());
  return value_of(*restored);
}

Answer capture_website_account(VaultService& vault, const Value& args, const Services&) {
  auto request = arg<domain::CaptureRequest>(args, "request");
  if (!request) return std::unexpected(request.error());
  auto captured = vault.capture(request->title, request->url, request->identity_id);
  if (!captured) return std::unexpected(captured.error());
  return value_of(captured->snapshot);
}

// ---------------------------------------------------------------- captures and proposals

Answer begin_text_capture(VaultService& vault, const Value& args, const Services&) {
  auto text = arg<std::string>(args, "text");
  if (!text) return std::unexpected(text.error());
  std::string input_type = "text";
  if (args.is_object()) {
    if (auto it = args.find("inputType"); it != args.end() && it->is_string()) input_type = it->get<std::string>();
  }
  if (auto ok = capture::check_text_capture(*text, input_type); !ok) return std::unexpected(ok.error());
  auto snapshot = borrowed(vault);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto outcome = capture::begin_text_capture(*snapshot, *text, input_type);
  if (!outcome) return std::unexpected(outcome.error());
  return store_ledger(vault, std::move(*outcome));
}

Answer stage_proposal(VaultService& vault, const Value& args, const Services&) {
  auto capture_id = arg<std::string>(args, "captureId");
  if (!capture_id) return std::unexpected(capture_id.error());
  auto content = arg<capture::Proposal>(args, "content");
  if (!content) return std::unexpected(content.error());
  auto snapshot = borrowed(vault);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Every check of staging comes before the provider is answered for: with
  // a provider that does not read, staging runs without one and its own
  // failure, if any, is the answer.
  auto provider = arg<std::string>(args, "provider");
  auto outcome = provider ? capture::stage_proposal(*snapshot, *capture_id, std::move(*content), std::move(*provider))
                          : capture::stage_proposal(snapshot->snapshot, *capture_id, std::move(*content), std::string());
  if (!outcome)
    return std::unexpected(reworded(std::move(outcome.error()), capture::msg::stage_capture_missing, msg::capture_done));
  if (!provider) return std::unexpected(provider.error());
  return store_ledger(vault, std::move(*outcome));
}

Answer confirm_proposal(VaultService& vault, const Value& args, const Services&) {
  auto snapshot = borrowed(vault);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto id = arg<std::string>(args, "proposalId");
  if (!id) return std::unexpected(id.error());
  // A proposal confirmed before is answered as it stands; its content is
  // not even read.
  if (std::ranges::any_of(snapshot->snapshot.proposals, [&](const capture::ProposalRecord& r) {
        return r.id == *id && r.status == "CONFIRMED";
      }))
    return remembered(vault, snapshot->snapshot);
  auto content = arg<capture::Proposal>(args, "content");
  if (!content) return std::unexpected(content.error());
  auto outcome = capture::confirm_proposal(*snapshot, *id, *content);
  if (!outcome) return std::unexpected(outcome.error());
  return store(vault, std::move(*outcome));
}

Answer undo_proposal(VaultService& vault, const Value& args, const Services&) {
  auto snapshot = borrowed(vault);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto id = arg<std::string>(args, "proposalId");
  if (!id) return std::unexpected(id.error());
  auto outcome = capture::undo_proposal(*snapshot, *id);
  if (!outcome) return std::unexpected(outcome.error());
  return store(vault, std::move(*outcome));
}

Answer revise_proposal(VaultService& vault, const Value& args, const Services&) {
  auto id = arg<std::string>(args, "proposalId");
  if (!id) return std::unexpected(id.error());
  auto content = arg<capture::Proposal>(args, "content");
  if (!content) return std::unexpected(content.error());
  auto snapshot = borrowed(vault);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto outcome = capture::revise_proposal(*snapshot, *id, std::move(*content));
  if (!outcome)
    return std::unexpected(reworded(std::move(outcome.error()), capture::msg::revise_record_missing, msg::proposal_done));
  return store_ledger(vault, std::move(*outcome));
}

Answer dismiss_capture(VaultService& vault, const Value& args, const Services&) {
  auto id = arg<std::string>(args, "captureId");
  if (!id) return std::unexpected(id.error());
  auto snapshot = borrowed(vault);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto outcome = capture::dismiss_capture(*snapshot, *id);
  if (!outcome)
    return std::unexpected(reworded(std::move(outcome.error()), capture::msg::dismiss_capture_missing, msg::capture_done));
  return store_ledger(vault, std::move(*outcome));
}

Answer save_ai_config(VaultService& vault, const Value& args, const Services&) {
  auto config = arg<ai::AiConfig>(args, "config");
  if (!config) return std::unexpected(config.error());
  if (auto ok = ai::AiConfig::validate(*config); !ok) return std::unexpected(ok.error());
  auto snapshot = vault.load();
  if (!snapshot) return std::unexpected(snapshot.error());
  snapshot->ai_config = std::move(*config);
  return save(vault, std::move(*snapshot), {});
}

// ---------------------------------------------------------------- fixed answers and sync

Answer warm_local_model(VaultService&, const Value&, const Services&) { return nullptr; }

Answer voice_status(VaultService&, const Value&, const Services&) {
  return Value{{"model", ""}, {"prerequisite", nullptr}, {"ready", false}, {"supported", false}};
}

Answer quick_capture_status(VaultService&, const Value&, const Services&) {
  return Value{{"enabled", false}, {"shortcuts", Value::array()}};
}

Answer sync_run(VaultService& vault, const Value& args, const Services& services) {
  if (!services.sync_run) return fail(msg::unsupported);
  std::optional<std::string> strategy;
  if (args.is_object()) {
    if (auto it = args.find("strategy"); it != args.end() && it->is_string()) strategy = it->get<std::string>();
  }
  return services.sync_run(vault, std::move(strategy));
}

Answer sync_disconnect(VaultService& vault, const Value&, const Services&) {
  if (auto cleared = vault.clear_sync(); !cleared) return std::unexpected(cleared.error());
  return nullptr;
}

Answer sync_status(VaultService& vault, const Value&, const Services&) {
  auto status = vellamor::sync::status(vault);
  if (!status) return std::unexpected(status.error());
  return value_of(*status);
}

Answer sync_configure(VaultService& vault, const Value& args, const Services&) {
  auto config = arg<vellamor::sync::Config>(args, "config");
  if (!config) return std::unexpected(config.error());
  auto status = vellamor::sync::configure(vault, std::move(*config));
  if (!status) return std::unexpected(status.error());
  return value_of(*status);
}

template <auto member>
Answer sync_operation(VaultService& vault, const Value& args, const Services& services) {
  const auto& operation = services.*member;
  if (!operation) return fail(msg::unsupported);
  return operation(vault, args);
}

const std::map<std::string_view, Arm>& arms() {
  static const std::map<std::string_view, Arm> table = {
      {"vault_status", vault_status},
      {"set_idle_minutes", set_idle_minutes},
      {"initialize_vault", initialize_vault},
      {"unlock_vault", unlock_vault},
      {"lock_vault", lock_vault},
      {"load_snapshot", load_snapshot},
      {"save_snapshot", save_snapshot},
      {"import_nivar_json", import_nivar_json},
      {"preview_nivar_json", preview_nivar_json},
      {"export_redacted", export_redacted},
      {"export_backup", export_backup},
      {"import_backup", import_backup},
      {"capture_website_account", capture_website_account},
      {"begin_text_capture", begin_text_capture},
      {"stage_proposal", stage_proposal},
      {"confirm_proposal", confirm_proposal},
      {"undo_proposal", undo_proposal},
      {"revise_proposal", revise_proposal},
      {"dismiss_capture", dismiss_capture},
      {"save_ai_config", save_ai_config},
      {"warm_local_model", warm_local_model},
      {"voice_status", voice_status},
      {"quick_capture_status", quick_capture_status},
      {"sync_status", sync_status},
      {"sync_configure", sync_configure},
      {"sync_run", sync_run},
      {"sync_adopt", sync_operation<&Services::sync_adopt>},
      {"sync_disconnect", sync_disconnect},
      {"sync_server_start", sync_operation<&Services::sync_server_start>},
      {"sync_server_poll", sync_operation<&Services::sync_server_poll>},
  };
  return table;
}

// The model commands: the vault only has to be unlocked (which counts as
// activity); the model is called with no lock held, however long it takes.
// No program-managed runtime is started for the "local" kind here.
std::expected<void, std::string> touch(const desktop::SharedVault& shared) {
  auto vault = shared->lock();
  if (!vault) return std::unexpected(vault.error());
  return (*vault)->touch();
}

Answer ai_health(const Value& args) {
  auto config = arg<ai::AiConfig>(args, "config");
  if (!config) return std::unexpected(config.error());
  auto healthy = ai::health(*config);
  if (!healthy) return std::unexpected(healthy.error());
  return *healthy;
}

Answer ai_chat(const Value& args) {
  auto request = arg<ai::ChatRequest>(args, "request");
  if (!request) return std::unexpected(request.error());
  auto reply = ai::chat(*request);
  if (!reply) return std::unexpected(reply.error());
  return Value(std::move(*reply));
}

}  // namespace

Answer dispatch(const std::string& command, const Value& args, const desktop::SharedVault& shared,
                const Services& services, std::optional<domain::Snapshot> snapshot) {
  if (command == "ai_health" || command == "ai_chat") {
    if (auto touched = touch(shared); !touched) return std::unexpected(touched.error());
    return command == "ai_health" ? ai_health(args) : ai_chat(args);
  }

  auto vault = shared->lock();
  if (!vault) return std::unexpected(vault.error());
  auto arm = arms().find(command);
  if (arm == arms().end()) return fail(msg::unsupported);
  // A snapshot read ahead from the body is the argument `save_snapshot`
  // would have read first; the rest goes as in the arm.
  if (snapshot && arm->second == save_snapshot) return save(**vault, std::move(*snapshot), lenient_ids(args));
  return arm->second(**vault, args, services);
}

Services sync_services() {
  Services services;
  services.sync_run = [](VaultService& vault, std::optional<std::string> strategy) -> Answer {
    auto status = vellamor::sync::run(vault, strategy);
    if (!status) return std::unexpected(status.error());
    return value_of(*status);
  };
  services.sync_adopt = [](VaultService& vault, const Value& args) -> Answer {
    auto password = password_arg(args);
    if (!password) return std::unexpected(password.error());
    auto status = vellamor::sync::adopt(vault, password->view());
    if (!status) return std::unexpected(status.error());
    return value_of(*status);
  };
  services.sync_server_start = [](VaultService&, const Value& args) -> Answer {
    auto url = arg<std::string>(args, "url");
    if (!url) return std::unexpected(url.error());
    auto login = vellamor::sync::server_start(*url);
    if (!login) return std::unexpected(login.error());
    return value_of(*login);
  };
  services.sync_server_poll = [](VaultService& vault, const Value& args) -> Answer {
    auto url = arg<std::string>(args, "url");
    if (!url) return std::unexpected(url.error());
    auto device_code = arg<std::string>(args, "deviceCode");
    if (!device_code) return std::unexpected(device_code.error());
    auto automatic = arg<bool>(args, "automatic");
    if (!automatic) return std::unexpected(automatic.error());
    auto poll = vellamor::sync::server_poll(vault, *url, *device_code, *automatic);
    if (!poll) return std::unexpected(poll.error());
    return value_of(*poll);
  };
  return services;
}

}  // namespace commands
