#include "vault/sealed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "vault/crypto.h"
#include "vault/service.h"

namespace vault {

namespace {

constexpr std::string_view msg_locked = "Vault 已锁定";
constexpr std::string_view msg_no_directory = "数据目录不可用";
constexpr std::string_view msg_damaged = "同步设置损坏";

constexpr base::ReadMessages read_messages{
    .read_failed = "同步设置读取失败",
    .too_large = "同步设置超过容量限制",
};

constexpr base::ReplaceMessages seal_messages{
    .create = "无法保存同步设置",
    .write = "同步设置写入失败",
    .rename = "同步设置保存失败",
};

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The plaintext of a sealed record's file text under `key`. The file's "id"
// is not compared: the associated data binds the name.
std::expected<base::SecretBytes, std::string> open_sealed(std::span<const std::uint8_t> key, std::string_view name,
                                                          std::string_view text) {
  auto record = base::json::from_text<EncryptedRecord>(text);
  if (!record) return fail(msg_damaged);
  return CryptoProvider::decrypt(key, *record, as_bytes(name));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> VaultService::read_sealed_text(std::string_view name) const {
  // Only refuses: an expired key is wiped by the next touch, not here.
  if (!unlocked()) return fail(msg_locked);
  auto file = beside(name);
  if (!file) return std::nullopt;
  return base::read_limited(*file, max_sealed_bytes, read_messages);
}

bool VaultService::holds_kept_text() const {
  // A record sealed beyond what a read takes is refused by the full read.
  if (kept_local_->size > max_sealed_bytes) return false;
  auto file = beside(kept_local_->name);
  if (!file) return false;
  // Read where it stands, as a full read would, and never waited on.
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat before {}, after {};
  bool same = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) &&
              static_cast<std::uint64_t>(before.st_size) == kept_local_->size;
  if (same) same = fingerprint_file(fd, kept_local_->size) == kept_local_->text;
  // Nothing written to it while it was hashed.
  same = same && ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
         after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
         after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
  ::close(fd);
  return same;
}

std::expected<std::optional<base::SecretBytes>, std::string> VaultService::read_local(std::string_view name) const try {
  auto text = read_sealed_text(name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto plaintext = open_sealed(vault_key(), name, **text);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  return std::optional<base::SecretBytes>(std::move(*plaintext));
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<std::optional<std::any>, std::string> VaultService::read_local_as(std::string_view name,
                                                                                const LocalDecoder& decode) const try {
  if (!unlocked()) return fail(msg_locked);
  // The kept value was decoded from this very text under this very key
  // (both go together), so decoding it again could only give it again.
  if (kept_local_ && kept_local_->name == name && holds_kept_text()) return std::optional<std::any>(kept_local_->value);
  auto text = read_sealed_text(name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  const std::optional<Digest> seen = fingerprint(**text);
  std::expected<std::any, std::string> value = std::unexpected(std::string());
  {
    // The plaintext buffer wipes itself when it goes, whatever the outcome.
    auto plaintext = open_sealed(vault_key(), name, **text);
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    value = decode(plaintext->span());
  }
  if (!value) return std::unexpected(std::move(value.error()));
  if (seen) kept_local_ = KeptLocal{std::string(name), (*text)->size(), *seen, *value};
  return std::optional<std::any>(std::move(*value));
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<void, std::string> VaultService::seal_local(std::string_view name,
                                                         std::span<const std::uint8_t> plaintext) const {
  return seal_local(name, plaintext, std::any());
}

std::expected<void, std::string> VaultService::seal_local(std::string_view name, std::span<const std::uint8_t> plaintext,
                                                         std::any value) const try {
  if (!unlocked()) return fail(msg_locked);
  // The ciphertext is complete in memory before anything touches the disk.
  auto record = CryptoProvider::encrypt(vault_key(), name, plaintext, as_bytes(name));
  if (!record) return std::unexpected(std::move(record.error()));
  auto target = beside(name);
  if (!target) return fail(msg_no_directory);
  const std::string text = base::json::to_compact(*record);
  const std::optional<Digest> sealed = value.has_value() ? fingerprint(text) : std::nullopt;
  if (auto replaced = base::replace_file(*target, as_bytes(text), seal_messages); !replaced) return replaced;
  if (sealed) kept_local_ = KeptLocal{std::string(name), text.size(), *sealed, std::move(value)};
  return {};
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<void, std::string> VaultService::clear_sync() const try {
  if (kept_local_ && kept_local_->name == sync_record) kept_local_.reset();
  auto file = beside(sync_record);
  if (file && !base::remove_file(*file)) return fail("无法关闭同步");
  return {};
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<void, std::string> VaultService::forget_device() const try {
  auto file = beside(device_unlock_extension);
  if (file && !base::remove_file(*file)) return fail("无法关闭设备解锁");
  return {};
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<void, std::string> VaultService::clear_lock_policy() const {
  auto file = beside(lock_policy_record);
  if (file && !base::remove_file(*file)) return fail("无法重置锁定设置");
  return {};
}

}  // namespace vault
