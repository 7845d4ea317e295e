// Subcommands for staging, revising, confirming and undoing a proposal, each
// over a snapshot given on standard input, and `flow`, which runs a text
// capture through staging, confirm and undo against a real vault directory.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/operations.h"
#include "harness.h"
#include "vault/crypto.h"
#include "vault/service.h"

namespace {

struct StageInput {
  domain::Snapshot snapshot;
  std::string capture_id;
  capture::Proposal content;
  std::string provider;
};

// What `revise` and `confirm` read.
struct ReviewInput {
  domain::Snapshot snapshot;
  std::string proposal_id;
  capture::Proposal content;
};

struct UndoInput {
  domain::Snapshot snapshot;
  std::string proposal_id;
};

struct OutcomeOutput {
  domain::Snapshot snapshot;
  std::vector<std::string> unlink_ids;
  bool save = true;
};

// The vault's password, the memory to start from (when given, it replaces
// the stored entities, relations and events first), and the capture.
struct FlowInput {
  std::string password;
  std::optional<domain::Snapshot> memory;
  std::string text;
  std::optional<std::string> input_type;
  capture::Proposal proposal;
  std::string provider;
};

// One stored step: which, the revision it stored, the ids its save unlinked.
struct FlowStep {
  std::string step;
  std::uint64_t revision = 0;
  std::vector<std::string> unlink_ids;
};

struct FlowOutput {
  std::vector<FlowStep> steps;
  // The memory after undo equals the memory before the capture (lists
  // compared regardless of the order the vault hands them back in).
  bool restored = false;
  std::string status;
  std::optional<std::uint64_t> base_revision;
};

}  // namespace

namespace base::json {

template <>
struct Schema<StageInput> {
  using R = StageInput;
  static constexpr std::string_view name = "StageInput";
  static constexpr auto fields = std::tuple{
      field("snapshot", &R::snapshot, Presence::required),
      field("captureId", &R::capture_id, Presence::required),
      field("content", &R::content, Presence::required),
      field("provider", &R::provider, Presence::required),
  };
};

template <>
struct Schema<ReviewInput> {
  using R = ReviewInput;
  static constexpr std::string_view name = "ReviewInput";
  static constexpr auto fields = std::tuple{
      field("snapshot", &R::snapshot, Presence::required),
      field("proposalId", &R::proposal_id, Presence::required),
      field("content", &R::content, Presence::required),
  };
};

template <>
struct Schema<UndoInput> {
  using R = UndoInput;
  static constexpr std::string_view name = "UndoInput";
  static constexpr auto fields = std::tuple{
      field("snapshot", &R::snapshot, Presence::required),
      field("proposalId", &R::proposal_id, Presence::required),
  };
};

template <>
struct Schema<OutcomeOutput> {
  using R = OutcomeOutput;
  static constexpr std::string_view name = "OutcomeOutput";
  static constexpr auto fields = std::tuple{
      field("snapshot", &R::snapshot, Presence::required),
      field("unlinkIds", &R::unlink_ids, Presence::required),
      field("save", &R::save, Presence::required),
  };
};

template <>
struct Schema<FlowInput> {
  using R = FlowInput;
  static constexpr std::string_view name = "FlowInput";
  static constexpr auto fields = std::tuple{
      field("password", &R::password, Presence::required),
      field("memory", &R::memory, Presence::optional_none, Emit::omit_none),
      field("text", &R::text, Presence::required),
      field("inputType", &R::input_type, Presence::optional_none, Emit::omit_none),
      field("proposal", &R::proposal, Presence::required),
      field("provider", &R::provider, Presence::required),
  };
};

template <>
struct Schema<FlowStep> {
  using R = FlowStep;
  static constexpr std::string_view name = "FlowStep";
  static constexpr auto fields = std::tuple{
      field("step", &R::step, Presence::required),
      field("revision", &R::revision, Presence::required),
      field("unlinkIds", &R::unlink_ids, Presence::required),
  };
};

template <>
struct Schema<FlowOutput> {
  using R = FlowOutput;
  static constexpr std::string_view name = "FlowOutput";
  static constexpr auto fields = std::tuple{
      field("steps", &R::steps, Presence::required),
      field("restored", &R::restored, Presence::required),
      field("status", &R::status, Presence::required),
      field("baseRevision", &R::base_revision, Presence::optional_none, Emit::omit_none),
  };
};

}  // namespace base::json

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// With --fixed, new ids are "new-1", "new-2", … and the clock reads
// 2026-01-01T00:00:00+00:00, so that outputs compare byte for byte.
struct Fixed {
  int next = 0;
  std::optional<base::ScopedWallClock> clock;

