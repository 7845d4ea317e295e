/*
 * Runs the SQLite store of a vault, one header row and a set of encrypted records, against real
 * files in a temporary directory. The fixture's `write` and `read` each open the file anew, so
 * what a test compares has gone through the disk. `Raw` is a second, plain connection that
 * inspects the same file or changes it behind the store's back. Failed writes are judged by the
 * bytes of the file before and after as well as by the message. No key is needed, since the store
 * treats nonces and ciphertexts as plain bytes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support.h"
#include "vault/record_store.h"

namespace {

using vault::EncryptedRecord;
using vault::SqliteRecordStore;
using vault::StoredVault;
using vault::VaultMeta;
using Records = std::vector<EncryptedRecord>;

// The salt, nonce and wrapped key are mere filler of different lengths and values, so a mix-up of
// columns would show. The wrapped key's id is "key" because a read returns that id whatever was
// written.
VaultMeta header(std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0") {
  VaultMeta m;
  m.vault_id = std::move(id);
  m.format_version = 1;
  m.kdf_name = "Argon2id";
  m.kdf_params = {65536, 3, 4};
  m.salt = vault::Bytes(16, 7);
  m.cipher_suite = "XChaCha20-Poly1305";
  m.wrapped_key = {"key", vault::Bytes(24, 1), vault::Bytes(48, 2)};
  return m;
}

// The ciphertext is filled with the next value after the nonce's, so the two differ in content as
// well as length. The cast is needed because `fill + 1` is an int.
EncryptedRecord record(std::string id, std::uint8_t fill) {
  return {std::move(id), vault::Bytes(24, fill), vault::Bytes(40, static_cast<std::uint8_t>(fill + 1))};
}

// Another connection to the same file, as an outside process would have.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
  // Closing in the destructor lets a temporary such as `Raw(db()).exec(...)` give up the file at
  // the end of its statement, before the store uses it again.
  ~Raw() { sqlite3_close(db_); }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* p = sqlite3_column_text(stmt, 0);
      // The text belongs to the statement, so it is copied before the statement is finalized.
      out = p ? reinterpret_cast<const char*>(p) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

namespace vault {
// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// `StoredVault`; that is why the unnamed namespace is closed and opened again around it.
void PrintTo(const StoredVault& v, std::ostream* os) {
  *os << base::json::to_compact(v.meta) << " " << base::json::to_compact(v.records);
}
}  // namespace vault

namespace {

// Reads the file as raw bytes, free pages and schema included, which no SQL query would show.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Store : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_.path() / "nivar.sqlite"; }

  // Uses EXPECT because ASSERT returns without a value and this function has to return a store.
  SqliteRecordStore open() {
    auto store = SqliteRecordStore::open(db());
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
  }

  // The store is a temporary, closed again when the statement ends. A failed ASSERT leaves just
  // this helper; the test that called it goes on.
  void write(const VaultMeta& meta, const Records& records) {
    auto written = open().write(meta, records);
    ASSERT_TRUE(written) << written.error();
  }

  std::expected<std::optional<StoredVault>, std::string> read() { return open().read(); }

  // A store over a new file holding `meta` and `records`, once `setup` (SQL,
  // or none) has run on another connection.
  SqliteRecordStore reset_to(const VaultMeta& meta, const Records& records, const char* setup) {
    // A new file for each case, so no rows or triggers are carried over from the one before.
    std::filesystem::remove(db());
    write(meta, records);
    // The store is opened before `setup` runs, so it meets a schema that changed under an open
    // connection. Opening it afterwards would also put a dropped table back.
    auto store = open();
    if (setup != nullptr) {
      EXPECT_TRUE(Raw(db()).exec(setup)) << setup;
    }
    return store;
  }

  vault_test::TempDir dir_;
};

TEST_F(Store, OpeningCreatesTheSchema) {
  ASSERT_FALSE(std::filesystem::exists(db()));
  auto stored = read();
  ASSERT_TRUE(stored) << stored.error();
  // Opening makes the tables but no header row, and a read reports that as an empty optional and
  // not as an error.
  EXPECT_FALSE(*stored);
  ASSERT_TRUE(std::filesystem::is_regular_file(db()));

  Raw raw(db());
  // sqlite_master keeps the text of the creating statement, so columns, types and constraints are
  // pinned down to the spacing.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='vault_meta'"),
            "CREATE TABLE vault_meta (vault_id TEXT PRIMARY KEY, format_version INTEGER NOT NULL, kdf_name TEXT NOT "
            "NULL, kdf_params_json TEXT NOT NULL, salt BLOB NOT NULL, cipher_suite TEXT NOT NULL, wrap_nonce BLOB NOT "
            "NULL, wrapped_vault_key BLOB NOT NULL)");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='encrypted_records'"),
            "CREATE TABLE encrypted_records (id TEXT PRIMARY KEY, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL)");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='schema_migrations'"),
            "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
  // group_concat would list further versions as well, for instance "1,2", so this also checks that
  // there is no second one.
  EXPECT_EQ(raw.text("SELECT group_concat(version) FROM schema_migrations"), "1");
  EXPECT_EQ(raw.text("SELECT applied_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "
                     "FROM schema_migrations"),
            "1");
  // The rollback journal, not a write-ahead log: changes end up in the one database file, which
  // the byte comparisons below depend on.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(raw.text("PRAGMA page_size"), "65536") << "a new file is made in large pages";
}

// SQLite fixes the page size when the first page is written, so the size wanted for new files has
// no effect on this one. Writing twice shows that replacing rows works in small pages too.
TEST_F(Store, AFileInSmallPagesKeepsThemAndItsContents) {
  // As a file made before new files were made in large pages.
  {
    Raw raw(db());
    ASSERT_TRUE(raw.exec("PRAGMA page_size=4096; CREATE TABLE t (x)"));
  }
  write(header(), {record("a", 1), record("b", 3)});
  write(header(), {record("c", 5)});
  EXPECT_EQ(Raw(db()).text("PRAGMA page_size"), "4096");
  auto stored = read();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->records, (Records{record("c", 5)}));
}

TEST_F(Store, ReopeningKeepsTheFirstMigrationTime) {
  open();
  // A time that no real run would record, so a row written again on reopening would be noticed.
  Raw(db()).exec("UPDATE schema_migrations SET applied_at='2000-01-01 00:00:00'");
  write(header(), {});
  open();
  EXPECT_EQ(Raw(db()).text("SELECT applied_at FROM schema_migrations"), "2000-01-01 00:00:00");
  // The recorded migration must be neither renewed nor added a second time.
  EXPECT_EQ(Raw(db()).text("SELECT count(*) FROM schema_migrations"), "1");
}

TEST_F(Store, PathsThatCannotBeOpened) {
  struct Case {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"missing directory", dir_.path() / "absent" / "nivar.sqlite"},
      {"NUL byte", std::filesystem::path(std::string("nivar\0.sqlite", 12))},
      {"a directory", dir_.path()},
  };
  // The path with the NUL byte is built with an explicit length, so the byte stays inside it;
  // taken as a C string it would end after "nivar" and name another file.
  for (const auto& c : cases) {
    auto store = SqliteRecordStore::open(c.path);
    ASSERT_FALSE(store) << c.name;
    // Either message is accepted, because a bad path may be noticed on opening or not before the
    // first statement.
    EXPECT_TRUE(store.error() == "无法打开本地数据库" || store.error() == "数据库初始化失败") << c.name << ": " << store.error();
  }
  EXPECT_EQ(SqliteRecordStore::open(dir_.path() / "absent" / "nivar.sqlite").error(), "无法打开本地数据库");
  // The store does not make directories. That is left to the vault service, which creates them
  // with private modes.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "absent"));
}

// SQLite opens a file without looking into it and finds out what it is at the first statement, so
// this fails as an initialisation and not as an opening.
TEST_F(Store, NotADatabaseFailsInitialisation) {
  std::ofstream(db()) << "this is not a database file, just some text that fills a page or so";
  auto store = SqliteRecordStore::open(db());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "数据库初始化失败");
}

TEST_F(Store, WriteThenReadReturnsRecordsById) {
  VaultMeta meta = header();
  meta.wrapped_key.id = "written under another id";
  const Records records = {record("c", 3), record("a", 1), record("manifest", 9), record("B", 2), record("b", 4)};
  write(meta, records);

  auto stored = read();
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(*stored);
  VaultMeta expected = meta;
  // The table has no column for this id, so the one written is dropped and a read fills in "key".
  expected.wrapped_key.id = "key";
  EXPECT_EQ((*stored)->meta, expected);
  std::vector<std::string> ids;
  for (const auto& r : (*stored)->records) ids.push_back(r.id);
  // Ids are ordered by their bytes and not alphabetically: "B" is 0x42 and comes before "a", 0x61.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "c", "manifest"}));
  // Index 1 is "a" in both lists, the one written and the one read, so the two can be compared
  // directly.
  EXPECT_EQ((*stored)->records[1], records[1]);
  // The parameters are stored as JSON with these key names, which is the form a later read has to
  // understand.
  EXPECT_EQ(Raw(db()).text("SELECT kdf_params_json FROM vault_meta"), R"({"memoryKib":65536,"iterations":3,"lanes":4})");
}

// A read walks the file once: a store of many megabytes comes back whole
// and in id order through a page cache of SQLite's default size, not one
// the size of the file.
TEST_F(Store, AReadOfManyMegabytesKeepsASmallPageCache) {
  Records records;
  for (int i = 0; i < 2000; ++i) {
    char id[16];
    // 7919 and 2000 share no factor, so the ids run through 0 to 1999 once each in scattered
    // order: i = 1 gives 7919 % 2000 = 1919, i = 2 gives 1838.
    std::snprintf(id, sizeof id, "r%05d", (i * 7919) % 2000);  // not in id order
    records.push_back({id, vault::Bytes(24, static_cast<std::uint8_t>(i)),
                       vault::Bytes(4096, static_cast<std::uint8_t>(i * 3))});
  }
  write(header(), records);
  // The read returns records by id, so the expected list is sorted the same way.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  sqlite3_int64 used = 0, highest = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 1);  // the high mark starts again here
  // The statistics count SQLite's own allocations and not the vectors that receive the records, so
  // the high mark shows the page cache.
  auto stored = SqliteRecordStore::read_file(db());
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(*stored);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of records on a mismatch.
  EXPECT_TRUE((*stored)->records == records);
  // SQLite can be built without these statistics, and then the mark stays 0. The contents have
  // been checked by this point, so just the memory check is skipped.
  if (highest == 0) GTEST_SKIP() << "this SQLite keeps no memory statistics";
  // The ciphertexts alone take 2000 * 4096 = 8192000 bytes, so a cache that held the whole file
  // would go well past this limit of 4 MiB.
  EXPECT_LT(highest, 4 << 20) << "8 MiB of records read through a cache of the file's size";
}

// An empty vector may have a null data pointer, and SQLite binds a null pointer as NULL, which the
// NOT NULL columns refuse and a read rejects. The typeof checks make sure that empty values are
// stored as blobs and texts of length zero.
TEST_F(Store, EmptyValuesStayEmptyBytesAndTexts) {
  VaultMeta meta = header();
  meta.salt.clear();
  meta.kdf_name.clear();
  meta.wrapped_key.nonce.clear();
  meta.wrapped_key.ciphertext.clear();
  write(meta, {{"", {}, {}}});
  Raw raw(db());
  EXPECT_EQ(raw.text("SELECT typeof(salt) || typeof(kdf_name) || typeof(wrap_nonce) FROM vault_meta"), "blobtextblob");
  EXPECT_EQ(raw.text("SELECT typeof(id) || typeof(nonce) || typeof(ciphertext) FROM encrypted_records"), "textblobblob");
  auto stored = read();
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->meta.salt, vault::Bytes{});
  ASSERT_EQ((*stored)->records.size(), 1u);
  EXPECT_EQ((*stored)->records[0], (EncryptedRecord{"", {}, {}}));
}

// A header without records is still a vault: the optional is filled and its list empty, unlike in
// a file that was just opened.
TEST_F(Store, HeaderAloneReadsWithNoRecords) {
  write(header(), {});
  auto stored = read();
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->records.empty());
}

TEST_F(Store, WriteReplacesEveryRow) {
  write(header("00000000-0000-4000-8000-00000000000a"), {record("a1", 1), record("a2", 2), record("a3", 3)});
  const VaultMeta second = header("00000000-0000-4000-8000-00000000000b");
  const Records second_records = {record("a2", 5), record("b1", 4)};
  // Written against the id order, so the read has to sort. "a2" is in both sets with different
  // bytes and must come back with the new ones.
  write(second, {second_records[1], second_records[0]});
  auto stored = read();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (StoredVault{second, second_records}));
  // The second header has another vault id, and that id is the primary key, so without a delete
  // the old row would stay beside the new one.
  EXPECT_EQ(Raw(db()).text("SELECT count(*) FROM vault_meta"), "1");
}

TEST_F(Store, ReplacedRecordsLeaveNoBytesInTheFile) {
  // Deleted rows are overwritten, not merely unlinked: an old ciphertext must
  // not survive in free pages of the file.
  const vault::Bytes marker = {'O', 'L', 'D', '-', 'C', 'I', 'P', 'H', 'E', 'R', 'T', 'E', 'X', 'T'};
  Records old_records;
  for (int i = 0; i < 50; ++i) {
    EncryptedRecord r = record("old" + std::to_string(i), 1);
    // The 14 marker bytes follow the 40 of the record, and the padding to 600 comes after both, so
    // the marker stays whole. Fifty such records cover several kilobytes, of which the one new
    // record can reuse little.
    r.ciphertext.insert(r.ciphertext.end(), marker.begin(), marker.end());
    r.ciphertext.resize(600, 'x');
    old_records.push_back(std::move(r));
  }
  write(header(), old_records);
  const std::string needle(marker.begin(), marker.end());
  // Shows first that the marker can be found in the file at all; otherwise the search after the
  // second write would prove nothing.
  ASSERT_NE(file_bytes(db()).find(needle), std::string::npos);
  write(header(), {record("new", 2)});
  EXPECT_EQ(file_bytes(db()).find(needle), std::string::npos);
}

// The faults strike at different points of a write: at the last record, in the middle, at the
// header once the old rows are deleted, and at a missing table. In each case the transaction has
// to be rolled back completely.
TEST_F(Store, FailedWriteLeavesTheFileAsItWas) {
  const VaultMeta first = header();
  const Records first_records = {record("a1", 1), record("a2", 2)};
  struct Case {
    const char* name;
    const char* setup;  // SQL run on another connection once the store is open
    Records records;
    const char* message;
  } cases[] = {
      {"repeated id at the end", nullptr, {record("n1", 1), record("n2", 2), record("n1", 3)}, "记录写入失败"},
      {"a record refused by the database",
       "CREATE TRIGGER refuse BEFORE INSERT ON encrypted_records WHEN NEW.id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END",
       {record("n1", 1), record("bad", 2), record("n3", 3)},
       "记录写入失败"},
      {"the header refused after both deletes",
       "CREATE TRIGGER refuse BEFORE INSERT ON vault_meta BEGIN SELECT RAISE(ABORT, 'no'); END",
       {record("n1", 1)},
       "库头写入失败"},
      {"the records table gone", "DROP TABLE encrypted_records", {record("n1", 1)}, "存储事务失败"},
  };
  for (const auto& c : cases) {
    auto store = reset_to(first, first_records, c.setup);
    // Taken after the setup has run, so its trigger or dropped table is part of the state that
    // must be kept.
    const std::string before = file_bytes(db());

    // Another vault id than the first header's, so a header that slipped through would be noticed.
    auto written = store.write(header("00000000-0000-4000-8000-00000000000b"), c.records);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), c.message) << c.name;
    // Stricter than comparing rows: a rolled-back write may not leave changed pages behind either.
    EXPECT_EQ(file_bytes(db()), before) << c.name;
    // A journal left in place would be taken by the next connection as a sign of an interrupted
    // write.
    EXPECT_FALSE(std::filesystem::exists(db().string() + "-journal")) << c.name;
    // Without its records table the vault cannot be read, so the comparison of bytes has to do.
    // The null check comes first because a string_view must not be made from a null pointer.
    if (c.setup && std::string_view(c.setup).starts_with("DROP")) continue;

    Raw(db()).exec("DROP TRIGGER IF EXISTS refuse");
    // Read through the same store that just failed, which shows that it has no transaction left
    // open.
    auto stored = store.read();
    ASSERT_TRUE(stored && *stored) << c.name;
    EXPECT_EQ(**stored, (StoredVault{first, first_records})) << c.name;
  }
}

// Records made inside the write and stored as they come, one at a time:
// asked for after the old rows are gone, until the list ends or fails. A
// failure to make them, even after some were stored, leaves the file as it
// was and is the answer, even when a step of the store failed as well; a
// failed step still asks for the rest, whose failure would come first.
TEST_F(Store, RecordsMadeDuringTheWrite) {
  const VaultMeta first = header();
  const Records first_records = {record("a1", 1), record("a2", 2)};
  const Records next = {record("n1", 1), record("n2", 2)};
  constexpr const char* refuse_header =
      "CREATE TRIGGER refuse BEFORE INSERT ON vault_meta BEGIN SELECT RAISE(ABORT, 'no'); END";
  struct Case {
    const char* name;
    const char* setup;  // SQL run on another connection once the store is open
    // The value -1 matches no call either, but makes the source hand out the same record twice.
    int fails_at;       // the call that fails, from 1; 0: none does
    const char* message;  // empty: written
    // Counts the final call too, the one that gets the empty span: two records made without a
    // failure take three calls.
    int calls;
  } cases[] = {
      {"made", nullptr, 0, "", 3},
      {"not made", nullptr, 1, "记录没有做成", 1},
      {"not made after a record was stored", nullptr, 2, "记录没有做成", 2},
      {"not made, the header refused as well", refuse_header, 3, "记录没有做成", 3},
      {"made, the header refused", refuse_header, 0, "库头写入失败", 3},
      {"a repeated id", nullptr, -1, "记录写入失败", 3},
  };
  for (const auto& c : cases) {
    auto store = reset_to(first, first_records, c.setup);
    const std::string before = file_bytes(db());
    int calls = 0;
    const Records repeated = {next[0], next[0]};
    const Records& source = c.fails_at == -1 ? repeated : next;
    // Each call hands out a span over one element of `source`, which outlives the write. With
    // `fails_at` 2, call 1 gives "n1" and call 2 the error. Without a failure, calls 1 and 2 give
    // records and call 3, being past the size of 2, returns the empty span that ends the list.
    auto written = store.write(header("00000000-0000-4000-8000-00000000000b"),
                               [&]() -> std::expected<std::span<const vault::EncryptedRecord>, std::string> {
                                 ++calls;
                                 if (calls == c.fails_at) return std::unexpected(std::string("记录没有做成"));
                                 if (calls > static_cast<int>(source.size()))
                                   return std::span<const vault::EncryptedRecord>();
                                 return std::span<const vault::EncryptedRecord>(&source[calls - 1], 1);
                               });
    // For the repeated id the second insert already fails, yet the count is 3, because the store
    // goes on asking until the list ends.
    EXPECT_EQ(calls, c.calls) << c.name;
    if (!written) {
      EXPECT_EQ(file_bytes(db()), before) << c.name;
    }
    Raw(db()).exec("DROP TRIGGER IF EXISTS refuse");
    auto stored = store.read();
    ASSERT_TRUE(stored && *stored) << c.name;
    if (std::string_view(c.message).empty()) {
      ASSERT_TRUE(written) << c.name << ": " << written.error();
      EXPECT_EQ(**stored, (StoredVault{header("00000000-0000-4000-8000-00000000000b"), next})) << c.name;
      continue;
    }
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), c.message) << c.name;
    EXPECT_EQ(**stored, (StoredVault{first, first_records})) << c.name;
  }
}

TEST_F(Store, ReadRefusesDamagedRows) {
  struct Case {
    const char* name;
    // SQLite column types are loose, so most of these values are stored as given and the read must
    // check the type of each one. '1x' stays text because it is no number, 1.5 stays a real, and a
    // TEXT primary key may be NULL. x'6131' holds the very bytes of "a1" and is still refused, for
    // being a blob.
    const char* change;
    const char* message;  // nullptr: read succeeds
  } cases[] = {
      {"two header rows",
       "INSERT INTO vault_meta SELECT 'other', format_version, kdf_name, kdf_params_json, salt, cipher_suite, "
       "wrap_nonce, wrapped_vault_key FROM vault_meta",
       "数据库包含重复库头"},
      {"format_version -1", "UPDATE vault_meta SET format_version=-1", "数据库元数据损坏"},
      {"format_version 2^32", "UPDATE vault_meta SET format_version=4294967296", "数据库元数据损坏"},
      {"format_version 2^32-1", "UPDATE vault_meta SET format_version=4294967295", nullptr},
      {"format_version as text", "UPDATE vault_meta SET format_version='1x'", "数据库元数据损坏"},
      {"format_version real", "UPDATE vault_meta SET format_version=1.5", "数据库元数据损坏"},
      {"salt as text", "UPDATE vault_meta SET salt='abc'", "数据库元数据损坏"},
      {"kdf_name as blob", "UPDATE vault_meta SET kdf_name=x'41'", "数据库元数据损坏"},
      {"wrap_nonce as integer", "UPDATE vault_meta SET wrap_nonce=5", "数据库元数据损坏"},
      {"vault_id NULL", "UPDATE vault_meta SET vault_id=NULL", "数据库元数据损坏"},
      {"kdf_params_json not KdfParams", R"(UPDATE vault_meta SET kdf_params_json='{"memoryKib":1}')", "KDF 元数据损坏"},
      {"kdf_params_json with an extra key",
       R"(UPDATE vault_meta SET kdf_params_json='{"memoryKib":1,"iterations":1,"lanes":1,"x":0}')", "KDF 元数据损坏"},
      {"kdf_params_json as an array", R"(UPDATE vault_meta SET kdf_params_json='[1,2,3]')", nullptr},
      {"record nonce as text", "UPDATE encrypted_records SET nonce='n' WHERE id='a1'", "记录损坏"},
      {"record id NULL", "UPDATE encrypted_records SET id=NULL WHERE id='a1'", "记录损坏"},
      {"record id as blob", "UPDATE encrypted_records SET id=x'6131' WHERE id='a1'", "记录损坏"},
      {"records table gone", "DROP TABLE encrypted_records; CREATE VIEW encrypted_records AS SELECT 1 AS x",
       "记录读取失败"},
  };
  // The version must fit 32 unsigned bits: 4294967295 is read, while 4294967296 and -1 are refused
  // and not wrapped. The KDF parameters may also be an array, taken by position, but an object
  // needs exactly its three keys.
  for (const auto& c : cases) {
    std::filesystem::remove(db());
    write(header(), {record("a1", 1), record("a2", 2)});
    ASSERT_TRUE(Raw(db()).exec(c.change)) << c.name;
    // This opens the file again, which creates tables that are missing. That is why the last case
    // puts a view under the table's name: the name is taken, and the read then fails on columns
    // the view does not have.
    auto stored = read();
    if (c.message) {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(stored.error(), c.message) << c.name;
    } else {
      ASSERT_TRUE(stored) << c.name << ": " << stored.error();
    }
  }
}

}  // namespace
