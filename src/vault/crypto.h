// The vault's cryptography: one password-based key derivation (Argon2id), one
// authenticated cipher (XChaCha20-Poly1305), the wrapping of the vault key
// under its header, and the associated data that binds every ciphertext to
// its place.
//
// Two keys exist. The vault key (32 random bytes made when a vault is
// created) encrypts every stored record. The key-encryption key (Argon2id of
// the password under the header's salt and cost) encrypts nothing but the
// vault key; that ciphertext is the header's `wrappedKey`. The associated
// data of the wrapped key is `wrap_aad(header)`; of a stored record,
// `record_aad(vaultId, recordId)`; of a sealed local record, its name.
//
// Keys and plaintexts come back in wiping buffers (base/secret.h). Nothing is
// cached between calls; every function is reentrant and may run on several
// threads at once. Argon2id runs one thread per lane (as many as the
// processors allow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "vault/formats.h"

namespace vault {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t salt_size = 16;
inline constexpr std::size_t max_password_bytes = 4096;

// The names a usable header carries, compared byte for byte.
inline constexpr std::uint32_t vault_format_version = 1;
inline constexpr std::string_view vault_kdf_name = "Argon2id";
inline constexpr std::string_view vault_cipher_suite = "XChaCha20-Poly1305";

// The cost every new vault is created with: 64 MiB, 3 passes, 4 lanes.
inline constexpr KdfParams default_creation_kdf_params{65536, 3, 4};

// The three primitive operations; no state of its own.
struct CryptoProvider {
  // Argon2id (version 0x13, 32-byte output, no secret, no associated data) of
  // the password bytes under the salt. Fails with "KDF 参数或密码格式无效"
  // before any work when memoryKib is outside 8192..262144, iterations
  // outside 1..10, lanes outside 1..8, the password longer than 4096 bytes or
  // the salt not 16 bytes; with "密码派生失败" when the computation fails.
  static std::expected<base::SecretBytes, std::string> derive_key(std::string_view password,
                                                                  std::span<const std::uint8_t> salt,
                                                                  const KdfParams& params);

  // Encrypts under a fresh random 24-byte nonce; the 16-byte tag ends the
  // ciphertext. `id` is copied into the result and authenticated only if the
  // caller puts it into the associated data. Fails with "加密组件初始化失败"
  // (the cipher library could not be set up) or "加密失败" (the random
  // source or the cipher failed, or the key is not 32 bytes).
  static std::expected<EncryptedRecord, std::string> encrypt(std::span<const std::uint8_t> key, std::string_view id,
                                                             std::span<const std::uint8_t> plaintext,
                                                             std::span<const std::uint8_t> associated_data);

  // `encrypt` under a nonce that the caller drew from the random source for
  // this one record, so that thousands of records can draw theirs in one
  // call. A nonce that is not 24 bytes (an empty one: the draw failed) fails
  // with "加密失败", like a failing random source in `encrypt`.
  static std::expected<EncryptedRecord, std::string> encrypt_with_nonce(std::span<const std::uint8_t> key,
                                                                        std::string_view id,
                                                                        std::span<const std::uint8_t> nonce,
                                                                        std::span<const std::uint8_t> plaintext,
                                                                        std::span<const std::uint8_t> associated_data);

  // Checks the tag over associated data and ciphertext, then decrypts. Fails
  // with "加密记录损坏" (nonce not 24 bytes or ciphertext under 16, checked
  // before any cryptographic work), "加密组件初始化失败" (the cipher library
  // could not be set up) or "认证失败：密码错误或数据被篡改" (wrong
  // key, wrong associated data, altered bytes: one text for all). The
  // record's id is not examined.
  static std::expected<base::SecretBytes, std::string> decrypt(std::span<const std::uint8_t> key,
                                                               const EncryptedRecord& record,
                                                               std::span<const std::uint8_t> associated_data);
  // `decrypt` into `plaintext`, which keeps its allocation (growing it only
  // when the record does not fit), so that a thread opening thousands of
  // records needs one buffer for them all. On failure `plaintext` is left
  // empty, its bytes wiped. Wiping the plaintext once read is the caller's.
  static std::expected<void, std::string> decrypt_into(std::span<const std::uint8_t> key,
                                                       const EncryptedRecord& record,
                                                       std::span<const std::uint8_t> associated_data,
                                                       base::SecretBytes& plaintext);
};

// The key-wrap associated data: the compact JSON array [label, vaultId,
// formatVersion, kdfName, {memoryKib, iterations, lanes}, salt as numbers,
// cipherSuite]. The wrapped key itself is not part of it. Never fails.
Bytes wrap_aad(const VaultMeta& header);

// The associated data of a stored record: the record label, the vault id as
// stored, ":" and the record id, with nothing in between.
Bytes record_aad(std::string_view vault_id, std::string_view record_id);

// True for a UUID in text form: 32 hex digits of either case, plain or
// grouped 8-4-4-4-12 with hyphens; the grouped form also inside braces or
// after "urn:uuid:".
bool is_uuid_text(std::string_view text);

// Unwraps the vault key of a header with the password. Fails with
// "不支持或损坏的 Vault 格式" (vaultId not a UUID, formatVersion not 1,
// cipherSuite or kdfName not the fixed name; checked before any derivation),
// with the messages of derive_key and decrypt unchanged, or with
// "Vault Key 损坏" when the unwrapped key is not 32 bytes.
std::expected<base::SecretBytes, std::string> unlock_key(const VaultMeta& header, std::string_view password);

// A new vault's header and its vault key, as vault creation makes them: a
// random 32-byte key, a random 16-byte salt, a new lower-case version-4
// vaultId, the fixed names, `creation_kdf_params()`, and the key wrapped under
// Argon2id of the password. Fails with "加密失败" when the random source
// fails, or with the messages of derive_key and encrypt.
struct NewVaultKey {
  VaultMeta meta;
  base::SecretBytes vault_key;
};
std::expected<NewVaultKey, std::string> wrap_new_key(std::string_view password);

// The cost `wrap_new_key` writes: `default_creation_kdf_params`, unless a
// test has installed a cheaper one on this thread.
KdfParams creation_kdf_params();

// Installs a creation cost on this thread while it lives (tests only: real
// vaults are always created with the default cost).
class ScopedCreationKdfParams {
 public:
  explicit ScopedCreationKdfParams(KdfParams params);
  ~ScopedCreationKdfParams();
  ScopedCreationKdfParams(const ScopedCreationKdfParams&) = delete;
  ScopedCreationKdfParams& operator=(const ScopedCreationKdfParams&) = delete;

 private:
  const KdfParams* previous_;
  KdfParams params_;
};

// Makes the cipher library count as not set up on this thread while it
// lives (tests only: its set-up cannot be made to fail from outside).
class ScopedSodiumFailure {
 public:
  ScopedSodiumFailure();
  ~ScopedSodiumFailure();
  ScopedSodiumFailure(const ScopedSodiumFailure&) = delete;
  ScopedSodiumFailure& operator=(const ScopedSodiumFailure&) = delete;

 private:
  bool previous_;
};

}  // namespace vault
