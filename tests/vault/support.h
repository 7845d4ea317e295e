// Small helpers shared by the vault tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/formats.h"
#include "support/temp_dir.h"

// Readable failure output for the vault's records.
namespace vault {
inline void PrintTo(const EncryptedRecord& r, std::ostream* os) { *os << base::json::to_compact(r); }
inline void PrintTo(const VaultMeta& m, std::ostream* os) { *os << base::json::to_compact(m); }
}  // namespace vault

namespace vault_test {

// The cheapest cost derive_key accepts, for tests that need a derivation but
// not the real cost.
inline constexpr vault::KdfParams cheap_kdf{8192, 1, 1};

// `prefix` followed by `n`, as a test's record ids and names are made.
// Built in place: GCC 12 misreads a literal added to a temporary string as
// an impossible copy size and warns.
inline std::string numbered(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

inline vault::Bytes from_hex(std::string_view hex) {
  vault::Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A version-4 UUID in lower-case hyphenated text, as the vault gives them out.
inline bool is_lower_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

inline std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

using test_support::TempDir;

}  // namespace vault_test