  capture::NewId ids() {
    if (!clock) return domain::id;
    return [this] {
      std::string id = "new-";
      id += std::to_string(++next);
      return id;
    };
  }
};

// Reads --fixed into `fixed` and, where allowed, --cheap (vaults created at
// the cheapest key-derivation cost) into `cheap`; anything else is refused.
std::expected<void, std::string> options(const dev::Args& args, Fixed& fixed, bool allow_cheap,
                                         std::optional<vault::ScopedCreationKdfParams>* cheap = nullptr) {
  for (const std::string& a : args) {
    if (a == "--fixed") {
      fixed.clock.emplace([] { return base::WallTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}}; });
    } else if (allow_cheap && a == "--cheap") {
      cheap->emplace(vault::KdfParams{8192, 1, 1});
    } else {
      return fail("unknown option " + a);
    }
  }
  return {};
}

dev::Result print(std::expected<capture::Outcome, std::string> outcome) {
  if (!outcome) return fail(outcome.error());
  return base::json::to_compact(
      OutcomeOutput{std::move(outcome->snapshot), std::move(outcome->unlink_ids), outcome->save});
}

// stage [--fixed]: stamps and stores a proposal for a pending capture.
dev::Result stage(const dev::Args& args, std::string_view input) {
  Fixed fixed;
  if (auto ok = options(args, fixed, false); !ok) return fail(ok.error());
  auto in = base::json::from_text<StageInput>(input);
  if (!in) return fail(in.error());
  return print(capture::stage_proposal(std::move(in->snapshot), in->capture_id, std::move(in->content),
                                       std::move(in->provider), fixed.ids()));
}

// revise: replaces a pending proposal's content.
dev::Result revise(const dev::Args& args, std::string_view input) {
  if (!args.empty()) return fail("unknown option " + args[0]);
  auto in = base::json::from_text<ReviewInput>(input);
  if (!in) return fail(in.error());
  return print(capture::revise_proposal(std::move(in->snapshot), in->proposal_id, std::move(in->content)));
}

// confirm [--fixed]: confirms a proposal as reviewed.
dev::Result confirm(const dev::Args& args, std::string_view input) {
  Fixed fixed;
  if (auto ok = options(args, fixed, false); !ok) return fail(ok.error());
  auto in = base::json::from_text<ReviewInput>(input);
  if (!in) return fail(in.error());
  return print(capture::confirm_proposal(std::move(in->snapshot), in->proposal_id, in->content, fixed.ids()));
}

// undo: undoes the last confirm.
dev::Result undo(const dev::Args& args, std::string_view input) {
  if (!args.empty()) return fail("unknown option " + args[0]);
  auto in = base::json::from_text<UndoInput>(input);
  if (!in) return fail(in.error());
  return print(capture::undo_proposal(std::move(in->snapshot), in->proposal_id));
}

// The memory lists sorted by id, as compact JSON.
std::string memory_of(domain::Snapshot s) {
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(s.entities.begin(), s.entities.end(), by_id);
  std::sort(s.relations.begin(), s.relations.end(), by_id);
  std::sort(s.events.begin(), s.events.end(), by_id);
  return base::json::to_compact(s.entities) + base::json::to_compact(s.relations) +
         base::json::to_compact(s.events);
}

// What a capture command does around one operation (desktop/frame.h): load
// (the vault's memory borrowed as `capture::Valid`), run, and save the
// outcome with its unlink ids when it asks for a save, without the rules a
// second time when the operation held its outcome to them.
template <class Operation>
std::expected<capture::Outcome, std::string> command(vault::VaultService& vault, Operation operation) {
  auto loaded = vault.load_borrowed();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto outcome = operation(capture::Valid{**loaded});
  if (!outcome || !outcome->save) return outcome;
  auto stored = outcome->validated ? vault.save_validated(std::move(outcome->snapshot), outcome->unlink_ids)
                                   : vault.save(std::move(outcome->snapshot), outcome->unlink_ids);
  if (!stored) return std::unexpected(std::move(stored.error()));
  outcome->snapshot = std::move(*stored);
  return outcome;
}

