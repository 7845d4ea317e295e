#include "vault/record_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"

namespace vault {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The settings of a connection that writes; they hold for that connection
// only and write nothing to the file.
constexpr std::string_view write_settings =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA secure_delete=ON;";

// One execution of the whole batch, when a vault is created or restored:
// the settings, then the tables and the migration row, created once.
constexpr const char* schema_batch =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS vault_meta (vault_id TEXT PRIMARY KEY, format_version INTEGER NOT NULL, "
    "kdf_name TEXT NOT NULL, kdf_params_json TEXT NOT NULL, salt BLOB NOT NULL, cipher_suite TEXT NOT NULL, "
    "wrap_nonce BLOB NOT NULL, wrapped_vault_key BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS encrypted_records (id TEXT PRIMARY KEY, nonce BLOB NOT NULL, ciphertext BLOB NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
    "INSERT OR IGNORE INTO schema_migrations VALUES (1, datetime('now'));";

static_assert(std::string_view(schema_batch).starts_with(write_settings));

// The page size of a database file made here: the largest SQLite has.
constexpr const char* new_file_page_size = "PRAGMA page_size=65536;";

constexpr int create_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(create_flags == 0x8046);
constexpr int write_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int read_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int busy_timeout_ms = 5000;

constexpr std::string_view msg_open = "无法打开本地数据库";
constexpr std::string_view msg_schema = "数据库初始化失败";
constexpr std::string_view msg_missing = "尚未创建 Vault";
constexpr std::string_view msg_exists = "本地 Vault 已存在";
constexpr std::string_view msg_meta_read = "数据库元数据读取失败";

// A prepared statement, finalized when released.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  int step() { return sqlite3_step(stmt_); }

  bool bind_text(int index, std::string_view text) {
    // A null pointer would bind NULL; an empty text stays an empty text.
    const char* p = text.data() != nullptr ? text.data() : "";
    return sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
  }
  // An empty byte string is a zero-length blob, never NULL: the columns are
  // NOT NULL and an empty value must read back as empty bytes.
  bool bind_blob(int index, const Bytes& bytes) {
    if (bytes.empty()) return sqlite3_bind_zeroblob(stmt_, index, 0) == SQLITE_OK;
    return sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC) == SQLITE_OK;
  }
  bool bind_int(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }

  // Column readers: false when the value has another storage class.
  bool text(int column, std::string& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return false;
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n < 0) return false;
    out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    return true;
  }
  bool blob(int column, Bytes& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return false;
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    if (n < 0 || (n > 0 && p == nullptr)) return false;
    // A zero-length blob comes back as a null pointer.
    out.assign(p, p + n);
    return true;
  }
  // Views of the column's bytes, valid until the statement moves on.
  bool text(int column, std::string_view& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return false;
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n < 0) return false;
    out = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    return true;
  }
  bool blob(int column, std::span<const std::uint8_t>& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return false;
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    if (n < 0 || (n > 0 && p == nullptr)) return false;
    // A zero-length blob comes back as a null pointer.
    out = n == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
    return true;
  }
  bool integer(int column, std::int64_t& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
    out = sqlite3_column_int64(stmt_, column);
    return true;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

void sort_by_id(std::vector<EncryptedRecord>& records) {
  auto by_id = [](const EncryptedRecord& a, const EncryptedRecord& b) { return a.id < b.id; };
  if (!std::is_sorted(records.begin(), records.end(), by_id)) std::sort(records.begin(), records.end(), by_id);
}

namespace {

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::int64_t pragma_number(sqlite3* db, const char* sql) {
  Statement pragma(db, sql);
  std::int64_t n = 0;
  if (!pragma.prepared() || pragma.step() != SQLITE_ROW || !pragma.integer(0, n)) return 0;
  return n;
}

std::int64_t file_bytes(sqlite3* db) {
  return pragma_number(db, "PRAGMA page_count") * pragma_number(db, "PRAGMA page_size");
}

// A write's page cache, holding the whole file and the whole rewrite. A
// smaller one spills pages to the file in the middle of a write transaction,
// and every spill syncs the journal first: a 22 MB save synced the disk 26
// times. Room for `bytes` (every page of the file as it is, which the
// deletes rewrite with secure delete, and the new rows) with the b-tree's
// slack, and never less than the default.
void size_cache_for(sqlite3* db, std::int64_t bytes) {
  const std::int64_t kib = std::max<std::int64_t>(2000, bytes / 1024 * 5 / 4 + 1024);
  const std::string pragma = "PRAGMA cache_size=-" + std::to_string(kib);
  exec(db, pragma.c_str());  // a cache left at its default only costs time
}

std::int64_t row_bytes(const EncryptedRecord& r) {
  return static_cast<std::int64_t>(r.id.size() + r.nonce.size() + r.ciphertext.size()) + 16;
}

// Opens a connection with `flags`, waiting for other connections' locks as
// long as a statement may.
std::expected<sqlite3*, std::string> connect(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return fail(msg_open);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(native.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);  // a failed open may still have made a handle
    return fail(msg_open);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return db;
}

// Makes an empty file at `path` with mode 0600 (SQLite would make it with
// the process's default mode); `exclusive` refuses anything already there.
std::expected<void, std::string> make_file(const std::filesystem::path& path, bool exclusive) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return fail(msg_open);
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : 0);
  int fd = ::open(native.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return exclusive ? fail(msg_exists) : std::expected<void, std::string>{};
    return fail(msg_open);
  }
  ::close(fd);
  return {};
}

