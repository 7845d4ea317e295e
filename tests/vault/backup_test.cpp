// Encrypted backup and restore, and what reaches the disk in clear.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>

#include "service_support.h"
#include "vault/backup.h"
#include "vault/record_store.h"

namespace {

using vault::ServiceAccess;
using vault::VaultService;
using vault_test::content_of;
using vault_test::password;
using vault_test::small_memory;
using vault_test::VaultDir;

// A vault holding the small memory at revision 1, and its backup.
struct BackedUp {
  // The vault directory and its service live as long as the fixture, so a test can open the same
  // database file beside the service.
  VaultDir v;
  std::string backup;
  domain::Snapshot saved;

  // Fatal gtest assertions do not work in a constructor, so a failed step just returns and leaves
  // backup empty. Tests that use this fixture therefore start with ASSERT_FALSE(b.backup.empty()).
  BackedUp() {
    if (!v.create()) return;
    auto s = v.service.save(small_memory(0), {});
    if (!s) return;
    // Keeps the snapshot the save returned, already at revision 1, so that a restore is compared
    // with what was stored and not with the revision 0 input.
    saved = std::move(*s);
    auto b = v.service.backup();
    if (b) backup = std::move(*b);
  }
};

// Returns bare file names, which callers join with the directory again. Matching on the prefix
// alone also counts a leftover such as a journal beside a copy, so the size checks below would
// notice one.
std::vector<std::string> before_restore_copies(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const std::string& name : vault_test::listing(dir))
    if (name.starts_with("nivar.before-restore-")) out.push_back(name);
  return out;
}

TEST(Backup, TheDocumentIsTheStoredVaultAsItIs) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  auto document = base::json::from_text<vault::Backup>(b.backup);
  ASSERT_TRUE(document) << document.error();
  // Pins the key order at the start of the text. The parser accepts other orders, as a later test
  // shows, so parsing alone would not notice a change here.
  EXPECT_TRUE(b.backup.starts_with(R"({"format":"pemko-nivar-backup","version":1,"meta":{"vaultId":")"));
  // Writing the parsed document again must give the same bytes, so the backup is in compact form
  // and parsing loses nothing.
  EXPECT_EQ(b.backup, base::json::to_compact(*document));

  auto store = vault::SqliteRecordStore::open(b.v.db());
  ASSERT_TRUE(store);
  auto stored = store->read();
  // Two levels are tested: the outer value fails on a read error, the inner one is empty when no
  // vault is stored.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(document->meta, (*stored)->meta);
  EXPECT_EQ(document->records, (*stored)->records);
  EXPECT_EQ(document->records.back().id, "manifest");
}

TEST(Backup, RestoringInAFreshDirectoryGivesTheSameSnapshotAndRecordIds) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  vault_test::TempDir fresh;
  // The data directory does not exist yet. Restore has to create it, and the mode checks below
  // cover both the directory and the file.
  const auto db = fresh.path() / "data" / "nivar.sqlite";
  VaultService service(db);
  auto restored = service.restore(b.backup, password);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->revision, 1u);
  EXPECT_EQ(content_of(*restored), content_of(b.saved));
  EXPECT_TRUE(service.unlocked());
  // The backup carries no idle setting, so a restored vault starts without a timeout.
  EXPECT_FALSE(service.idle_timeout());
  EXPECT_EQ(vault_test::mode_of(db), 0600u);
  EXPECT_EQ(vault_test::mode_of(fresh.path() / "data"), 0700u);
  EXPECT_TRUE(before_restore_copies(fresh.path() / "data").empty());

  auto document = base::json::from_text<vault::Backup>(b.backup);
  auto store = vault::SqliteRecordStore::open(db);
  auto stored = store->read();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->meta, document->meta);
  // Equal records, nonces and ciphertexts included, mean that restore stores them as they came.
  // Encrypting again would draw new nonces and fail here.
  EXPECT_EQ((*stored)->records, document->records);

  auto loaded = service.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(content_of(*loaded), content_of(b.saved));
  // Saving on top of the loaded snapshot shows that the restored service can also write with its
  // key and accepts revision 1 as the current one.
  EXPECT_TRUE(service.save(*loaded, {}));
}

