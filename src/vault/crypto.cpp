#include "vault/crypto.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/allocator.h"
#include "base/json_writer.h"
#include "base/parallel.h"
#include "base/random.h"
#include "vault/argon2id.h"
#include "vault/format_labels.h"

namespace vault {

namespace {

constexpr std::string_view kdf_invalid = "KDF 参数或密码格式无效";
constexpr std::string_view kdf_failed = "密码派生失败";
constexpr std::string_view encrypt_failed = "加密失败";
constexpr std::string_view record_malformed = "加密记录损坏";
constexpr std::string_view auth_failed = "认证失败：密码错误或数据被篡改";
constexpr std::string_view format_unsupported = "不支持或损坏的 Vault 格式";
constexpr std::string_view vault_key_damaged = "Vault Key 损坏";
constexpr std::string_view crypto_unavailable = "加密组件初始化失败";

// Bounds that cap what any header, also one read from a backup or a sync
// payload, can make the program compute: 256 MiB and 10 passes at most.
constexpr std::uint32_t min_memory_kib = 8192;
constexpr std::uint32_t max_memory_kib = 262144;
constexpr std::uint32_t min_iterations = 1;
constexpr std::uint32_t max_iterations = 10;
constexpr std::uint32_t max_lanes = 8;

thread_local std::uint64_t argon2id_run_count = 0;
thread_local const KdfParams* creation_override = nullptr;
thread_local bool sodium_failure_installed = false;

// The cipher library must be set up before its first call: it picks the
// implementations for this processor and checks its own random source. A
// set-up that failed stops every cipher call rather than going on without.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready && !sodium_failure_installed;
}

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_plain_uuid(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

bool is_grouped_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

thread_local bool watching_working_area = false;
thread_local detail::ReleasedWorkingAreas released_working_areas;

// The derivation's working area (64 MiB for a vault) is written in full
// before it is read: on pages of its own, asked for huge pages, it costs a
// few hundred page faults instead of sixteen thousand.
int map_working_area(std::uint8_t** memory, std::size_t size) {
  *memory = static_cast<std::uint8_t*>(base::map_pages(size));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// The area held blocks derived from the password. The library wipes it
// before handing it back (its switch for that is not exported, so it stays
// on); a test watches that it arrives here all zero.
void release_working_area(std::uint8_t* memory, std::size_t size) {
  if (watching_working_area) {
    ++released_working_areas.areas;
    if (std::any_of(memory, memory + size, [](std::uint8_t b) { return b != 0; })) ++released_working_areas.unwiped;
  }
  base::release_pages(memory, size);
}

}  // namespace

namespace detail {

void watch_working_area(bool on) {
  watching_working_area = on;
  released_working_areas = {};
}

ReleasedWorkingAreas released_working_area_counts() { return released_working_areas; }

bool argon2id(std::span<std::uint8_t> out, const Argon2idInput& in) {
  ++argon2id_run_count;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // With the default flags the library only reads the password and secret.
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = in.secret.empty() ? nullptr : const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = in.associated_data.empty() ? nullptr : const_cast<std::uint8_t*>(in.associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associated_data.size());
  ctx.t_cost = in.iterations;
  ctx.m_cost = in.memory_kib;
  ctx.lanes = in.lanes;
  // The lanes of a pass are independent: one thread each gives the same
  // output in about half the time of one thread for four lanes.
  ctx.threads = in.threads != 0 ? in.threads : std::min(in.lanes, base::usable_processors());
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = map_working_area;
  ctx.free_cbk = release_working_area;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int result = argon2_ctx(&ctx, Argon2_id);
  if (result == ARGON2_THREAD_FAIL && ctx.threads > 1) {
    ctx.threads = 1;
    result = argon2_ctx(&ctx, Argon2_id);
  }
  return result == ARGON2_OK;
}

std::uint64_t argon2id_runs() { return argon2id_run_count; }

}  // namespace detail

std::expected<base::SecretBytes, std::string> CryptoProvider::derive_key(std::string_view password,
                                                                         std::span<const std::uint8_t> salt,
                                                                         const KdfParams& params) {
  // Every check comes before any work, so a hostile header costs nothing.
  if (params.memory_kib < min_memory_kib || params.memory_kib > max_memory_kib) return fail(kdf_invalid);
  if (params.iterations < min_iterations || params.iterations > max_iterations) return fail(kdf_invalid);
  if (params.lanes == 0) return fail(kdf_invalid);
  if (password.size() > max_password_bytes) return fail(kdf_invalid);
  if (salt.size() != salt_size) return fail(kdf_invalid);
  if (params.lanes > max_lanes) return fail(kdf_invalid);

  base::SecretBytes key(key_size);
  detail::Argon2idInput in;
  in.password = as_bytes(password);
  in.salt = salt;
  in.memory_kib = params.memory_kib;
  in.iterations = params.iterations;
  in.lanes = params.lanes;
  if (!detail::argon2id(key.span(), in)) {
    key.clear();
    return fail(kdf_failed);
  }
  return key;
}

// libsodium's one-shot calls take the key by pointer and keep no copy of it;
// the subkey they derive from it lives on their stack and is wiped by them.
std::expected<EncryptedRecord, std::string> CryptoProvider::encrypt(std::span<const std::uint8_t> key,
                                                                    std::string_view id,
                                                                    std::span<const std::uint8_t> plaintext,
                                                                    std::span<const std::uint8_t> associated_data) {
  // A fresh nonce for every call: 24 random bytes make a repeat negligible,
  // with no counter to keep.
  std::array<std::uint8_t, nonce_size> nonce{};
  if (!base::fill_random(nonce)) return encrypt_with_nonce(key, id, {}, plaintext, associated_data);
  return encrypt_with_nonce(key, id, nonce, plaintext, associated_data);
}

std::expected<EncryptedRecord, std::string> CryptoProvider::encrypt_with_nonce(
    std::span<const std::uint8_t> key, std::string_view id, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated_data) {
  if (!sodium_ready()) return fail(crypto_unavailable);
  if (key.size() != key_size || nonce.size() != nonce_size) return fail(encrypt_failed);
  EncryptedRecord out;
  out.nonce.assign(nonce.begin(), nonce.end());
  out.ciphertext.resize(plaintext.size() + tag_size);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.ciphertext.data(), &written, plaintext.data(),
                                                      plaintext.size(), associated_data.data(),
                                                      associated_data.size(), nullptr, out.nonce.data(), key.data());
  if (rc != 0 || written != out.ciphertext.size()) return fail(encrypt_failed);
  out.id = std::string(id);
  return out;
}

std::expected<base::SecretBytes, std::string> CryptoProvider::decrypt(std::span<const std::uint8_t> key,
                                                                      const EncryptedRecord& record,
                                                                      std::span<const std::uint8_t> associated_data) {
  if (record.nonce.size() != nonce_size || record.ciphertext.size() < tag_size) return fail(record_malformed);
  if (!sodium_ready()) return fail(crypto_unavailable);
  // A key of another length cannot be the right key.
  if (key.size() != key_size) return fail(auth_failed);
  base::SecretBytes plaintext;
  if (auto opened = decrypt_into(key, record, associated_data, plaintext); !opened)
    return std::unexpected(std::move(opened.error()));
  return plaintext;
}

std::expected<void, std::string> CryptoProvider::decrypt_into(std::span<const std::uint8_t> key,
                                                              const EncryptedRecord& record,
                                                              std::span<const std::uint8_t> associated_data,
                                                              base::SecretBytes& plaintext) {
  const auto refuse = [&](std::string_view message) {
    base::wipe(plaintext.data(), plaintext.size());
    plaintext.resize(0);
    return fail(message);
  };
  if (record.nonce.size() != nonce_size || record.ciphertext.size() < tag_size) return refuse(record_malformed);
  if (!sodium_ready()) return refuse(crypto_unavailable);
  if (key.size() != key_size) return refuse(auth_failed);
  plaintext.resize(record.ciphertext.size() - tag_size);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, record.ciphertext.data(),
                                                      record.ciphertext.size(), associated_data.data(),
                                                      associated_data.size(), record.nonce.data(), key.data());
  if (rc != 0 || written != plaintext.size()) return refuse(auth_failed);
  return {};
}

