// The vault's only persistent storage: one SQLite database file holding the
// header (`VaultMeta`) in the single row of `vault_meta` and every
// `EncryptedRecord` in a row of `encrypted_records`.
//
// The store handles encrypted bytes only; keys, plaintext and every integrity
// check live above it. It knows two operations on a whole vault: read
// everything, and replace everything in one transaction. A store is opened
// for one operation of the vault service and closes its connection when it
// is released; nothing is cached between operations.
//
// A store is used by one thread only (its connection is opened without
// SQLite's own mutex); the vault service's mutex keeps two stores of the
// process apart. Another process holding a lock makes a statement wait up to
// five seconds before it fails.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vault/formats.h"

struct sqlite3;

namespace vault {

// What a store holds when it holds a vault: the header and every record,
// sorted by record id (bytes compared).
struct StoredVault {
  VaultMeta meta;
  std::vector<EncryptedRecord> records;
  bool operator==(const StoredVault&) const = default;
};

// The storage interface of the vault. It has one implementation, called
// directly; this only names what the vault service relies on.
template <class S>
concept RecordStore = requires(S& store, const VaultMeta& meta, const std::vector<EncryptedRecord>& records) {
  { store.read() } -> std::same_as<std::expected<std::optional<StoredVault>, std::string>>;
  { store.write(meta, records) } -> std::same_as<std::expected<void, std::string>>;
};

class SqliteRecordStore {
 public:
  // Opens (creating it when absent) the database file at `path` and brings
  // up its schema. Fails with "无法打开本地数据库" (a path holding a NUL byte,
  // a missing directory, a file that cannot be opened) or "数据库初始化失败".
  static std::expected<SqliteRecordStore, std::string> open(const std::filesystem::path& path);

  SqliteRecordStore(SqliteRecordStore&& other) noexcept;
  SqliteRecordStore& operator=(SqliteRecordStore&& other) noexcept;
  SqliteRecordStore(const SqliteRecordStore&) = delete;
  SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;
  ~SqliteRecordStore();

  // None when the database holds no header; otherwise the header and all
  // records in ascending id order. Fails with "数据库元数据读取失败",
  // "数据库包含重复库头", "数据库元数据损坏", "KDF 元数据损坏",
  // "记录读取失败" or "记录损坏"; changes nothing.
  std::expected<std::optional<StoredVault>, std::string> read();

  // Replaces the stored vault by `meta` and `records` in one transaction.
  // Fails with "无法启动存储事务", "存储事务失败", "库头写入失败",
  // "记录事务失败", "记录写入失败" (a repeated id included) or
  // "存储提交失败"; after a failure the stored vault is the one from before.
  std::expected<void, std::string> write(const VaultMeta& meta, const std::vector<EncryptedRecord>& records);

 private:
  explicit SqliteRecordStore(sqlite3* db) : db_(db) {}
  std::expected<void, std::string> write_in_transaction(const VaultMeta& meta,
                                                        const std::vector<EncryptedRecord>& records);

  sqlite3* db_ = nullptr;
};

static_assert(RecordStore<SqliteRecordStore>);

}  // namespace vault