// Which of the two tables the vault reads and writes the file has.
struct Tables {
  bool meta = false;
  bool records = false;
};

std::optional<Tables> tables_of(sqlite3* db) {
  Statement list(db,
                 "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name IN ('vault_meta', "
                 "'encrypted_records')");
  if (!list.prepared()) return std::nullopt;
  Tables out;
  while (true) {
    int rc = list.step();
    if (rc == SQLITE_DONE) return out;
    std::string name;
    if (rc != SQLITE_ROW || !list.text(0, name)) return std::nullopt;
    (name == "vault_meta" ? out.meta : out.records) = true;
  }
}

}  // namespace

std::expected<SqliteRecordStore, std::string> SqliteRecordStore::open(const std::filesystem::path& path) {
  if (auto made = make_file(path, false); !made) return std::unexpected(std::move(made.error()));
  auto db = connect(path, create_flags);
  if (!db) return std::unexpected(std::move(db.error()));
  SqliteRecordStore store(*db);
  // Set before the first table exists, the only time it takes effect (a
  // file that already holds tables keeps its pages, and nothing is
  // written). Every save rewrites the whole file; in large pages that is
  // a few hundred reads and writes of the disk instead of thousands, which
  // is most of the time a save of a few thousand records spends outside the
  // disk's own syncs.
  if (!exec(*db, new_file_page_size)) return fail(msg_schema);
  if (!exec(*db, schema_batch)) return fail(msg_schema);
  return store;
}

std::expected<SqliteRecordStore, std::string> SqliteRecordStore::create(const std::filesystem::path& path) {
  if (auto made = make_file(path, true); !made) return std::unexpected(std::move(made.error()));
  return open(path);
}

std::expected<SqliteRecordStore, std::string> SqliteRecordStore::open_existing(const std::filesystem::path& path,
                                                                               Access access) {
  // SQLite would take a missing file for an empty database; this is the one
  // answer for a vault that is not there, and nothing gets made for it.
  struct stat st {};
  if (path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return fail(msg_missing);
  auto db = connect(path, access == Access::read ? read_flags : write_flags);
  if (!db) return std::unexpected(std::move(db.error()));
  SqliteRecordStore store(*db);
  if (access == Access::write) {
    if (!exec(*db, write_settings.data())) return fail(msg_schema);
    auto tables = tables_of(*db);
    if (!tables || !tables->meta || !tables->records) return fail(msg_schema);
  }
  return store;
}

std::expected<std::optional<StoredVault>, std::string> SqliteRecordStore::read_file(
    const std::filesystem::path& path) {
  std::vector<EncryptedRecord> records;
  ReadVisitor keep{[&records](const VaultMeta&) { records.clear(); },
                   [&records](const RecordView& r) { records.push_back(r.copy()); }};
  auto meta = read_file(path, keep);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!*meta) return std::nullopt;
  sort_by_id(records);
  return StoredVault{std::move(**meta), std::move(records)};
}

std::expected<std::optional<VaultMeta>, std::string> SqliteRecordStore::read_file(const std::filesystem::path& path,
                                                                                 const ReadVisitor& visit) {
  auto store = open_existing(path, Access::read);
  if (!store) return std::unexpected(std::move(store.error()));
  auto meta = store->read(visit);
  if (meta || !store->rollback_owed_) return meta;
  // The rollback is the crashed writer's, owed before anyone may read.
  auto recovering = open_existing(path, Access::write);
  if (!recovering) return std::unexpected(std::move(recovering.error()));
  return recovering->read(visit);
}