Bytes wrap_aad(const VaultMeta& header) {
  std::string text;
  base::json::Writer w = base::json::Writer::compact(text);
  w.begin_array();
  w.string(key_wrap_label);
  w.string(header.vault_id);
  w.number(static_cast<std::uint64_t>(header.format_version));
  w.string(header.kdf_name);
  base::json::Codec<KdfParams>::write(w, header.kdf_params);
  base::json::Codec<Bytes>::write(w, header.salt);
  w.string(header.cipher_suite);
  w.end_array();
  return Bytes(text.begin(), text.end());
}

Bytes record_aad(std::string_view vault_id, std::string_view record_id) {
  Bytes out(record_label.size() + vault_id.size() + 1 + record_id.size());
  auto at = std::copy(record_label.begin(), record_label.end(), out.begin());
  at = std::copy(vault_id.begin(), vault_id.end(), at);
  *at++ = ':';
  std::copy(record_id.begin(), record_id.end(), at);
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (is_plain_uuid(text) || is_grouped_uuid(text)) return true;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_grouped_uuid(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text.starts_with(urn)) return is_grouped_uuid(text.substr(urn.size()));
  return false;
}

std::expected<base::SecretBytes, std::string> unlock_key(const VaultMeta& header, std::string_view password) {
  // The header is checked before Argon2id runs: a foreign or damaged header
  // must not cost a derivation.
  if (!is_uuid_text(header.vault_id)) return fail(format_unsupported);
  if (header.format_version != vault_format_version) return fail(format_unsupported);
  if (header.cipher_suite != vault_cipher_suite) return fail(format_unsupported);
  if (header.kdf_name != vault_kdf_name) return fail(format_unsupported);

  auto kek = CryptoProvider::derive_key(password, header.salt, header.kdf_params);
  if (!kek) return std::unexpected(std::move(kek.error()));
  auto vault_key = CryptoProvider::decrypt(kek->span(), header.wrapped_key, wrap_aad(header));
  if (!vault_key) return std::unexpected(std::move(vault_key.error()));
  if (vault_key->size() != key_size) return fail(vault_key_damaged);
  return vault_key;
}

