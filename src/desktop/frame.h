// What the command bodies share: answering, and holding the vault lock around
// one load, one rule and one save. Internal to the shell library.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/allocator.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "capture/confirm.h"
#include "desktop/commands.h"

namespace desktop::frame {

inline Reply fail(std::string message) { return std::unexpected(std::move(message)); }
inline Reply null() { return std::string("null"); }

// The compact JSON of a value (a record, a list, a text as a JSON string).
template <class T>
Reply json(const T& value) {
  return base::json::to_compact(value);
}

// `result`'s value written as JSON, or its message.
template <class T>
Reply answer(const std::expected<T, std::string>& result) {
  if (!result) return fail(result.error());
  return json(*result);
}
inline Reply answer(const std::expected<void, std::string>& result) {
  if (!result) return fail(result.error());
  return null();
}

// The quick checks of the background commands, before their slow part.

// Records activity on the vault (or locks an idle-expired one and answers
// "Vault 已锁定，请重新解锁"), holding its lock only for that; a poisoned lock
// answers its message.
inline std::expected<void, std::string> touch_vault(Shell& shell) {
  auto vault = shell.state.vault->lock();
  if (!vault) return std::unexpected(vault.error());
  return (*vault)->touch();
}

// The application-data directory, named afresh; "应用目录不可用" when the
// desktop cannot name it.
inline std::expected<std::filesystem::path, std::string> data_directory(Shell& shell) {
  auto dir = shell.platform.data_directory();
  if (!dir) return std::unexpected(std::string("应用目录不可用"));
  return dir;
}

// The form of the answers kept with the vault's memory: `MemoryText`.
inline constexpr std::string_view kept_form = "desktop snapshot";

// A memory's answer (`base::json::to_compact`) and the places in it where
// the text of its entities, relations and events
// (`,"entities":[…],"relations":[…],"events":[…]`) begins and ends.
struct MemoryText {
  std::string text;
  std::vector<std::size_t> marks;
};

// The answer of `memory`. With `same_lists`, the kept answer of another
// memory with the very same entities, relations and events (one whose
// ledger alone was changed into `memory`), the text of those lists is taken
// from it as it stands there rather than written again. With `revision`,
// the answer of `memory` with that revision in place of its own; an empty
// text then when the memory's form cannot be cut (never so far).
inline MemoryText memory_text(const domain::Snapshot& memory, const vault::VaultService::MemoryText* same_lists,
                              std::optional<std::uint64_t> revision = std::nullopt) {
  // What stands before and after the lists: the text of the memory without
  // them, cut where they would stand.
  domain::Snapshot ledger;
  ledger.revision = revision.value_or(memory.revision);
  ledger.captures = memory.captures;
  ledger.proposals = memory.proposals;
  ledger.ai_config = memory.ai_config;
  std::string bare = base::json::to_compact(ledger);
  constexpr std::string_view no_lists = R"(,"entities":[],"relations":[],"events":[])";
  // The first: before it stands only the revision's number.
  const std::size_t cut = bare.find(no_lists);
  MemoryText out;
  if (cut == std::string::npos) {
    // Not a form this knows how to cut: written whole, and marked nowhere.
    base::wipe(bare);
    if (!revision) out.text = base::json::to_compact(memory);
    return out;
  }
  const std::string_view head = std::string_view(bare).substr(0, cut);
  const std::string_view tail = std::string_view(bare).substr(cut + no_lists.size());
  const std::vector<std::size_t>* marks = same_lists ? &same_lists->marks : nullptr;
  if (marks && marks->size() == 2 && (*marks)[0] <= (*marks)[1] && (*marks)[1] <= same_lists->text.size()) {
    const std::string_view lists = same_lists->text.view().substr((*marks)[0], (*marks)[1] - (*marks)[0]);
    out.text.reserve(head.size() + lists.size() + tail.size());
    base::huge_pages_for(out.text.data(), out.text.capacity());
    out.text.append(head).append(lists).append(tail);
    out.marks = {head.size(), head.size() + lists.size()};
  } else if (revision) {
    // The lists as the whole memory's writer writes them, between the
    // ledger's two ends, in a text sized once: it is not moved as it grows.
    constexpr std::string_view entities_key = R"(,"entities":)", relations_key = R"(,"relations":)",
                               events_key = R"(,"events":)";
    out.text.reserve(head.size() + entities_key.size() + base::json::compact_size_of(memory.entities) +
                     relations_key.size() + base::json::compact_size_of(memory.relations) + events_key.size() +
                     base::json::compact_size_of(memory.events) + tail.size());
    base::huge_pages_for(out.text.data(), out.text.capacity());
    out.text.append(head).append(entities_key);
    base::json::append_compact(out.text, memory.entities);
    out.text.append(relations_key);
    base::json::append_compact(out.text, memory.relations);
    out.text.append(events_key);
    base::json::append_compact(out.text, memory.events);
    out.text.append(tail);
    out.marks = {head.size(), out.text.size() - tail.size()};
  } else {
    out.text = base::json::to_compact(memory);
    out.marks = {head.size(), out.text.size() - tail.size()};
  }
  base::wipe(bare);
  return out;
}

// The answer of the memory the vault remembers now (`memory`): the text kept
// with it when there is one, else written and kept, so that a memory
// unchanged since it was last answered (a load right after a save) is not
// written again. `same_lists`: see `memory_text`.
inline Reply remembered(const vault::VaultService& vault, const domain::Snapshot& memory,
                        std::optional<vault::VaultService::MemoryText> same_lists = std::nullopt) {
  if (auto kept = vault.kept_memory_text(kept_form)) return std::string(*kept);
  const std::uint64_t generation = vault.memory_generation();
  MemoryText written = memory_text(memory, same_lists ? &*same_lists : nullptr);
  // Its room serves the text kept now.
  if (same_lists) vault.recycle_memory_text(std::move(*same_lists));
  vault.keep_memory_text(kept_form, generation, written.text, std::move(written.marks));
  return std::move(written.text);
}

// Takes the vault lock and answers `use(vault)`, the lock held throughout;
// a poisoned lock answers its message and `use` does not run.
template <class Use>
Reply with_vault(Shell& shell, Use use) {
  auto vault = shell.state.vault->lock();
  if (!vault) return fail(vault.error());
  return use(**vault);
}

// Takes the vault lock, loads the stored snapshot and answers
// `use(vault, snapshot)`, the lock held throughout; a poisoned lock or a
// failed load answers its message and `use` does not run. The snapshot is
// the memory the vault keeps, lent without a copy: `use` reads it before it
// calls any member of the vault.
template <class Use>
Reply with_loaded(Shell& shell, Use use) {
  return with_vault(shell, [&](vault::VaultService& vault) {
    auto loaded = vault.load_borrowed();
    if (!loaded) return fail(loaded.error());
    return use(vault, static_cast<const domain::Snapshot&>(**loaded));
  });
}

// The vault frame of every storing command: takes the vault lock, loads the
// stored snapshot, runs `rule` on it (as `capture::Valid`: the vault's
// memory passed the snapshot rules, and is borrowed, not copied) and saves
// its outcome (when it asks for a save) with its unlink ids; the saved
// snapshot, or the first failure's message. The lock is held from before
// the load until after the save, so two commands never interleave; a
// failure stores nothing and leaves the loaded memory as it was.
template <class Rule>
Reply store(Shell& shell, Rule rule, bool ledger_only = false) {
  return with_vault(shell, [&](vault::VaultService& vault) {
    auto loaded = vault.load_borrowed();
    if (!loaded) return fail(loaded.error());
    std::expected<capture::Outcome, std::string> outcome = rule(capture::Valid{**loaded});
    if (!outcome) return fail(outcome.error());
    if (!outcome->save) return json(outcome->snapshot);
    // Answered from the memory the vault keeps once it has saved, not from
    // a copy of it. An outcome already held to the snapshot rules as it is
    // handed over is not checked again beside the sealing.
    std::optional<vault::VaultService::MemoryText> before;
    if (ledger_only) before = vault.take_memory_text(kept_form);
    auto saved = outcome->validated
                     ? vault.save_validated_borrowed(std::move(outcome->snapshot), outcome->unlink_ids)
                     : vault.save_borrowed(std::move(outcome->snapshot), outcome->unlink_ids);
    if (!saved) return fail(saved.error());
    return remembered(vault, **saved, std::move(before));
  });
}

// `store` for a rule that changes the ledger alone (a capture begun, a
// proposal staged or revised, a capture dismissed) of the vault's memory as
// it is remembered: the saved memory's entities, relations and events are
// that memory's, so their text in its kept answer, if any, stands in the
// new answer as it is.
template <class Rule>
Reply store_ledger(Shell& shell, Rule rule) {
  return store(shell, std::move(rule), true);
}

}  // namespace desktop::frame