TEST(Backup, AWrongPasswordChangesNothing) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  VaultDir other;
  ASSERT_TRUE(other.create());
  // This setting, the sealed sync state and the device file are what a successful restore removes,
  // as the next test shows. Having them here proves that a refused restore does not remove them
  // early.
  ASSERT_TRUE(other.service.set_idle_minutes(15));
  ASSERT_TRUE(other.service.seal_local("sync", vault::as_bytes("state")));
  vault_test::write_bytes(other.file("nivar.device-unlock.dpapi"), "protected");
  // Names and contents are recorded after the last setup step. Comparing the list of names also
  // catches a file that the refused restore might add.
  const auto names = vault_test::listing(other.dir.path());
  std::map<std::string, std::string> contents;
  for (const std::string& name : names) contents[name] = vault_test::read_bytes(other.file(name));

  auto refused = other.service.restore(b.backup, "not the password at all");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "认证失败：密码错误或数据被篡改");
  EXPECT_EQ(vault_test::listing(other.dir.path()), names);
  // Comparing inside EXPECT_TRUE keeps binary file contents out of the failure message.
  for (const auto& [name, bytes] : contents) EXPECT_TRUE(vault_test::read_bytes(other.file(name)) == bytes) << name;
  // The vault that was unlocked stays unlocked with its own key.
  EXPECT_TRUE(other.service.unlocked());
  // 15 minutes are 15 * 60 = 900 seconds.
  EXPECT_EQ(other.service.idle_timeout(), std::chrono::seconds(900));
}

TEST(Backup, RestoringOverAnotherVaultKeepsTheOldDatabase) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  VaultDir other;
  ASSERT_TRUE(other.create());
  ASSERT_TRUE(other.service.set_idle_minutes(15));
  ASSERT_TRUE(other.service.seal_local("sync", vault::as_bytes("state")));
  vault_test::write_bytes(other.file("nivar.device-unlock.dpapi"), "protected");
  // Read before the restore replaces the database; the copy is compared with this value below.
  const auto old_database = vault::SqliteRecordStore::read_file(other.db());
  ASSERT_TRUE(old_database && *old_database);

  auto restored = other.service.restore(b.backup, password);
  ASSERT_TRUE(restored) << restored.error();
  auto copies = before_restore_copies(other.dir.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string_view prefix = "nivar.before-restore-", suffix = ".sqlite";
  // The name is 21 characters of prefix, 36 of a hyphenated UUID and 7 of suffix, 64 in total.
  // Asserting the size first keeps the substr below on the UUID alone.
  ASSERT_EQ(copies[0].size(), prefix.size() + 36 + suffix.size()) << copies[0];
  EXPECT_TRUE(copies[0].ends_with(suffix)) << copies[0];
  EXPECT_TRUE(vault_test::is_lower_v4(copies[0].substr(prefix.size(), 36))) << copies[0];
  // The copy is made through SQLite, not byte for byte: it holds the same
  // vault, which is what the user needs back.
  EXPECT_TRUE(vault::SqliteRecordStore::read_file(other.file(copies[0])) == old_database);
  // The copy holds a whole vault, so it gets the same owner-only mode as the database.
  EXPECT_EQ(vault_test::mode_of(other.file(copies[0])), 0600u);

  // No sync state, device unlock or idle setting of the old vault survives.
  EXPECT_FALSE(std::filesystem::exists(other.file("nivar.sync")));
  EXPECT_FALSE(std::filesystem::exists(other.file("nivar.lock-policy")));
  EXPECT_FALSE(std::filesystem::exists(other.file("nivar.device-unlock.dpapi")));
  EXPECT_FALSE(other.service.idle_timeout());
  // The service now works under the vault id from the backup, not the one this directory was
  // created with.
  EXPECT_EQ(ServiceAccess::meta(other.service)->vault_id, ServiceAccess::meta(b.v.service)->vault_id);
  auto loaded = other.service.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(content_of(*loaded), content_of(b.saved));

  // A second restore keeps a second copy.
  ASSERT_TRUE(other.service.restore(b.backup, password));
  // The UUID in the name keeps the second copy from overwriting the first, so the oldest database
  // is still there after repeated restores.
  EXPECT_EQ(before_restore_copies(other.dir.path()).size(), 2u);
}

