#include "vault/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/sealed.h"
#include "vault/writer_lock.h"

namespace vault {

namespace {

constexpr std::string_view msg_locked_touch = "Vault 已锁定，请重新解锁";
constexpr std::string_view msg_exists = "本地 Vault 已存在";
constexpr std::string_view msg_password = "主密码至少 12 个字符";
constexpr std::string_view msg_directory = "无法创建应用数据目录";
constexpr std::string_view msg_missing = "尚未创建 Vault";
constexpr std::string_view msg_no_header = "Vault 缺失库头";
constexpr std::string_view msg_policy_damaged = "锁定设置损坏";
constexpr std::string_view msg_idle_invalid = "自动锁定时间无效";

constexpr std::size_t min_password_chars = 12;

thread_local std::optional<std::size_t> hash_beside_override;

// Nonces and ciphertexts: what hashing the records reads.
std::size_t hashed_bytes(const std::vector<EncryptedRecord>& records) {
  std::size_t total = 0;
  for (const EncryptedRecord& r : records) total += r.nonce.size() + r.ciphertext.size();
  return total;
}

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Unicode scalar values of UTF-8 text: every byte that does not continue a
// sequence starts a character.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool allowed_minutes(std::uint32_t minutes) {
  return minutes == 0 || minutes == 5 || minutes == 15 || minutes == 30 || minutes == 60;
}

std::optional<std::chrono::seconds> timeout_of(std::uint32_t minutes) {
  if (minutes == 0) return std::nullopt;
  return std::chrono::seconds(std::int64_t{minutes} * 60);
}

}  // namespace

std::size_t hash_beside_derivation_bytes() { return hash_beside_override.value_or(hash_beside_derivation_from); }

ScopedHashBesideDerivation::ScopedHashBesideDerivation(std::size_t bytes) : previous_(hash_beside_override) {
  hash_beside_override = bytes;
}

ScopedHashBesideDerivation::~ScopedHashBesideDerivation() { hash_beside_override = previous_; }

VaultService::VaultService() : last_activity_(base::idle_now()) {}

VaultService::VaultService(std::filesystem::path path) : path_(std::move(path)), last_activity_(base::idle_now()) {}

VaultService::~VaultService() { base::wipe(key_.data(), key_.size()); }

// ------------------------------------------------------------ helpers

bool VaultService::expired() const {
  return has_key_ && idle_timeout_ && base::idle_now() - last_activity_ >= *idle_timeout_;
}

std::span<const std::uint8_t> VaultService::vault_key() const {
  if (!has_key_) return {};
  return key_;
}

void VaultService::adopt(std::span<const std::uint8_t> key, VaultMeta meta) {
  base::wipe(key_.data(), key_.size());
  std::copy_n(key.begin(), std::min(key.size(), key_.size()), key_.begin());
  has_key_ = true;
  meta_ = std::move(meta);
  forget_memory();
  kept_local_.reset();
  last_activity_ = base::idle_now();
}

std::expected<SqliteRecordStore, std::string> VaultService::store() const {
  return SqliteRecordStore::open_existing(path_, SqliteRecordStore::Access::write);
}

std::expected<StoredVault, std::string> VaultService::read_stored() const {
  auto stored = SqliteRecordStore::read_file(path_);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return fail(msg_no_header);
  return std::move(**stored);
}

std::expected<base::SecretBytes, std::string> VaultService::read_and_derive(
    std::string_view password, StoredVault& stored, std::expected<CheckedRecords, std::string>& checked) const {
  // The derivation needs nothing but the header, which the read hands over
  // before the records: it runs on its own threads while they are read.
  std::optional<VaultMeta> derived_for;
  std::optional<std::expected<base::SecretBytes, std::string>> derived;
  auto derive = [&] {
    try {
      derived = unlock_key(*derived_for, password);
    } catch (const std::bad_alloc&) {
      derived = fail(msg_out_of_memory);
    }
  };
  std::vector<EncryptedRecord> records;
  std::jthread deriving;  // joined before anything above it goes
  ReadVisitor visit;
  visit.header = [&](const VaultMeta& meta) {
    records.clear();
    if (derived_for) return;
    derived_for = meta;
    try {
      deriving = std::jthread(derive);
    } catch (const std::system_error&) {
      // No thread to spare: derived after the read.
    }
  };
  visit.record = [&](const RecordView& r) { records.push_back(r.copy()); };
  auto meta = SqliteRecordStore::read_file(path_, visit);
  const bool read = meta && *meta;
  if (read) sort_by_id(records);
  // The checks that need no key (the record hashes above all) are made
  // while the key is still being derived when the records are many, on
  // this thread alone: it would only wait otherwise, the derivation's lanes
  // have the other processors, and threads started beside the derivation's
  // 64 MiB would raise the peak of an unlock by their stacks and buffers.
  // Few records are hashed once the derivation has given its memory back,
  // so that the hashing's buffers are not counted on top of it.
  bool hashed = false;
  if (read && deriving.joinable() && hashed_bytes(records) >= hash_beside_derivation_bytes()) {
    checked = check_records(records, true);
    hashed = true;
  }
  if (deriving.joinable()) deriving.join();
  if (read && !hashed) checked = check_records(records);
  // The read's own failures come first, as if the key were derived after it.
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!*meta) return fail(msg_no_header);
  // A read that started over may have met another header the second time.
  if (!derived || **meta != *derived_for) {
    derived_for = **meta;
    derive();
  }
  stored.meta = std::move(**meta);
  stored.records = std::move(records);
  return std::move(*derived);
}

