// Subcommands for the vault's cryptography, formats and record store.
//
// This harness is for tests only: it prints keys in hex so that an outside
// script can compare them, which the program itself never does.
#include <filesystem>

#include "harness.h"
#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/formats.h"
#include "vault/record_store.h"

namespace {

// Test commands that run the vault's cryptography and record store on JSON text and give the
// result back as text. A handler that takes input first turns it into a typed value through
// input(), using the schemas in base::json, then calls the vault code and returns its JSON, hex or
// raw text. The first failing step ends the handler and its message is passed on as the error.
// Handlers share no data with one another, so a script carries results between them, such as the
// meta from new_vault to unlock_key. The command objects at the end tie names to handlers.
struct DeriveInput {
  std::string password;
  vault::Bytes salt;
  vault::KdfParams kdf_params;
};

struct EncryptInput {
  vault::Bytes key;
  std::string id;
  std::string plaintext;
  std::string aad;
};

// The record field has the type that encrypt prints, so a script can place that output here
// unchanged, next to the key and aad it used.
struct DecryptInput {
  vault::Bytes key;
  vault::EncryptedRecord record;
  std::string aad;
};

struct PasswordInput {
  std::string password;
};

struct UnlockInput {
  vault::VaultMeta meta;
  std::string password;
};

struct RecordAadInput {
  std::string vault_id;
  std::string record_id;
};

// The key is held as text because new_vault has already turned it into hex before this struct is
// written out as JSON.
struct NewVault {
  vault::VaultMeta meta;
  std::string vault_key;
};

}  // namespace

namespace base::json {
// These specializations have to be in base::json, which is why the unnamed namespace closes and
// opens again around them. They must also come before the handlers, since input<T> and to_compact
// use them there. The JSON names are spelled out apart from the C++ members: "kdfParams" fills
// kdf_params.
template <>
struct Schema<DeriveInput> {
  static constexpr std::string_view name = "DeriveInput";
  static constexpr auto fields = std::tuple{field("password", &DeriveInput::password, Presence::required),
                                            field("salt", &DeriveInput::salt, Presence::required),
                                            field("kdfParams", &DeriveInput::kdf_params, Presence::required)};
};
template <>
struct Schema<EncryptInput> {
  static constexpr std::string_view name = "EncryptInput";
  static constexpr auto fields = std::tuple{field("key", &EncryptInput::key, Presence::required),
                                            field("id", &EncryptInput::id, Presence::required),
                                            field("plaintext", &EncryptInput::plaintext, Presence::required),
                                            field("aad", &EncryptInput::aad, Presence::required)};
};
template <>
struct Schema<DecryptInput> {
  static constexpr std::string_view name = "DecryptInput";
  static constexpr auto fields = std::tuple{field("key", &DecryptInput::key, Presence::required),
                                            field("record", &DecryptInput::record, Presence::required),
                                            field("aad", &DecryptInput::aad, Presence::required)};
};
template <>
struct Schema<PasswordInput> {
  static constexpr std::string_view name = "PasswordInput";
  static constexpr auto fields = std::tuple{field("password", &PasswordInput::password, Presence::required)};
};
template <>
struct Schema<UnlockInput> {
  static constexpr std::string_view name = "UnlockInput";
  static constexpr auto fields = std::tuple{field("meta", &UnlockInput::meta, Presence::required),
                                            field("password", &UnlockInput::password, Presence::required)};
};
template <>
struct Schema<RecordAadInput> {
  static constexpr std::string_view name = "RecordAadInput";
  static constexpr auto fields = std::tuple{field("vaultId", &RecordAadInput::vault_id, Presence::required),
                                            field("recordId", &RecordAadInput::record_id, Presence::required)};
};
// Serves both directions: store_write parses this shape and store_read prints it, so what one
// prints can be given to the other.
template <>
struct Schema<vault::StoredVault> {
  static constexpr std::string_view name = "StoredVault";
  static constexpr auto fields = std::tuple{field("meta", &vault::StoredVault::meta, Presence::required),
                                            field("records", &vault::StoredVault::records, Presence::required)};
};
template <>
struct Schema<NewVault> {
  static constexpr std::string_view name = "NewVault";
  static constexpr auto fields = std::tuple{field("meta", &NewVault::meta, Presence::required),
                                            field("vaultKey", &NewVault::vault_key, Presence::required)};
};
}  // namespace base::json