// A writer that crashed mid-transaction leaves changed pages in the database
// file and the old ones in a hot journal. A byte copy of the file alone
// would keep a torn database; the copy goes through SQLite, which rolls the
// journal back first.
TEST(Backup, TheBeforeRestoreCopyIsTheLastCommittedDatabase) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  VaultDir crashed;
  ASSERT_TRUE(crashed.create());
  ASSERT_TRUE(crashed.service.save(small_memory(0), {}));
  // The raw bytes serve to prove below that the image really is torn, while the parsed contents on
  // the next line are what the copy has to match.
  const std::string committed_bytes = vault_test::read_bytes(crashed.db());
  const auto committed = vault::SqliteRecordStore::read_file(crashed.db());
  ASSERT_TRUE(committed && *committed);

  // The image a crash would leave: files copied while a large transaction,
  // whose pages spill into the database file, is still open.
  vault_test::TempDir image;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(crashed.db().c_str(), &db), SQLITE_OK);
    auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    // With a cache of ten pages SQLite must write changed pages to the database file before the
    // commit. With the default cache they could stay in memory and the copied file would look
    // untouched.
    ASSERT_TRUE(exec("PRAGMA cache_size=10"));
    // Without an explicit transaction each statement would commit on its own, and there would be
    // no unfinished state to copy.
    ASSERT_TRUE(exec("BEGIN"));
    ASSERT_TRUE(exec("DELETE FROM encrypted_records"));
    // 300 rows of 4000 random bytes are about 1.2 MB, far more than ten pages can hold.
    ASSERT_TRUE(exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                     "INSERT INTO encrypted_records SELECT 'x'||i, randomblob(24), randomblob(4000) FROM n"));
    // Both files must be copied before the ROLLBACK, which puts the old pages back and ends the
    // journal. The journal keeps its name beside the database, since SQLite finds it by that name.
    std::filesystem::copy_file(crashed.db(), image.path() / "nivar.sqlite");
    std::filesystem::copy_file(crashed.file("nivar.sqlite-journal"), image.path() / "nivar.sqlite-journal");
    ASSERT_TRUE(exec("ROLLBACK"));
    sqlite3_close(db);
  }
  // Guards the setup: if nothing had spilled, the image would equal the committed file and the
  // test would prove nothing.
  ASSERT_TRUE(vault_test::read_bytes(image.path() / "nivar.sqlite") != committed_bytes);

  VaultService service(image.path() / "nivar.sqlite");
  auto restored = service.restore(b.backup, password);
  ASSERT_TRUE(restored) << restored.error();
  auto copies = before_restore_copies(image.path());
  ASSERT_EQ(copies.size(), 1u);
  // The copy must show the vault from before the open transaction, with none of the 'x' rows in
  // it.
  EXPECT_TRUE(vault::SqliteRecordStore::read_file(image.path() / copies[0]) == committed);
}

TEST(Backup, RestoreRefusesDocumentsItCannotUse) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  auto document = base::json::from_text<vault::Backup>(b.backup);
  ASSERT_TRUE(document);
  // Meta and records are kept as JSON text so that the cases can assemble documents the writer
  // itself would not produce.
  const std::string meta = base::json::to_compact(document->meta);
  const std::string records = base::json::to_compact(document->records);
  // Builds a document in the usual key order. The version is pasted in without quotes, so "2"
  // becomes the number 2.
  auto with = [&](std::string format, std::string version) {
    return R"({"format":")" + format + R"(","version":)" + version + R"(,"meta":)" + meta + R"(,"records":)" +
           records + "}";
  };
  vault::Backup tampered = *document;
  // Flips one bit of ciphertext. The document stays well formed, so the refusal has to come from
  // checking the records, not from parsing.
  tampered.records.front().ciphertext[0] ^= 1;

  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // nullptr: restored
  };
  // The first four cases are different spellings of the same document and must restore. The others
  // are grouped by how far they get: the shape of the JSON, then format and version, then the
  // integrity of the records. Each stage has its own message.
  const Case cases[] = {
      {"the document", b.backup, nullptr},
      {"keys in another order", R"({"records":)" + records + R"(,"version":1,"meta":)" + meta +
                                    R"(,"format":"pemko-nivar-backup"})", nullptr},
      {"the array form", R"(["pemko-nivar-backup",1,)" + meta + "," + records + "]", nullptr},
      {"white space around it", " \t\r\n" + b.backup + "\n ", nullptr},
      {"an extra key", b.backup.substr(0, b.backup.size() - 1) + R"(,"x":1})", "不是有效 Nivar 加密备份"},
      {"a missing key", R"({"format":"pemko-nivar-backup","version":1,"meta":)" + meta + "}",
       "不是有效 Nivar 加密备份"},
      {"a repeated key", R"({"format":"a","format":"pemko-nivar-backup","version":1,"meta":)" + meta +
                             R"(,"records":)" + records + "}",
       "不是有效 Nivar 加密备份"},
      {"text after it", b.backup + " x", "不是有效 Nivar 加密备份"},
      {"not JSON", "backup", "不是有效 Nivar 加密备份"},
      {"empty", "", "不是有效 Nivar 加密备份"},
      {"version 2", with("pemko-nivar-backup", "2"), "不支持的备份格式"},
      {"another format", with("pemko-nivar", "1"), "不支持的备份格式"},
      {"a record altered", base::json::to_compact(tampered), "完整性校验失败：记录缺失或被篡改"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that a restored vault cannot affect the next one.
    vault_test::TempDir dir;
    VaultService service(dir.path() / "nivar.sqlite");
    auto restored = service.restore(c.text, password);
    if (c.expected == nullptr) {
      EXPECT_TRUE(restored) << c.name << ": " << restored.error();
    } else {
      ASSERT_FALSE(restored) << c.name;
      EXPECT_EQ(restored.error(), c.expected) << c.name;
      // Not even an empty database may remain after a refusal.
      EXPECT_TRUE(vault_test::listing(dir.path()).empty()) << c.name;
      EXPECT_FALSE(service.unlocked()) << c.name;
    }
  }
}

