// The payload device unlock protects: which vault, and its 32-byte vault
// key. Written as compact JSON with snake_case keys in the order "version"
// (always 1), "vault_id", "key" (the key as an array of 32 numbers), and
// read back strictly (base/json_record.h rules) after unprotecting.
//
// The key lives in a wiping buffer, and so does the JSON text that carries
// it (`write_device_key`), so no copy of the key is left in freed memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/secret.h"

namespace vault {

inline constexpr std::uint32_t device_key_version = 1;

struct DeviceKey {
  std::uint32_t version = 0;
  std::string vault_id;
  base::SecretBytes key;
};

// The compact JSON of `payload`, in a buffer that wipes itself.
base::SecretBytes write_device_key(const DeviceKey& payload);

}  // namespace vault

namespace base::json {

// Secret bytes read and write like any byte string (an array of numbers
// 0..255), into a buffer that is wiped when released or outgrown.
template <>
struct Codec<base::SecretBytes> {
  static bool read(Source& s, base::SecretBytes& out);
  static void write(Writer& w, const base::SecretBytes& v);
};

template <>
struct Schema<vault::DeviceKey> {
  using R = vault::DeviceKey;
  static constexpr std::string_view name = "DeviceKey";
  static constexpr auto fields = std::tuple{
      field("version", &R::version, Presence::required),
      field("vault_id", &R::vault_id, Presence::required),
      field("key", &R::key, Presence::required),
  };
};

}  // namespace base::json
