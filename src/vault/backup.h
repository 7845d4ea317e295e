// The encrypted backup: the stored vault itself, header and encrypted
// records, as one JSON document. The same document is the payload vault sync
// uploads and downloads.
//
// Nothing is re-encrypted on the way out or in: a backup opens with the
// password the vault had when it was made, and a restored vault keeps the
// backup's vaultId, record ids and revision.
//
// JSON: {"format","version","meta","records"} in that order, compact; all
// four keys required. The reader (`base::json::from_text<Backup>`) takes the
// keys in any order, each once, no other key, or an array of the four values,
// and checks form only; the values of `format` and `version` are checked by
// whoever restores. Documents are bounded at 128 MiB both ways, so that
// nothing is handed out that the program would refuse to read back; and a
// save is refused when the vault it would store could not be backed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "vault/formats.h"

namespace vault {

inline constexpr std::string_view backup_format = "pemko-nivar-backup";
inline constexpr std::uint32_t backup_version = 1;
// The longest backup text that is read or written (128 MiB).
inline constexpr std::size_t max_backup_bytes = 134217728;

struct Backup {
  std::string format;
  std::uint32_t version = 0;
  VaultMeta meta;
  // Every stored record, the manifest among them, in the store's order.
  std::vector<EncryptedRecord> records;
  bool operator==(const Backup&) const = default;
};

// The longest backup text read or written: `max_backup_bytes`, unless a test
// has installed a lower bound on this thread.
std::size_t backup_limit();

// Installs a lower backup bound on this thread while it lives (tests only:
// documents at the real bound take seconds to write and read).
class ScopedBackupLimit {
 public:
  explicit ScopedBackupLimit(std::size_t limit);
  ~ScopedBackupLimit();
  ScopedBackupLimit(const ScopedBackupLimit&) = delete;
  ScopedBackupLimit& operator=(const ScopedBackupLimit&) = delete;

 private:
  std::size_t previous_;
};

// The length of the compact document of `meta` and `records`, without
// building it.
std::size_t backup_size(const VaultMeta& meta, const std::vector<EncryptedRecord>& records);
// The bytes that `records` take in a document's list of records, the commas
// between them and the brackets around them left out.
std::size_t backup_records_size(std::span<const EncryptedRecord> records);
// `backup_size` for a list of `count` records that take `records_bytes` as
// `backup_records_size` counts them: the same length, counted as the records
// come.
std::size_t backup_size(const VaultMeta& meta, std::size_t records_bytes, std::size_t count);

// The compact document, or "备份超过 128 MiB" when it would be longer than
// `backup_limit()` (measured before anything is built).
std::expected<std::string, std::string> write_backup(const Backup& backup);

}  // namespace vault

namespace base::json {

template <>
struct Schema<vault::Backup> {
  using R = vault::Backup;
  static constexpr std::string_view name = "Backup";
  static constexpr auto fields = std::tuple{
      field("format", &R::format, Presence::required),
      field("version", &R::version, Presence::required),
      field("meta", &R::meta, Presence::required),
      field("records", &R::records, Presence::required),
  };
};

}  // namespace base::json
