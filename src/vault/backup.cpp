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

}  // namespace

std::expected<std::string, std::string> write_backup(const Backup& backup) {
  // Restore and sync read at most this much; a longer document could be
  // handed out but never read back.
  if (base::json::compact_size_of(backup) > max_backup_bytes) return fail(msg_too_long);
  return base::json::to_compact(backup);
}

std::expected<std::string, std::string> VaultService::backup() const {
  // Every record must decode and verify before any of them leaves.
  if (auto loaded = load(); !loaded) return std::unexpected(std::move(loaded.error()));
  auto stored = read_stored();
  if (!stored) return std::unexpected(std::move(stored.error()));
  Backup document{std::string(backup_format), backup_version, std::move(stored->meta), std::move(stored->records)};
  return write_backup(document);
}

std::expected<domain::Snapshot, std::string> VaultService::restore(std::string_view backup_text,
                                                                   std::string_view password) {
  // The length is tested before a single byte is parsed.
  if (backup_text.size() > max_backup_bytes) return fail(msg_too_long);
  auto document = base::json::from_text<Backup>(backup_text);
  if (!document) return fail(msg_not_backup);
  if (document->format != backup_format || document->version != backup_version) return fail(msg_unsupported);
  auto key = unlock_key(document->meta, password);
  if (!key) return std::unexpected(std::move(key.error()));
  auto snapshot = decode_snapshot(key->span(), document->meta.vault_id, document->records);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  // Nothing has changed so far. From here each step changes the local files
  // and a failure leaves the steps before it done.
  if (auto cleared = forget_device(); !cleared) return std::unexpected(std::move(cleared.error()));
  if (auto cleared = clear_sync(); !cleared) return std::unexpected(std::move(cleared.error()));
  if (auto cleared = clear_lock_policy(); !cleared) return std::unexpected(std::move(cleared.error()));
  if (!base::make_private_directories(path_.parent_path())) return fail(msg_directory);

  // Held across the copy and the write, so that no other process's save
  // lands between them (and is lost from the copy).
  auto writers = WriterLock::acquire(path_, WriterLock::Open::create);
  if (!writers) return std::unexpected(std::move(writers.error()));
  if (!writers->created()) {
    auto copy = beside("before-restore-" + domain::id() + ".sqlite");
    if (!copy || !regular_file(path_)) return fail(msg_copy);
    {
      // Opening the store once rolls back a hot journal left by a crashed
      // writer, so the copy is the database as it was last committed.
      auto store = this->store();
      if (!store) return std::unexpected(std::move(store.error()));
    }
    if (!base::copy_file_private(path_, *copy)) return fail(msg_copy);
  }

  auto written = [&]() -> std::expected<void, std::string> {
    auto store = this->store();
    if (!store) return std::unexpected(std::move(store.error()));
    return store->write(document->meta, document->records);
  }();
  if (!written) {
    // A database file this restore made, and could not fill, is not left
    // behind as a vault without a header.
    if (writers->created()) discard_database();
    return std::unexpected(std::move(written.error()));
  }

  adopt(key->span(), std::move(document->meta));
  idle_timeout_.reset();
  return snapshot;
}

}  // namespace vault
