#include "vault/sealed.h"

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

}  // namespace

std::expected<std::optional<base::SecretBytes>, std::string> VaultService::read_local(std::string_view name) const try {
  // Only refuses: an expired key is wiped by the next touch, not here.
  if (!unlocked()) return fail(msg_locked);
  auto file = beside(name);
  if (!file) return std::nullopt;
  auto text = base::read_limited(*file, max_sealed_bytes, read_messages);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  // The file's "id" is not compared: the associated data binds the name.
  auto record = base::json::from_text<EncryptedRecord>(**text);
  if (!record) return fail(msg_damaged);
  auto plaintext = CryptoProvider::decrypt(vault_key(), *record, as_bytes(name));
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  return std::optional<base::SecretBytes>(std::move(*plaintext));
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<void, std::string> VaultService::seal_local(std::string_view name,
                                                         std::span<const std::uint8_t> plaintext) const try {
  if (!unlocked()) return fail(msg_locked);
  // The ciphertext is complete in memory before anything touches the disk.
  auto record = CryptoProvider::encrypt(vault_key(), name, plaintext, as_bytes(name));
  if (!record) return std::unexpected(std::move(record.error()));
  auto target = beside(name);
  if (!target) return fail(msg_no_directory);
  const std::string text = base::json::to_compact(*record);
  return base::replace_file(*target, as_bytes(text), seal_messages);
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<void, std::string> VaultService::clear_sync() const try {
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