namespace {

// Built during static initialization; the handlers below don't refer to these objects. Some
// handlers have a local variable of the same name, such as record in encrypt, which hides the
// reader inside that function.
const dev::RecordReader<vault::KdfParams> kdf_params("KdfParams");
const dev::RecordReader<vault::EncryptedRecord> encrypted_record("EncryptedRecord");
const dev::RecordReader<vault::VaultMeta> vault_meta("VaultMeta");
const dev::RecordReader<vault::Manifest> manifest("Manifest");
const dev::RecordReader<vault::Record> record("Record");

// Gives two lowercase digits per byte, high half first, with leading zeros kept, so the length is
// always twice the byte count. For example, 0xA7 gives index 10 and then 7, which is "a7", and
// 0x05 gives "05". An empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The writer appends to out, so out is declared first and outlives it. The result is a complete
// JSON value, which lets a script parse a bare string reply like any other.
std::string json_string(std::string_view text) {
  std::string out;
  base::json::Writer w = base::json::Writer::compact(out);
  w.string(text);
  return out;
}

// T can't be deduced from the text, so callers name it. A parse failure comes back as a message
// that handlers forward as it is.
template <class T>
std::expected<T, std::string> input(std::string_view text) {
  return base::json::from_text<T>(text);
}

dev::Result derive_key(const dev::Args&, std::string_view text) {
  auto in = input<DeriveInput>(text);
  if (!in) return std::unexpected(in.error());
  auto key = vault::CryptoProvider::derive_key(in->password, in->salt, in->kdf_params);
  if (!key) return std::unexpected(key.error());
  return json_string(hex(key->span()));
}

dev::Result encrypt(const dev::Args&, std::string_view text) {
  auto in = input<EncryptInput>(text);
  if (!in) return std::unexpected(in.error());
  auto record = vault::CryptoProvider::encrypt(in->key, in->id, vault::as_bytes(in->plaintext), vault::as_bytes(in->aad));
  if (!record) return std::unexpected(record.error());
  return base::json::to_compact(*record);
}

// The aad is taken from the input and not worked out from the record, so a script can pass a
// different one and see what decryption reports.
dev::Result decrypt(const dev::Args&, std::string_view text) {
  auto in = input<DecryptInput>(text);
  if (!in) return std::unexpected(in.error());
  auto plaintext = vault::CryptoProvider::decrypt(in->key, in->record, vault::as_bytes(in->aad));
  if (!plaintext) return std::unexpected(plaintext.error());
  return json_string(plaintext->view());
}

dev::Result wrap_aad(const dev::Args&, std::string_view text) {
  auto meta = input<vault::VaultMeta>(text);
  if (!meta) return std::unexpected(meta.error());
  vault::Bytes aad = vault::wrap_aad(*meta);
  // The bytes go out as they are, without the JSON quoting that record_aad applies, so a script
  // must compare the raw output.
  return std::string(aad.begin(), aad.end());
}

dev::Result record_aad(const dev::Args&, std::string_view text) {
  auto in = input<RecordAadInput>(text);
  if (!in) return std::unexpected(in.error());
  vault::Bytes aad = vault::record_aad(in->vault_id, in->record_id);
  return json_string(std::string(aad.begin(), aad.end()));
}

dev::Result record_hash(const dev::Args&, std::string_view text) {
  auto record = input<vault::EncryptedRecord>(text);
  if (!record) return std::unexpected(record.error());
  // The hash is already text when it arrives, so it is quoted without going through hex().
  return json_string(vault::record_hash(*record));
}

dev::Result new_vault(const dev::Args& args, std::string_view text) {
  auto in = input<PasswordInput>(text);
  if (!in) return std::unexpected(in.error());
  // Declared outside the loop so that the override is still in force when wrap_new_key runs; it
  // ends when the handler returns. Without --cheap it stays empty and the usual parameters apply.
  // Giving --cheap twice just replaces the override with an equal one.
  std::optional<vault::ScopedCreationKdfParams> cheap;
  for (const std::string& a : args) {
    if (a == "--cheap") cheap.emplace(vault::KdfParams{8192, 1, 1});
    else return std::unexpected("unknown option " + a);
  }
  auto made = vault::wrap_new_key(in->password);
  if (!made) return std::unexpected(made.error());
  return base::json::to_compact(NewVault{made->meta, hex(made->vault_key.span())});
}

// Takes the meta that new_vault printed and prints the key in the same hex form, so the two
// outputs can be compared as text.
dev::Result unlock_key(const dev::Args&, std::string_view text) {
  auto in = input<UnlockInput>(text);
  if (!in) return std::unexpected(in.error());
  auto key = vault::unlock_key(in->meta, in->password);
  if (!key) return std::unexpected(key.error());
  return json_string(hex(key->span()));
}

// Shared by both store commands. Exactly one argument is accepted, so an extra option is refused
// too, and this happens before any database is opened.
std::expected<std::filesystem::path, std::string> store_path(const dev::Args& args) {
  if (args.size() != 1) return std::unexpected(std::string("expected one argument: the database path"));
  return std::filesystem::path(args[0]);
}

dev::Result store_write(const dev::Args& args, std::string_view text) {
  auto path = store_path(args);
  if (!path) return std::unexpected(path.error());
  // Parsed before the store is opened, so malformed input ends the command without touching the
  // database.
  auto in = input<vault::StoredVault>(text);
  if (!in) return std::unexpected(in.error());
  auto store = vault::SqliteRecordStore::open(*path);
  if (!store) return std::unexpected(store.error());
  auto written = store->write(in->meta, in->records);
  if (!written) return std::unexpected(written.error());
  // Success has no value to report, so the reply is JSON null, while a failure takes the error
  // path.
  return std::string("null");
}

dev::Result store_read(const dev::Args& args, std::string_view) {
  auto path = store_path(args);
  if (!path) return std::unexpected(path.error());
  auto store = vault::SqliteRecordStore::open(*path);
  if (!store) return std::unexpected(store.error());
  auto stored = store->read();
  // Two layers are unwrapped here. The outer one says whether reading worked; the inner one says
  // whether a vault was found. A store that reads well but holds no vault therefore prints null
  // and is not an error, and the double dereference below is reached only when both are present.
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::string("null");
  return base::json::to_compact(**stored);
}

// The command objects are built at static initialization from a name, a usage text and a handler.
// The _cmd suffix is needed because a variable can't share a name with a function in the same
// namespace. When a handler's input or output changes, its usage text here must be changed by
// hand.
const dev::Command derive_key_cmd("derive-key", "derive-key  (stdin: {password, salt, kdfParams}; prints the key in hex)",
                                  derive_key);
const dev::Command encrypt_cmd("encrypt", "encrypt  (stdin: {key, id, plaintext, aad}; prints an EncryptedRecord)",
                               encrypt);
const dev::Command decrypt_cmd("decrypt", "decrypt  (stdin: {key, record, aad}; prints the plaintext)", decrypt);
const dev::Command wrap_aad_cmd("wrap-aad", "wrap-aad  (stdin: VaultMeta; prints the key-wrap associated data)",
                                wrap_aad);
const dev::Command record_aad_cmd("record-aad", "record-aad  (stdin: {vaultId, recordId})", record_aad);
const dev::Command record_hash_cmd("record-hash", "record-hash  (stdin: EncryptedRecord)", record_hash);
const dev::Command new_vault_cmd("new-vault",
                                 "new-vault [--cheap]  (stdin: {password}; prints {meta, vaultKey in hex})", new_vault);
const dev::Command unlock_key_cmd("unlock-key", "unlock-key  (stdin: {meta, password}; prints the vault key in hex)",
                                  unlock_key);
const dev::Command store_write_cmd("store-write", "store-write <db path>  (stdin: {meta, records})", store_write);
const dev::Command store_read_cmd("store-read", "store-read <db path>  (no input)", store_read);

}  // namespace
