// The files a vault keeps beside its database, each named by replacing the
// database's last extension ("nivar.sqlite" -> "nivar.sync"):
//
// - sealed local records: small settings of one vault that change without a
//   new revision and never travel in a backup, a sync payload or an export.
//   Each holds one compact `EncryptedRecord` (vault/formats.h) whose "id" is
//   the record's name, encrypted with the vault key under a fresh nonce and
//   authenticated over the name alone, so a record copied to another name
//   fails. "sync" holds the sync state, "lock-policy" the idle-lock minutes
//   as decimal digits ("0", "5", "15", "30" or "60").
// - the device-unlock file, whose presence as a regular file means device
//   unlock is on.
//
// A vault that replaces another at the same path (a new vault, a restore)
// removes all three, since they belong to the old vault's key: a leftover
// "lock-policy" would make every unlock of the new vault fail.
//
// The operations on them are members of `VaultService` (vault/service.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace vault {

inline constexpr std::string_view sync_record = "sync";
inline constexpr std::string_view lock_policy_record = "lock-policy";
inline constexpr std::string_view device_unlock_extension = "device-unlock.dpapi";

// A sealed record file longer than this is refused unread (128 MiB).
inline constexpr std::size_t max_sealed_bytes = 134217728;
// At most this much of the device-unlock file is ever read.
inline constexpr std::size_t max_device_unlock_bytes = 16384;

}  // namespace vault
