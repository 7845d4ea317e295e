#include "vault/backup.h"

#include <sys/stat.h>

#include "base/files.h"
#include "domain/ids.h"
#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/service.h"
#include "vault/writer_lock.h"

namespace vault {

namespace {

constexpr std::string_view msg_too_long = "备份超过 128 MiB";
constexpr std::string_view msg_not_backup = "不是有效 Nivar 加密备份";
constexpr std::string_view msg_unsupported = "不支持的备份格式";
constexpr std::string_view msg_directory = "无法创建数据目录";
constexpr std::string_view msg_copy = "无法保留恢复前的数据库，已停止恢复";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

thread_local std::size_t limit_override = 0;

}  // namespace

std::size_t backup_limit() { return limit_override != 0 ? limit_override : max_backup_bytes; }

ScopedBackupLimit::ScopedBackupLimit(std::size_t limit) : previous_(limit_override) { limit_override = limit; }

ScopedBackupLimit::~ScopedBackupLimit() { limit_override = previous_; }

std::size_t backup_records_size(std::span<const EncryptedRecord> records) {
  std::size_t bytes = 0;
  for (const EncryptedRecord& r : records) bytes += base::json::compact_size_of(r);
  return bytes;
}

std::size_t backup_size(const VaultMeta& meta, std::size_t records_bytes, std::size_t count) {
  // The document's frame measured once with an empty header and list, which
  // are then exchanged for the real ones: nothing is copied. A list is its
  // brackets, its items and a comma between each two.
  const Backup frame{std::string(backup_format), backup_version, {}, {}};
  return base::json::compact_size_of(frame) - base::json::compact_size_of(frame.meta) + base::json::compact_size_of(meta) +
         records_bytes + (count > 1 ? count - 1 : 0);
}

std::size_t backup_size(const VaultMeta& meta, const std::vector<EncryptedRecord>& records) {
  return backup_size(meta, backup_records_size(records), records.size());
}

std::expected<std::string, std::string> write_backup(const Backup& backup) {
  // Restore and sync read at most this much; a longer document could be
  // handed out but never read back.
  if (base::json::compact_size_of(backup) > backup_limit()) return fail(msg_too_long);
  return base::json::to_compact(backup);
}

std::expected<std::string, std::string> VaultService::backup() const try {
  // The records that leave are the very ones the load read in its one
  // transaction and verified: a save or restore landing meanwhile cannot
  // slip unverified records into the document.
  StoredVault stored;
  if (auto loaded = load_into(stored); !loaded) return std::unexpected(std::move(loaded.error()));
  Backup document{std::string(backup_format), backup_version, std::move(stored.meta), std::move(stored.records)};
  return write_backup(document);
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<domain::Snapshot, std::string> VaultService::restore(std::string_view backup_text,
                                                                   std::string_view password) try {
  // The length is tested before a single byte is parsed.
  if (backup_text.size() > backup_limit()) return fail(msg_too_long);
  auto document = base::json::from_text<Backup>(backup_text);
  if (!document) return fail(msg_not_backup);
  if (document->format != backup_format || document->version != backup_version) return fail(msg_unsupported);
  auto key = unlock_key(document->meta, password);
  if (!key) return std::unexpected(std::move(key.error()));
  auto snapshot = decode_snapshot(key->span(), document->meta.vault_id, document->records);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  // Nothing has changed so far. From here each step changes the local files
  // and a failure leaves the steps before it done.
  if (!base::make_private_directories(path_.parent_path())) return fail(msg_directory);

  // Held across the copy and the write, so that no other process's save
  // lands between them (and is lost from the copy).
  auto writers = WriterLock::acquire(path_);
  if (!writers) return std::unexpected(std::move(writers.error()));
  const bool replacing = exists();
  if (replacing) {
    // The replaced vault's only copy: made through SQLite, as last
    // committed, and on the disk before anything overwrites the original.
    auto copy = beside("before-restore-" + domain::id() + ".sqlite");
    if (!copy || !regular_file(path_) || !SqliteRecordStore::copy(path_, *copy)) return fail(msg_copy);
  }

  auto written = [&]() -> std::expected<void, std::string> {
    auto store = SqliteRecordStore::open(path_);
    if (!store) return std::unexpected(std::move(store.error()));
    return store->write(document->meta, document->records);
  }();
  if (!written) {
    // A database file this restore made, and could not fill, is not left
    // behind as a vault without a header.
    if (!replacing) discard_database();
    return std::unexpected(std::move(written.error()));
  }

  // Only now that the new vault has committed: what belonged to the replaced
  // one (device unlock, sync state, idle-lock setting) goes. Before it, a
  // failed write would have left the old vault without its idle lock.
  if (auto cleared = forget_device(); !cleared) return std::unexpected(std::move(cleared.error()));
  if (auto cleared = clear_sync(); !cleared) return std::unexpected(std::move(cleared.error()));
  if (auto cleared = clear_lock_policy(); !cleared) return std::unexpected(std::move(cleared.error()));

  adopt(key->span(), std::move(document->meta));
  idle_timeout_.reset();
  return snapshot;
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

}  // namespace vault
