#include <sys/stat.h>

#include <new>
#include <utility>

#include "base/files.h"
#include "domain/snapshot.h"
#include "vault/codec.h"
#include "vault/device_key.h"
#include "vault/device_protect.h"
#include "vault/sealed.h"
#include "vault/service.h"
#include "vault/writer_lock.h"

namespace base::json {

bool Codec<base::SecretBytes>::read(Source& s, base::SecretBytes& out) {
  auto k = s.peek();
  if (!k) return false;
  if (*k != Kind::array) return s.invalid_type("a sequence");
  if (!s.begin_array()) return false;
  out.clear();
  while (true) {
    auto more = s.next_element();
    if (!more) return false;
    if (!*more) return true;
    std::uint8_t byte = 0;
    if (!Codec<std::uint8_t>::read(s, byte)) return false;
    out.resize(out.size() + 1);
    out[out.size() - 1] = byte;
  }
}

void Codec<base::SecretBytes>::write(Writer& w, const base::SecretBytes& v) {
  w.begin_array();
  for (std::size_t i = 0; i < v.size(); ++i) w.number(std::uint64_t{v[i]});
  w.end_array();
}

}  // namespace base::json

namespace vault {

namespace {

constexpr std::string_view msg_locked = "Vault 已锁定";
constexpr std::string_view msg_no_meta = "Vault 元数据缺失";
constexpr std::string_view msg_missing = "尚未创建 Vault";
constexpr std::string_view msg_no_directory = "应用目录不可用";
constexpr std::string_view msg_not_enabled = "这台电脑尚未开启自动解锁";
constexpr std::string_view msg_damaged = "设备解锁文件损坏";
constexpr std::string_view msg_policy_damaged = "锁定设置损坏";

constexpr base::ReplaceMessages device_file_messages{
    .create = "无法创建设备解锁文件",
    .write = "设备解锁保存失败",
    .rename = "设备解锁保存失败",
};

constexpr base::ReadMessages device_read_messages{
    .read_failed = "设备解锁读取失败",
    .too_large = msg_damaged,
};

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

base::SecretBytes write_device_key(const DeviceKey& payload) {
  base::SecretString text;
  {
    base::json::Writer counter = base::json::Writer::counting();
    base::json::Codec<DeviceKey>::write(counter, payload);
    // The exact size up front: the writer never reallocates, so the key's
    // digits are never left behind in an outgrown block.
    text.reserve(counter.size());
  }
  base::json::Writer w = base::json::Writer::compact(text.buffer());
  base::json::Codec<DeviceKey>::write(w, payload);
  return base::SecretBytes(text.bytes());
}

// ------------------------------------------------------------ cloud session

std::expected<void, std::string> VaultService::set_cloud_session(std::optional<cloud::CloudSession> session) try {
  if (auto touched = touch(); !touched) return touched;
  if (session) {
    if (auto valid = cloud::CloudSession::validate(*session); !valid) return valid;
  }
  // Held from the read until the commit, like a save: another process's
  // save in between would otherwise be overwritten by this older copy.
  auto writers = lock_writers();
  if (!writers) return std::unexpected(std::move(writers.error()));
  auto snapshot = load();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  snapshot->cloud_session = std::move(session);
  auto revision = domain::next_revision(snapshot->revision);
  if (!revision) return std::unexpected(std::move(revision.error()));
  snapshot->revision = *revision;
  auto written = write_snapshot(std::move(*snapshot));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

// ------------------------------------------------------------ device unlock

bool VaultService::device_unlock_enabled() const try {
  auto file = beside(device_unlock_extension);
  struct stat st {};
  return file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
} catch (const std::bad_alloc&) {
  return false;
}

std::expected<void, std::string> VaultService::set_device_unlock(bool enabled) try {
  if (auto touched = touch(); !touched) return touched;
  if (!enabled) return forget_device();
  // Only an intact vault is offered to the device; the snapshot itself is
  // not needed.
  if (auto loaded = load(); !loaded) return std::unexpected(std::move(loaded.error()));
  if (!meta_) return fail(msg_no_meta);
  DeviceKey payload{device_key_version, meta_->vault_id, base::SecretBytes{}};
  if (!has_key_) return fail(msg_locked);
  payload.key = base::SecretBytes(vault_key());

  auto protected_bytes = device_unlock::protect(write_device_key(payload));
  if (!protected_bytes) return std::unexpected(std::move(protected_bytes.error()));
  auto file = beside(device_unlock_extension);
  if (!file) return fail(msg_no_directory);
  return base::replace_file(*file, *protected_bytes, device_file_messages);
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<domain::Snapshot, std::string> VaultService::unlock_device() try {
  // Whatever the outcome, the vault held before this call is locked.
  lock();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return fail(msg_missing);
  auto file = beside(device_unlock_extension);
  if (!file || ::stat(file->c_str(), &st) != 0) return fail(msg_not_enabled);
  if (st.st_size > static_cast<off_t>(max_device_unlock_bytes)) return fail(msg_damaged);
  // Read through the same limit, in case the file grew since it was looked at.
  auto content = base::read_limited(*file, max_device_unlock_bytes, device_read_messages);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content) return fail(msg_not_enabled);

  auto plaintext = device_unlock::unprotect(as_bytes(**content));
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));

  // Only where a protection exists: the payload must be this vault's key.
  auto payload = base::json::from_text<DeviceKey>(plaintext->view());
  if (!payload || payload->version != device_key_version || payload->key.size() != key_size) return fail(msg_damaged);
  auto stored = read_stored();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->meta.vault_id != payload->vault_id) return fail(msg_damaged);
  // Decoding authenticates every record under the key: a wrong key fails here.
  auto snapshot = decode_snapshot(payload->key.span(), stored->meta.vault_id, stored->records);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  adopt(payload->key.span(), std::move(stored->meta));
  idle_timeout_.reset();
  // The stored idle-lock setting applies as after a password unlock.
  auto policy = read_local(lock_policy_record);
  if (!policy) {
    lock();
    return std::unexpected(std::move(policy.error()));
  }
  if (*policy) {
    auto minutes = base::json::from_text<std::uint32_t>((*policy)->view());
    if (!minutes || (*minutes != 0 && *minutes != 5 && *minutes != 15 && *minutes != 30 && *minutes != 60)) {
      lock();
      return fail(msg_policy_damaged);
    }
    if (*minutes != 0) idle_timeout_ = std::chrono::seconds(std::int64_t{*minutes} * 60);
  }
  return snapshot;
} catch (const std::bad_alloc&) {
  lock();
  return fail(msg_out_of_memory);
}

}  // namespace vault