TEST(Backup, RestoreReadsAtMost128MiB) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  std::string text = b.backup;
  // White space after the document is allowed, so padding brings the text to exactly the limit
  // without changing its meaning.
  text.resize(vault::max_backup_bytes, ' ');
  vault_test::TempDir dir;
  VaultService service(dir.path() / "nivar.sqlite");
  auto restored = service.restore(text, password);
  EXPECT_TRUE(restored) << restored.error();

  // One byte more crosses the limit. The added byte is harmless white space, so only the length
  // can cause the refusal.
  text.push_back(' ');
  vault_test::TempDir other;
  VaultService refused(other.path() / "nivar.sqlite");
  auto too_long = refused.restore(text, password);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "备份超过 128 MiB");
}

// Anything longer than restore and sync accept is never handed out.
TEST(Backup, NoDocumentLongerThan128MiBIsWritten) {
  vault::Backup large;
  large.format = vault::backup_format;
  large.version = vault::backup_version;
  // 255 is written as "255,": four bytes of JSON per byte of ciphertext.
  large.records.push_back({"big", vault::Bytes(24, 0), vault::Bytes(vault::max_backup_bytes / 4, 255)});
  auto written = vault::write_backup(large);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "备份超过 128 MiB");

  // The same document with 1000 bytes is written, so the length was the only reason for the
  // refusal.
  large.records.back().ciphertext.resize(1000);
  EXPECT_TRUE(vault::write_backup(large));
}

// Neither the password, nor the key, nor any plaintext reaches a file.
TEST(Backup, NoSecretOrPlaintextReachesAFile) {
  BackedUp b;
  ASSERT_FALSE(b.backup.empty());
  // The idle setting and the sealed sync state make the service write the two side files that are
  // searched below.
  ASSERT_TRUE(b.v.service.set_idle_minutes(15));
  ASSERT_TRUE(b.v.service.seal_local("sync", vault::as_bytes(R"({"remote":"sync-state-5521"})")));
  auto key = ServiceAccess::vault_key(b.v.service);
  // Built from iterators, so the string keeps zero bytes of the key and find looks for the full
  // key.
  const std::string raw_key(key.begin(), key.end());

  const std::string files[] = {
      vault_test::read_bytes(b.v.db()),
      vault_test::read_bytes(b.v.file("nivar.sync")),
      vault_test::read_bytes(b.v.file("nivar.lock-policy")),
      b.backup,
  };
  const std::string secrets[] = {std::string(password), "owner-7731@example.org", "sync-state-5521", "Account",
                                 "REGISTERED_WITH", raw_key};
  for (std::size_t f = 0; f < std::size(files); ++f) {
    // An empty string contains no secret and would pass the search without proving anything.
    ASSERT_FALSE(files[f].empty()) << f;
    for (const std::string& secret : secrets)
      EXPECT_EQ(files[f].find(secret), std::string::npos) << "file " << f << " holds " << secret.substr(0, 8);
  }
}

}  // namespace
