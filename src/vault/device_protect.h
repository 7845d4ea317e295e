// The platform's data protection, which device unlock keeps its copy of the
// vault key under: `protect` turns a payload into an opaque byte string that
// only the same user on the same machine can turn back, and `unprotect` turns
// such a string back into the same payload bytes. On Windows this is the
// operating system's Data Protection API (the device-unlock file is named
// after it).
//
// This build has no such protection. Both directions answer
// "设备解锁仅支持 Windows" and keep nothing; the payload handed to `protect`
// is taken over and wiped when the call returns, whatever the answer.
//
// Tests may put a stand-in in place on their own thread (`ScopedProtection`)
// to drive the steps of device unlock around the protection; the program
// never does. Every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace device_unlock {

inline constexpr std::string_view msg_unavailable = "设备解锁仅支持 Windows";

// True when protection works here: never in this build, except through a
// stand-in installed on this thread. Callers that would try device unlock on
// their own initiative skip it when this is false, rather than fail.
bool available();

// The protected form of `payload`, or "设备解锁仅支持 Windows". The payload
// is wiped before this returns.
std::expected<std::vector<std::uint8_t>, std::string> protect(base::SecretBytes payload);

// The payload that `protect` was given, or "设备解锁仅支持 Windows".
std::expected<base::SecretBytes, std::string> unprotect(std::span<const std::uint8_t> protected_bytes);

// Installs a stand-in protection on this thread while it lives (tests only).
class ScopedProtection {
 public:
  using Protect = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::span<const std::uint8_t>)>;
  using Unprotect = std::function<std::expected<base::SecretBytes, std::string>(std::span<const std::uint8_t>)>;

  ScopedProtection(Protect protect, Unprotect unprotect);
  ~ScopedProtection();
  ScopedProtection(const ScopedProtection&) = delete;
  ScopedProtection& operator=(const ScopedProtection&) = delete;

  const Protect& protect() const { return protect_; }
  const Unprotect& unprotect() const { return unprotect_; }

 private:
  const ScopedProtection* previous_;
  Protect protect_;
  Unprotect unprotect_;
};

}  // namespace device_unlock
