// A real vault in a temporary directory and the frame that the capture
// commands put around each capture operation: load, run, save when the
// operation asks for it, with its `unlinkIds`.
#pragma once

#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/confirm.h"
#include "vault/crypto.h"
#include "vault/service.h"
#include "support/temp_dir.h"

namespace workflow_test {

inline constexpr std::string_view password = "correct horse battery staple";

using test_support::TempDir;

// What one command did: the snapshot it answers and the ids it passed to
// the save (none when it did not save).
struct Answer {
  domain::Snapshot snapshot;
  std::vector<std::string> unlink_ids;
  bool saved = false;
};

// Loads, runs `operation` on the loaded snapshot and saves its outcome when
// it asks for a save; the first failure is the command's answer and nothing
// is stored.
template <class Operation>
std::expected<Answer, std::string> command(vault::VaultService& vault, Operation operation) {
  auto loaded = vault.load();
  if (!loaded) return std::unexpected(loaded.error());
  std::expected<capture::Outcome, std::string> outcome = operation(std::move(*loaded));
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->save) return Answer{std::move(outcome->snapshot), {}, false};
  auto stored = outcome->validated ? vault.save_validated(std::move(outcome->snapshot), outcome->unlink_ids)
                                   : vault.save(std::move(outcome->snapshot), outcome->unlink_ids);
  if (!stored) return std::unexpected(stored.error());
  return Answer{std::move(*stored), std::move(outcome->unlink_ids), true};
}

// A vault at the cheapest creation cost (the key derivation is not what
// these tests are about), created and unlocked, in a directory of its own.
struct Vault {
  TempDir dir;
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  vault::VaultService service{dir.path() / "nivar.sqlite"};

  // Every file of the directory with its bytes: what "the stored vault"
  // is, byte for byte.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return out;
  }
};

}  // namespace workflow_test
