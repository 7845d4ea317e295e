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
// Only creating and restoring a vault make the file or its schema. Every
// other operation opens the existing file: those that only read (unlocking,
// loading, backing up) read-only, so that a vault on read-only storage still
// opens and a read never writes to the file; those that write check the
// schema rather than write it.
//
// A store is used by one thread only (its connection is opened without
// SQLite's own mutex); the vault service's mutex keeps two stores of the
// process apart. Another process holding a lock makes a statement wait up to
// five seconds before it fails.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// One stored record as a read meets it: its bytes are the database's and
// last only until the reader moves on.
struct RecordView {
  std::string_view id;
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> ciphertext;
  // The record, kept.
  EncryptedRecord copy() const {
    return {std::string(id), Bytes(nonce.begin(), nonce.end()), Bytes(ciphertext.begin(), ciphertext.end())};
  }
};

// What a read hands over as it goes, for a caller that need not keep every
// record, or that can start on the header while the records are read. Both
// may be empty.
struct ReadVisitor {
  // Once the header has been read, before any record (again should the read
  // start over).
  std::function<void(const VaultMeta&)> header;
  // Every record, in the order they lie in the file: the order they were
  // written in (by `VaultService` always ascending id order).
  std::function<void(const RecordView&)> record;
};

// Puts records read in file order into ascending id order (bytes compared),
// as every read hands them over; cheap when they already are.
void sort_by_id(std::vector<EncryptedRecord>& records);

// The storage interface of the vault. It has one implementation, called
// directly; this only names what the vault service relies on.
template <class S>
concept RecordStore = requires(S& store, const VaultMeta& meta, const std::vector<EncryptedRecord>& records) {
  { store.read() } -> std::same_as<std::expected<std::optional<StoredVault>, std::string>>;
  { store.write(meta, records) } -> std::same_as<std::expected<void, std::string>>;
};

class SqliteRecordStore {
 public:
  // What a connection to an existing database may do.
  enum class Access {
    read,   // read-only: nothing in the file or beside it is written
    write,  // read-write, every commit synced to the disk
  };

  // Opens the database file at `path`, making it (mode 0600) when absent,
  // and brings its schema up: the three tables and the migration row. For
  // restoring a vault, and for tests that need a bare store. Fails with
  // "无法打开本地数据库" (a path holding a NUL byte, a missing directory, a
  // file that cannot be opened or made) or "数据库初始化失败".
  static std::expected<SqliteRecordStore, std::string> open(const std::filesystem::path& path);

  // As `open`, for a file that must not exist yet: "本地 Vault 已存在" when
  // anything stands at `path`. For creating a vault.
  static std::expected<SqliteRecordStore, std::string> create(const std::filesystem::path& path);

  // Opens the existing database at `path` without creating or changing
  // anything: "尚未创建 Vault" when nothing stands there, "无法打开本地数据库"
  // when it cannot be opened. A connection for writing also checks that the
  // two tables it writes are there ("数据库初始化失败" otherwise); one for
  // reading takes a missing table as an empty one, as if the schema had
  // been brought up.
  static std::expected<SqliteRecordStore, std::string> open_existing(const std::filesystem::path& path,
                                                                     Access access);

  // Reads the existing database at `path` through a read-only connection,
  // as `read` does. Only when the file holds the journal of a writer that
  // died mid-transaction (which a read-only connection may not roll back)
  // is it opened for writing, so that SQLite puts the last committed state
  // back before the read. Fails with the messages of `open_existing` and
  // `read`.
  static std::expected<std::optional<StoredVault>, std::string> read_file(const std::filesystem::path& path);
  // `read_file` handing each record to `visit` instead of keeping it: the
  // header, or none when the database holds no header.
  static std::expected<std::optional<VaultMeta>, std::string> read_file(const std::filesystem::path& path,
                                                                        const ReadVisitor& visit);

  SqliteRecordStore(SqliteRecordStore&& other) noexcept;
  SqliteRecordStore& operator=(SqliteRecordStore&& other) noexcept;
  SqliteRecordStore(const SqliteRecordStore&) = delete;
  SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;
  ~SqliteRecordStore();

  // None when the database holds no header; otherwise the header and all
  // records in ascending id order, read in one transaction, so that a
  // commit of another connection lands wholly before or wholly after it.
  // Fails with "数据库元数据读取失败", "数据库包含重复库头",
  // "数据库元数据损坏", "KDF 元数据损坏", "记录读取失败" or "记录损坏";
  // changes nothing.
  std::expected<std::optional<StoredVault>, std::string> read();
  // `read`, handing each record to `visit` instead of keeping it.
  std::expected<std::optional<VaultMeta>, std::string> read(const ReadVisitor& visit);

  // Replaces the stored vault by `meta` and `records` in one transaction.
  // Fails with "无法启动存储事务", "存储事务失败", "库头写入失败",
  // "记录事务失败", "记录写入失败" (a repeated id included) or
  // "存储提交失败"; after a failure the stored vault is the one from before.
  std::expected<void, std::string> write(const VaultMeta& meta, const std::vector<EncryptedRecord>& records);

  // The next records of a write, waited for, or why there are none: each
  // call hands over the records that follow the ones before, and an empty
  // span ends the list. What it hands over must outlive the write.
  using RecordSource = std::function<std::expected<std::span<const EncryptedRecord>, std::string>()>;
  // `write` with records that are made while the old ones are deleted, and
  // stored as they come: `next` is called inside the transaction once the
  // old rows are gone and the header is in, until it ends the list. Its
  // failure rolls the transaction back and is answered before any of the
  // store's own (after a failed step it is still called until it ends or
  // fails), as if the records had been made before the transaction began.
  std::expected<void, std::string> write(const VaultMeta& meta, const RecordSource& next);

  // Copies the database at `from`, as last committed, into a new file at
  // `to` (mode 0600, never over anything that exists) through SQLite's
  // online backup rather than a raw read of the file, synced to the disk
  // with its directory. False on failure, leaving no partial copy behind.
  static bool copy(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  explicit SqliteRecordStore(sqlite3* db) : db_(db) {}
  std::expected<std::optional<VaultMeta>, std::string> read_in_transaction(const ReadVisitor& visit);

  sqlite3* db_ = nullptr;
  // Set by a read that failed because a crashed writer's journal must be
  // rolled back first, which this read-only connection may not do.
  bool rollback_owed_ = false;
};

static_assert(RecordStore<SqliteRecordStore>);

}  // namespace vault
