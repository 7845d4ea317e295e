#include <new>
#include <utility>

#include "base/files.h"
#include "base/random.h"
#include "vault/backup.h"
#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/formats.h"
#include "vault/service.h"
#include "vault/writer_lock.h"

namespace vault {

namespace {

constexpr std::string_view msg_locked = "Vault 已锁定";
constexpr std::string_view msg_no_meta = "Vault 元数据缺失";
constexpr std::string_view msg_too_long = "同步文件超过容量限制";
constexpr std::string_view msg_not_backup = "远端不是澄页加密备份";
constexpr std::string_view msg_unsupported = "远端备份版本不支持";
constexpr std::string_view msg_header_changed = "远端库头已更改，已停止同步";
constexpr std::string_view msg_no_directory = "数据目录不可用";
constexpr std::string_view msg_conflict_directory = "冲突备份目录无法创建";
constexpr std::string_view msg_local_copy = "本机冲突备份失败";
constexpr std::string_view msg_remote_copy = "远端冲突备份失败";

constexpr std::string_view conflicts_directory = "sync-conflicts";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Writes a conflict copy in one step (mode 0600, flushed to the disk): a
// copy is what the user falls back on once the sync pass has overridden one
// side, so it must outlast a crash, and a write cut off part-way (a full
// disk) must leave no truncated copy that looks like a whole one.
std::expected<void, std::string> write_copy(const std::filesystem::path& path, std::string_view content,
                                            std::string_view message) {
  return base::replace_file(path, as_bytes(content), {message, message, message});
}

}  // namespace

std::expected<std::string, std::string> VaultService::sync_backup(const domain::Snapshot& snapshot) const try {
  // Hands data over only: an idle vault is refused but not locked here.
  if (!unlocked()) return fail(msg_locked);
  if (!meta_) return fail(msg_no_meta);
  // The snapshot is encoded as given (vault sync hands over its portable
  // form); every record gets a fresh id and nonce, and nothing is stored.
  auto records = encode_snapshot(vault_key(), meta_->vault_id, snapshot);
  if (!records) return std::unexpected(std::move(records.error()));
  Backup document{std::string(backup_format), backup_version, *meta_, std::move(*records)};
  // Refused above 128 MiB, as `decode_sync` would refuse it on the way back.
  return write_backup(document);
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<domain::Snapshot, std::string> VaultService::decode_sync(std::string_view text) const try {
  // The length first, before a byte is parsed; the form tests come before
  // any test of this vault's state, so a damaged payload is named as such
  // even on a locked vault.
  if (text.size() > backup_limit()) return fail(msg_too_long);
  auto document = base::json::from_text<Backup>(text);
  if (!document) return fail(msg_not_backup);
  if (document->format != backup_format || document->version != backup_version) return fail(msg_unsupported);
  if (!meta_) return fail(msg_locked);
  // The one code of the vault: the page shows its own text for it.
  if (document->meta.vault_id != meta_->vault_id) return fail("REMOTE_VAULT_DIFFERENT");
  // Same vault, but another salt, cost or cipher, or another wrapped key:
  // the password was changed or the header rewritten elsewhere, and this
  // key may not be the one the payload's records are under.
  if (wrap_aad(document->meta) != wrap_aad(*meta_)) return fail(msg_header_changed);
  const EncryptedRecord& remote_key = document->meta.wrapped_key;
  const EncryptedRecord& local_key = meta_->wrapped_key;
  if (remote_key.nonce != local_key.nonce || remote_key.ciphertext != local_key.ciphertext)
    return fail(msg_header_changed);
  if (!has_key_) return fail(msg_locked);
  return decode_snapshot(vault_key(), document->meta.vault_id, document->records);
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<void, std::string> VaultService::preserve_sync(std::string_view remote) const try {
  if (path_.empty() || !path_.has_filename()) return fail(msg_no_directory);
  const std::filesystem::path directory = path_.parent_path() / conflicts_directory;
  // The directory's own entry must outlast a power cut as well as the
  // copies in it, for the sync pass goes on to override one side.
  if (!base::make_private_directories(directory) || !base::sync_directory(path_.parent_path()))
    return fail(msg_conflict_directory);
  const std::string name = base::uuid_v4();

  auto local = backup();
  if (!local) return std::unexpected(std::move(local.error()));
  if (auto written = write_copy(directory / (name + "-local.json"), *local, msg_local_copy); !written) return written;
  // Byte for byte as received: whatever the text is, it is what the user
  // may need back.
  return write_copy(directory / (name + "-remote.json"), remote, msg_remote_copy);
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

void VaultService::remove_leftovers() const {
  if (path_.empty() || !path_.has_filename()) return;
  const std::filesystem::path directory = path_.parent_path();
  base::remove_leftovers(directory.empty() ? std::filesystem::path(".") : directory);
  base::remove_leftovers(directory / conflicts_directory);
}

std::expected<domain::Snapshot, std::string> VaultService::apply_sync(domain::Snapshot snapshot) const try {
  // The load below would answer the same; tested first so that a locked
  // vault is named before the writer lock is waited for.
  if (!unlocked()) return fail(msg_locked);
  // Held from the read of the current revision until the commit, so that a
  // save of another process cannot land in between and be overwritten.
  auto writers = lock_writers();
  if (!writers) return std::unexpected(std::move(writers.error()));
  auto current = load();
  if (!current) return std::unexpected(std::move(current.error()));

  // The model configuration and the cloud session belong to this device:
  // whatever the merge carried in their place is dropped.
  snapshot.ai_config = std::move(current->ai_config);
  snapshot.cloud_session = std::move(current->cloud_session);
  // No revision check: the merge is built on the state just read, and the
  // new revision makes any page holding an older copy reload.
  auto revision = domain::next_revision(current->revision);
  if (!revision) return std::unexpected(std::move(revision.error()));
  snapshot.revision = *revision;
  if (auto valid = domain::Snapshot::validate(snapshot); !valid) return std::unexpected(std::move(valid.error()));

  auto written = write_snapshot(std::move(snapshot));
  if (!written) return std::unexpected(std::move(written.error()));
  return **written;
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

}  // namespace vault
