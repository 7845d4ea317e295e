// What the vault service holds, seen from outside its members: for the
// vault library's own code that is not a member of the service, and for
// tests that must look at the key buffer itself (that it is zero after a
// lock, for instance). The program's other areas never include this.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vault/service.h"

namespace vault {

struct ServiceAccess {
  // The fixed buffer the vault key lives in, in every state: all zero while
  // the vault is locked.
  static std::span<const std::uint8_t, 32> key_buffer(const VaultService& service) { return service.key_; }
  // The held key; empty while locked.
  static std::span<const std::uint8_t> vault_key(const VaultService& service) { return service.vault_key(); }
  static const std::optional<VaultMeta>& meta(const VaultService& service) { return service.meta_; }
  static base::IdleTime last_activity(const VaultService& service) { return service.last_activity_; }
  // Drops what the service knows of the stored memory, so that its next
  // load reads, verifies and decodes the file in full.
  static void forget_stored(const VaultService& service) { service.forget_memory(); }
  // True while the service keeps a decoded sealed record (`read_local_as`).
  static bool keeps_local(const VaultService& service) { return service.kept_local_.has_value(); }
};

}  // namespace vault
