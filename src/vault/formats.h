// The records that carry the vault's key material and ciphertexts wherever
// they go: the header (`VaultMeta`) with its Argon2id cost (`KdfParams`), and
// one encrypted item (`EncryptedRecord`).
//
// Their JSON form is fixed: keys in the order below, every key required, no
// null, byte strings as arrays of decimal numbers 0..255 (never Base64 or
// hex). Readers take the object form (keys in any order, unknown or repeated
// keys refused) or the array form (exactly one element per field), through
// base/json_record.h: `base::json::from_text<VaultMeta>(text)`,
// `base::json::to_compact(meta)`. The records check types only; lengths,
// ranges and fixed names are checked where they are used (vault/crypto.h).
//
// Plain values, copied deep; safe to share between threads when not changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace vault {

using Bytes = std::vector<std::uint8_t>;

// Argon2id cost of a header.
struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
  bool operator==(const KdfParams&) const = default;
};

// One encrypted item: `ciphertext` ends with the 16-byte tag.
struct EncryptedRecord {
  std::string id;
  Bytes nonce;
  Bytes ciphertext;
  bool operator==(const EncryptedRecord&) const = default;
};

// The vault header: how to open a vault.
struct VaultMeta {
  std::string vault_id;
  std::uint32_t format_version = 0;
  std::string kdf_name;
  KdfParams kdf_params;
  Bytes salt;
  std::string cipher_suite;
  EncryptedRecord wrapped_key;
  bool operator==(const VaultMeta&) const = default;
};

// The bytes of a text, for the byte-string interfaces.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vault

namespace base::json {

template <>
struct Schema<vault::KdfParams> {
  using R = vault::KdfParams;
  static constexpr std::string_view name = "KdfParams";
  static constexpr auto fields = std::tuple{
      field("memoryKib", &R::memory_kib, Presence::required),
      field("iterations", &R::iterations, Presence::required),
      field("lanes", &R::lanes, Presence::required),
  };
};

template <>
struct Schema<vault::EncryptedRecord> {
  using R = vault::EncryptedRecord;
  static constexpr std::string_view name = "EncryptedRecord";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("nonce", &R::nonce, Presence::required),
      field("ciphertext", &R::ciphertext, Presence::required),
  };
};

template <>
struct Schema<vault::VaultMeta> {
  using R = vault::VaultMeta;
  static constexpr std::string_view name = "VaultMeta";
  static constexpr auto fields = std::tuple{
      field("vaultId", &R::vault_id, Presence::required),
      field("formatVersion", &R::format_version, Presence::required),
      field("kdfName", &R::kdf_name, Presence::required),
      field("kdfParams", &R::kdf_params, Presence::required),
      field("salt", &R::salt, Presence::required),
      field("cipherSuite", &R::cipher_suite, Presence::required),
      field("wrappedKey", &R::wrapped_key, Presence::required),
  };
};

}  // namespace base::json