std::expected<NewVaultKey, std::string> wrap_new_key(std::string_view password) {
  NewVaultKey out;
  out.vault_key = base::SecretBytes(key_size);
  if (!base::fill_random(out.vault_key.span())) return fail(encrypt_failed);

  VaultMeta& meta = out.meta;
  meta.vault_id = base::uuid_v4();
  meta.format_version = vault_format_version;
  meta.kdf_name = std::string(vault_kdf_name);
  meta.kdf_params = creation_kdf_params();
  meta.salt.resize(salt_size);
  if (!base::fill_random(meta.salt)) return fail(encrypt_failed);
  meta.cipher_suite = std::string(vault_cipher_suite);

  auto kek = CryptoProvider::derive_key(password, meta.salt, meta.kdf_params);
  if (!kek) return std::unexpected(std::move(kek.error()));
  // The associated data covers every field but the wrapped key, so it can be
  // built before the key is wrapped and stays valid afterwards.
  auto wrapped = CryptoProvider::encrypt(kek->span(), "key", out.vault_key.span(), wrap_aad(meta));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  meta.wrapped_key = std::move(*wrapped);
  return out;
}

KdfParams creation_kdf_params() { return creation_override ? *creation_override : default_creation_kdf_params; }

ScopedCreationKdfParams::ScopedCreationKdfParams(KdfParams params) : previous_(creation_override), params_(params) {
  creation_override = &params_;
}

ScopedCreationKdfParams::~ScopedCreationKdfParams() { creation_override = previous_; }

ScopedSodiumFailure::ScopedSodiumFailure() : previous_(sodium_failure_installed) { sodium_failure_installed = true; }

ScopedSodiumFailure::~ScopedSodiumFailure() { sodium_failure_installed = previous_; }

}  // namespace vault
