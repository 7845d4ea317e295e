#include "vault/device_protect.h"

#include <utility>

namespace device_unlock {

namespace {

// Not owned: it points at the innermost living ScopedProtection of this thread.
thread_local const ScopedProtection* installed = nullptr;

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(msg_unavailable)); }

}  // namespace

bool available() { return installed != nullptr; }

std::expected<std::vector<std::uint8_t>, std::string> protect(base::SecretBytes payload) {
  // `payload` is this call's own: it is wiped when it goes, on every answer.
  if (installed) return installed->protect()(payload.span());
  return unavailable();
}

std::expected<base::SecretBytes, std::string> unprotect(std::span<const std::uint8_t> protected_bytes) {
  if (installed) return installed->unprotect()(protected_bytes);
  return unavailable();
}

ScopedProtection::ScopedProtection(Protect protect, Unprotect unprotect)
    : previous_(installed), protect_(std::move(protect)), unprotect_(std::move(unprotect)) {
  installed = this;
}

ScopedProtection::~ScopedProtection() { installed = previous_; }

}  // namespace device_unlock
