#include "vault/record_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace vault {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// One execution of the whole batch. The three settings hold for this
// connection only; the tables and the migration row are created once.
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

constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(open_flags == 0x8046);
constexpr int busy_timeout_ms = 5000;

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
  bool integer(int column, std::int64_t& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
    out = sqlite3_column_int64(stmt_, column);
    return true;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

std::expected<SqliteRecordStore, std::string> SqliteRecordStore::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return fail("无法打开本地数据库");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(native.c_str(), &db, open_flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);  // a failed open may still have made a handle
    return fail("无法打开本地数据库");
  }
  SqliteRecordStore store(db);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  if (!exec(db, schema_batch)) return fail("数据库初始化失败");
  return store;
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
  {
    Statement count(db_, "SELECT COUNT(*) FROM vault_meta");
    std::int64_t rows = 0;
    if (!count.prepared() || count.step() != SQLITE_ROW || !count.integer(0, rows)) return fail("数据库元数据读取失败");
    if (rows == 0) return std::nullopt;
    if (rows != 1) return fail("数据库包含重复库头");
  }

  StoredVault out;
  {
    Statement header(db_, "SELECT * FROM vault_meta");
    if (!header.prepared() || header.step() != SQLITE_ROW || sqlite3_column_count(header.get()) < 8)
      return fail("数据库元数据损坏");
    VaultMeta& meta = out.meta;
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

  Statement rows(db_, "SELECT id, nonce, ciphertext FROM encrypted_records ORDER BY id");
  if (!rows.prepared()) return fail("记录读取失败");
  while (true) {
    int rc = rows.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail("记录损坏");
    EncryptedRecord record;
    if (!rows.text(0, record.id) || !rows.blob(1, record.nonce) || !rows.blob(2, record.ciphertext))
      return fail("记录损坏");
    out.records.push_back(std::move(record));
  }
  return out;
}

std::expected<void, std::string> SqliteRecordStore::write(const VaultMeta& meta,
                                                          const std::vector<EncryptedRecord>& records) {
  if (!exec(db_, "BEGIN DEFERRED")) return fail("无法启动存储事务");
  auto written = write_in_transaction(meta, records);
  // Whole or not at all: a failed step, or a failed commit that left the
  // transaction open, is rolled back; a failing rollback changes nothing more.
  if (!written && !sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
  return written;
}

std::expected<void, std::string> SqliteRecordStore::write_in_transaction(
    const VaultMeta& meta, const std::vector<EncryptedRecord>& records) {
  if (!exec(db_, "DELETE FROM encrypted_records") || !exec(db_, "DELETE FROM vault_meta")) return fail("存储事务失败");

  std::string kdf_json = base::json::to_compact(meta.kdf_params);
  {
    Statement header(db_, "INSERT INTO vault_meta VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    bool ok = header.prepared() && header.bind_text(1, meta.vault_id) && header.bind_int(2, meta.format_version) &&
              header.bind_text(3, meta.kdf_name) && header.bind_text(4, kdf_json) && header.bind_blob(5, meta.salt) &&
              header.bind_text(6, meta.cipher_suite) && header.bind_blob(7, meta.wrapped_key.nonce) &&
              header.bind_blob(8, meta.wrapped_key.ciphertext) && header.step() == SQLITE_DONE;
    if (!ok) return fail("库头写入失败");
  }
  {
    Statement insert(db_, "INSERT INTO encrypted_records VALUES (?1,?2,?3)");
    if (!insert.prepared()) return fail("记录事务失败");
    for (const EncryptedRecord& r : records) {
      sqlite3_reset(insert.get());
      bool ok = insert.bind_text(1, r.id) && insert.bind_blob(2, r.nonce) && insert.bind_blob(3, r.ciphertext) &&
                insert.step() == SQLITE_DONE;
      if (!ok) return fail("记录写入失败");
    }
  }
  if (!exec(db_, "COMMIT")) return fail("存储提交失败");
  return {};
}

}  // namespace vault