// flow <dir> [--cheap] [--fixed]: creates the vault "nivar.sqlite" in <dir>
// (or unlocks it when it exists), then capture, stage, confirm and undo, each
// loaded from and saved to the vault.
dev::Result flow(const dev::Args& args, std::string_view input) {
  if (args.empty()) return fail("usage: flow <dir> [--cheap] [--fixed]");
  Fixed fixed;
  std::optional<vault::ScopedCreationKdfParams> cheap;
  if (auto ok = options(dev::Args(args.begin() + 1, args.end()), fixed, true, &cheap); !ok) return fail(ok.error());
  auto in = base::json::from_text<FlowInput>(input);
  if (!in) return fail(in.error());
  const capture::NewId new_id = fixed.ids();

  vault::VaultService vault{std::filesystem::path(args[0]) / "nivar.sqlite"};
  if (!vault.exists()) {
    if (auto made = vault.initialize(in->password); !made) return fail(made.error());
  } else if (auto opened = vault.unlock(in->password); !opened) {
    return fail(opened.error());
  }

  FlowOutput out;
  auto record = [&](std::string step, std::expected<capture::Outcome, std::string> done) -> std::expected<void, std::string> {
    if (!done) return std::unexpected(std::move(done.error()));
    out.steps.push_back(FlowStep{std::move(step), done->snapshot.revision, std::move(done->unlink_ids)});
    return {};
  };

  if (in->memory) {
    auto seeded = command(vault, [&](capture::Valid loaded) -> std::expected<capture::Outcome, std::string> {
      domain::Snapshot s = loaded.snapshot;
      s.entities = std::move(in->memory->entities);
      s.relations = std::move(in->memory->relations);
      s.events = std::move(in->memory->events);
      return capture::Outcome{std::move(s), {}, true};
    });
    if (auto ok = record("memory", std::move(seeded)); !ok) return fail(ok.error());
  }
  auto before = vault.load();
  if (!before) return fail(before.error());

  std::string capture_id;
  auto captured = command(vault, [&](capture::Valid s) {
    return capture::begin_text_capture(s, in->text, in->input_type, new_id);
  });
  if (captured) capture_id = captured->snapshot.captures.back().id;
  if (auto ok = record("capture", std::move(captured)); !ok) return fail(ok.error());

  std::string proposal_id;
  capture::Proposal reviewed;
  auto staged = command(vault, [&](capture::Valid s) {
    return capture::stage_proposal(s, capture_id, std::move(in->proposal), in->provider, new_id);
  });
  if (staged) {
    proposal_id = staged->snapshot.proposals.back().id;
    reviewed = staged->snapshot.proposals.back().content;
  }
  if (auto ok = record("stage", std::move(staged)); !ok) return fail(ok.error());

  auto confirmed = command(vault, [&](capture::Valid s) {
    return capture::confirm_proposal(s, proposal_id, reviewed, new_id);
  });
  if (auto ok = record("confirm", std::move(confirmed)); !ok) return fail(ok.error());

  auto undone =
      command(vault, [&](capture::Valid s) { return capture::undo_proposal(s, proposal_id); });
  if (undone) {
    out.restored = memory_of(undone->snapshot) == memory_of(*before);
    for (const capture::ProposalRecord& r : undone->snapshot.proposals) {
      if (r.id != proposal_id) continue;
      out.status = r.status;
      out.base_revision = r.base_revision;
    }
  }
  if (auto ok = record("undo", std::move(undone)); !ok) return fail(ok.error());
  return base::json::to_compact(out);
}

const dev::Command stage_cmd(
    "stage", "stage [--fixed]  (stdin: {\"snapshot\":…,\"captureId\":…,\"content\":…,\"provider\":…})", stage);
const dev::Command revise_cmd("revise", "revise  (stdin: {\"snapshot\":…,\"proposalId\":…,\"content\":…})", revise);
const dev::Command confirm_cmd("confirm", "confirm [--fixed]  (stdin: {\"snapshot\":…,\"proposalId\":…,\"content\":…})",
                               confirm);
const dev::Command undo_cmd("undo", "undo  (stdin: {\"snapshot\":…,\"proposalId\":…})", undo);
const dev::Command flow_cmd(
    "flow",
    "flow <dir> [--cheap] [--fixed]  (stdin: {\"password\":…,\"memory\":…?,\"text\":…,\"inputType\":…?,"
    "\"proposal\":…,\"provider\":…})",
    flow);

}  // namespace