std::expected<WriterLock, std::string> VaultService::lock_writers() const {
  if (!exists()) return fail(msg_missing);
  return WriterLock::acquire(path_);
}

std::optional<std::filesystem::path> VaultService::beside(std::string_view extension) const {
  if (!path_.has_filename()) return std::nullopt;
  std::filesystem::path out = path_;
  out.replace_extension(std::filesystem::path(extension));
  return out;
}

void VaultService::discard_database() const {
  std::filesystem::path journal = path_;
  journal += "-journal";
  ::unlink(journal.c_str());
  ::unlink(path_.c_str());
}

// ------------------------------------------------------------ idle lock

bool VaultService::exists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0;
}

bool VaultService::unlocked() const { return has_key_ && !expired(); }

bool VaultService::expire_if_idle() {
  if (!expired()) return false;
  lock();
  return true;
}

std::expected<void, std::string> VaultService::touch() {
  expire_if_idle();
  if (!unlocked()) return fail(msg_locked_touch);
  last_activity_ = base::idle_now();
  return {};
}

void VaultService::lock() {
  base::wipe(key_.data(), key_.size());
  has_key_ = false;
  meta_.reset();
  forget_memory();
  spare_text_.clear();
  kept_local_.reset();
  stamper_.release();
}

// ------------------------------------------------------------ creating

std::expected<void, std::string> VaultService::initialize(std::string_view password) try {
  if (exists()) return fail(msg_exists);
  if (characters(password) < min_password_chars || password.size() > max_password_bytes) return fail(msg_password);
  if (!base::make_private_directories(path_.parent_path())) return fail(msg_directory);

  // Whatever an earlier vault at this path left beside it belongs to that
  // vault's key; a stale "lock-policy" would fail every unlock of this one.
  if (auto cleared = forget_device(); !cleared) return cleared;
  if (auto cleared = clear_sync(); !cleared) return cleared;
  if (auto cleared = clear_lock_policy(); !cleared) return cleared;

  auto made = wrap_new_key(password);
  if (!made) return std::unexpected(std::move(made.error()));
  auto records = encode_snapshot(made->vault_key.span(), made->meta.vault_id, domain::Snapshot{});
  if (!records) return std::unexpected(std::move(records.error()));

  // The file is made here (mode 0600, and only if nothing stands there), so
  // that a creation that fails later can remove it: a headerless database
  // left behind would answer "本地 Vault 已存在" to every new attempt.
  auto writers = WriterLock::acquire(path_);
  if (!writers) return std::unexpected(std::move(writers.error()));
  auto written = [&]() -> std::expected<void, std::string> {
    auto store = SqliteRecordStore::create(path_);
    if (!store) return std::unexpected(std::move(store.error()));
    return store->write(made->meta, *records);
  }();
  if (!written) {
    // What stood there already is someone else's and stays.
    if (written.error() != msg_exists) discard_database();
    return written;
  }
  adopt(made->vault_key.span(), std::move(made->meta));
  return {};
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

// ------------------------------------------------------------ unlocking

std::expected<domain::Snapshot, std::string> VaultService::unlock(std::string_view password) try {
  auto unlocked = unlock_borrowed(password);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  return **unlocked;
} catch (const std::bad_alloc&) {
  lock();
  return fail(msg_out_of_memory);
}

std::expected<const domain::Snapshot*, std::string> VaultService::unlock_borrowed(std::string_view password) try {
  lock();
  if (!exists()) return fail(msg_missing);
  const std::optional<FileStamp> stamp = stamp_file();
  StoredVault stored;
  std::expected<CheckedRecords, std::string> checked;
  auto key = read_and_derive(password, stored, checked);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto verified = verify_checked(key->span(), stored.meta.vault_id, stored.records, std::move(*checked));
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto snapshot = decode_verified(key->span(), stored.meta.vault_id, stored.records, *verified);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  adopt(key->span(), std::move(stored.meta));
  idle_timeout_.reset();
  EncryptedRecord manifest = std::move(stored.records[verified->manifest_index]);
  stored.records = {};
  remember(manifest, std::move(verified->record_hashes), std::move(*snapshot), stamp);

  auto policy = read_local(lock_policy_record);
  if (!policy) {
    lock();
    return std::unexpected(std::move(policy.error()));
  }
  if (*policy) {
    // The plaintext buffer wipes itself when it goes, on every path.
    auto minutes = base::json::from_text<std::uint32_t>((*policy)->view());
    if (!minutes || !allowed_minutes(*minutes)) {
      lock();
      return fail(msg_policy_damaged);
    }
    idle_timeout_ = timeout_of(*minutes);
  }
  return &known_->snapshot;
} catch (const std::bad_alloc&) {
  lock();
  return fail(msg_out_of_memory);
}

// ------------------------------------------------------------ idle-lock setting

std::expected<void, std::string> VaultService::set_idle_minutes(std::uint32_t minutes) try {
  if (!allowed_minutes(minutes)) return fail(msg_idle_invalid);
  if (auto touched = touch(); !touched) return touched;
  const std::string digits = std::to_string(minutes);
  if (auto sealed = seal_local(lock_policy_record, as_bytes(digits)); !sealed) return sealed;
  idle_timeout_ = timeout_of(minutes);
  return {};
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

}  // namespace vault
