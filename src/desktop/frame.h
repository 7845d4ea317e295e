// What the command bodies share: answering, and holding the vault lock around
// one load, one rule and one save. Internal to the shell library.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_record.h"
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

// The answer of the memory the vault remembers now (`memory`): the text kept
// with it when there is one, else written and kept, so that a memory
// unchanged since it was last answered (a load right after a save) is not
// written again.
inline Reply remembered(const vault::VaultService& vault, const domain::Snapshot& memory) {
  constexpr std::string_view form = "desktop snapshot";
  if (auto kept = vault.kept_memory_text(form)) return std::string(*kept);
  const std::uint64_t generation = vault.memory_generation();
  std::string text = base::json::to_compact(memory);
  vault.keep_memory_text(form, generation, text);
  return text;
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
Reply store(Shell& shell, Rule rule) {
  return with_vault(shell, [&](vault::VaultService& vault) {
    auto loaded = vault.load_borrowed();
    if (!loaded) return fail(loaded.error());
    std::expected<capture::Outcome, std::string> outcome = rule(capture::Valid{**loaded});
    if (!outcome) return fail(outcome.error());
    if (!outcome->save) return json(outcome->snapshot);
    // Answered from the memory the vault keeps once it has saved, not from
    // a copy of it. An outcome already held to the snapshot rules as it is
    // handed over is not checked again beside the sealing.
    auto saved = outcome->validated
                     ? vault.save_validated_borrowed(std::move(outcome->snapshot), outcome->unlink_ids)
                     : vault.save_borrowed(std::move(outcome->snapshot), outcome->unlink_ids);
    if (!saved) return fail(saved.error());
    return remembered(vault, **saved);
  });
}

}  // namespace desktop::frame