SqliteRecordStore::SqliteRecordStore(SqliteRecordStore&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteRecordStore& SqliteRecordStore::operator=(SqliteRecordStore&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteRecordStore::~SqliteRecordStore() { sqlite3_close(db_); }

std::expected<std::optional<StoredVault>, std::string> SqliteRecordStore::read() {
  std::vector<EncryptedRecord> records;
  ReadVisitor keep{{}, [&records](const RecordView& r) { records.push_back(r.copy()); }};
  auto meta = read(keep);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!*meta) return std::nullopt;
  sort_by_id(records);
  return StoredVault{std::move(**meta), std::move(records)};
}

std::expected<std::optional<VaultMeta>, std::string> SqliteRecordStore::read(const ReadVisitor& visit) {
  rollback_owed_ = false;
  if (!exec(db_, "BEGIN DEFERRED")) return fail(msg_meta_read);
  auto out = read_in_transaction(visit);
  if (!out) rollback_owed_ = sqlite3_extended_errcode(db_) == SQLITE_READONLY_ROLLBACK;
  // Nothing was written; ending the transaction only lets go of the lock.
  if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
  return out;
}

std::expected<std::optional<VaultMeta>, std::string> SqliteRecordStore::read_in_transaction(
    const ReadVisitor& visit) {
  // A table the file lacks reads as empty, as it would have read had the
  // schema been brought up: nothing is created here.
  auto tables = tables_of(db_);
  if (!tables) return fail(msg_meta_read);
  if (!tables->meta) return std::nullopt;

  {
    Statement count(db_, "SELECT COUNT(*) FROM vault_meta");
    std::int64_t rows = 0;
    if (!count.prepared() || count.step() != SQLITE_ROW || !count.integer(0, rows)) return fail(msg_meta_read);
    if (rows == 0) return std::nullopt;
    if (rows != 1) return fail("数据库包含重复库头");
  }

  VaultMeta meta;
  {
    Statement header(db_, "SELECT * FROM vault_meta");
    if (!header.prepared() || header.step() != SQLITE_ROW || sqlite3_column_count(header.get()) < 8)
      return fail("数据库元数据损坏");
    std::int64_t version = 0;
    std::string kdf_json;
    bool ok = header.text(0, meta.vault_id) && header.integer(1, version) && header.text(2, meta.kdf_name) &&
              header.text(3, kdf_json) && header.blob(4, meta.salt) && header.text(5, meta.cipher_suite) &&
              header.blob(6, meta.wrapped_key.nonce) && header.blob(7, meta.wrapped_key.ciphertext);
    if (!ok || version < 0 || version > std::numeric_limits<std::uint32_t>::max()) return fail("数据库元数据损坏");
    meta.format_version = static_cast<std::uint32_t>(version);
    auto params = base::json::from_text<KdfParams>(kdf_json);
    if (!params) return fail("KDF 元数据损坏");
    meta.kdf_params = *params;
    // The wrapped key's own id is not stored.
    meta.wrapped_key.id = "key";
  }
  if (visit.header) visit.header(meta);

  if (!tables->records) return meta;
  // In file order: walking the id index instead would look every row up in
  // the table. The records are put in id order in memory. A walk in file
  // order meets each page once, so the default cache does: one sized to the
  // file would be megabytes of fresh pages, each faulted in and given back,
  // alive beside an unlock's key derivation.
  Statement rows(db_, "SELECT id, nonce, ciphertext FROM encrypted_records");
  if (!rows.prepared()) return fail("记录读取失败");
  while (true) {
    int rc = rows.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail("记录损坏");
    RecordView record;
    if (!rows.text(0, record.id) || !rows.blob(1, record.nonce) || !rows.blob(2, record.ciphertext))
      return fail("记录损坏");
    if (visit.record) visit.record(record);
  }
  return meta;
}

std::expected<void, std::string> SqliteRecordStore::write(const VaultMeta& meta,
                                                          const std::vector<EncryptedRecord>& records) {
  bool handed = false;
  return write(meta, [&]() -> std::expected<std::span<const EncryptedRecord>, std::string> {
    if (handed) return std::span<const EncryptedRecord>();
    handed = true;
    return std::span<const EncryptedRecord>(records);
  });
}

std::expected<void, std::string> SqliteRecordStore::write(const VaultMeta& meta, const RecordSource& next) {
  bool ended = false;
  std::optional<std::string> next_failed;
  auto take = [&]() -> std::span<const EncryptedRecord> {
    if (ended) return {};
    auto records = next();
    if (!records) next_failed = std::move(records.error());
    ended = !records || records->empty();
    return records ? *records : std::span<const EncryptedRecord>();
  };
  // Most saves change little: until the new rows are known, room for as
  // many bytes of them as the file holds now.
  const std::int64_t old_bytes = file_bytes(db_);
  std::int64_t planned = old_bytes;
  size_cache_for(db_, old_bytes + planned);
  auto written = [&]() -> std::expected<void, std::string> {
    if (!exec(db_, "BEGIN DEFERRED")) return fail("无法启动存储事务");
    if (!exec(db_, "DELETE FROM encrypted_records") || !exec(db_, "DELETE FROM vault_meta")) return fail("存储事务失败");
    std::string kdf_json = base::json::to_compact(meta.kdf_params);
    {
      Statement header(db_, "INSERT INTO vault_meta VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
      bool ok = header.prepared() && header.bind_text(1, meta.vault_id) &&
                header.bind_int(2, meta.format_version) && header.bind_text(3, meta.kdf_name) &&
                header.bind_text(4, kdf_json) && header.bind_blob(5, meta.salt) &&
                header.bind_text(6, meta.cipher_suite) && header.bind_blob(7, meta.wrapped_key.nonce) &&
                header.bind_blob(8, meta.wrapped_key.ciphertext) && header.step() == SQLITE_DONE;
      if (!ok) return fail("库头写入失败");
    }
    Statement insert(db_, "INSERT INTO encrypted_records VALUES (?1,?2,?3)");
    if (!insert.prepared()) return fail("记录事务失败");
    std::int64_t stored = 0;
    for (auto records = take(); !records.empty(); records = take()) {
      for (const EncryptedRecord& r : records) stored += row_bytes(r);
      // More new rows than planned for: room for twice as many.
      if (stored > planned) {
        planned = stored * 2;
        size_cache_for(db_, old_bytes + planned);
      }
      for (const EncryptedRecord& r : records) {
        sqlite3_reset(insert.get());
        bool ok = insert.bind_text(1, r.id) && insert.bind_blob(2, r.nonce) &&
                  insert.bind_blob(3, r.ciphertext) && insert.step() == SQLITE_DONE;
        if (!ok) return fail("记录写入失败");
      }
    }
    if (next_failed) return std::unexpected(*next_failed);
    if (!exec(db_, "COMMIT")) return fail("存储提交失败");
    return {};
  }();
  // Whole or not at all: a failed step, or a failed commit that left the
  // transaction open, is rolled back; a failing rollback changes nothing more.
  if (!written && !sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
  // The records' own failure comes first, as if they had been made before
  // the transaction began.
  while (!take().empty()) {
  }
  if (next_failed) return std::unexpected(std::move(*next_failed));
  return written;
}

bool SqliteRecordStore::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A connection that may write, so that a crashed writer's journal is
  // rolled back before the pages are read: the copy is the database as last
  // committed.
  auto source = connect(from, write_flags);
  if (!source) return false;
  SqliteRecordStore reading(*source);
  if (!make_file(to, true)) return false;
  std::filesystem::path journal = to;
  journal += "-journal";
  auto discard = [&] {
    ::unlink(journal.c_str());
    ::unlink(to.c_str());
    return false;
  };
  bool copied = false;
  {
    auto target = connect(to, write_flags);
    if (!target) return discard();
    SqliteRecordStore writing(*target);
    // Synchronous FULL: the copy's commit reaches the disk before it returns.
    if (!exec(*target, write_settings.data())) return discard();
    sqlite3_backup* backup = sqlite3_backup_init(*target, "main", *source, "main");
    if (backup == nullptr) return discard();
    int rc = SQLITE_OK;
    // Another process's lock may make a step wait; give it the time a
    // statement would get.
    for (int waited_ms = 0; waited_ms <= busy_timeout_ms; waited_ms += 10) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(10);
    }
    copied = sqlite3_backup_finish(backup) == SQLITE_OK && rc == SQLITE_DONE;
  }
  // The new name in the directory must outlast a power cut as well.
  if (!copied || !base::sync_directory(to.parent_path())) return discard();
  return true;
}

}  // namespace vault
