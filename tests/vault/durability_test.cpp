// What the vault's files go through outside the program's control: a
// database file that vanishes, storage that may only be read, a schema
// changed by hand, a vault made by an earlier build, another process
// writing while a backup is taken, a restore that fails half way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service_support.h"
#include "vault/backup.h"
#include "vault/codec.h"
#include "vault/record_store.h"
#include "vault/sealed.h"

namespace vault_test {
namespace {

using vault::ServiceAccess;
using vault::VaultService;

constexpr std::string_view msg_missing = "尚未创建 Vault";

// Runs SQL on a database file through a connection of its own; empty on
// success, else SQLite's message.
std::string run_sql(const std::filesystem::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::string error;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = "cannot open";
  } else {
    char* message = nullptr;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) != SQLITE_OK) error = message ? message : "failed";
    sqlite3_free(message);
  }
  sqlite3_close(handle);
  return error;
}

// The one number a query answers.
std::int64_t query_number(const std::filesystem::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::int64_t out = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

// Unlocks with `password`, loads and backs up; the first failure's message,
// or empty. The backup, when made, must restore elsewhere to the same
// content.
std::string unlock_load_backup(const std::filesystem::path& db) {
  VaultService service(db);
  auto unlocked = service.unlock(password);
  if (!unlocked) return "unlock: " + unlocked.error();
  auto loaded = service.load();
  if (!loaded) return "load: " + loaded.error();
  if (content_of(*loaded) != content_of(*unlocked)) return "load: other content";
  auto backup = service.backup();
  if (!backup) return "backup: " + backup.error();
  VaultDir elsewhere;
  auto restored = elsewhere.service.restore(*backup, password);
  if (!restored) return "restore of the backup: " + restored.error();
  if (content_of(*restored) != content_of(*unlocked)) return "restore of the backup: other content";
  return {};
}

// A saved memory in a fresh directory, locked again.
struct SavedVault : VaultDir {
  domain::Snapshot saved;
  SavedVault() {
    EXPECT_TRUE(create());
    auto s = service.save(small_memory(0), {});
    EXPECT_TRUE(s) << s.error();
    if (s) saved = std::move(*s);
    service.lock();
  }
};

// ------------------------------------------------------------ a vanished file

// Only creating and restoring make the database file: every other operation
// on a vault whose file has gone answers that there is no vault and leaves
// nothing behind, so that creating one afterwards still works.
TEST(Durability, AReadOfAVanishedFileCreatesNothing) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.save(small_memory(0), {}));
  auto backup = v.service.backup();
  ASSERT_TRUE(backup);
  std::filesystem::remove(v.db());
  std::filesystem::remove(vault::WriterLock::file_of(v.db()));
  const auto before = listing(v.dir.path());

  struct Case {
    const char* operation;
    std::expected<void, std::string> result;
  };
  auto as_void = [](auto result) -> std::expected<void, std::string> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  std::vector<Case> cases;
  cases.push_back({"load", as_void(v.service.load())});
  cases.push_back({"backup", as_void(v.service.backup())});
  cases.push_back({"save", as_void(v.service.save(small_memory(1), {}))});
  cases.push_back({"apply_sync", as_void(v.service.apply_sync(small_memory(0)))});
  cases.push_back({"set_cloud_session", v.service.set_cloud_session(std::nullopt)});
  cases.push_back({"capture", as_void(v.service.capture("Site", "https://example.org/", "e-mail"))});
  cases.push_back({"unlock", as_void(v.service.unlock(password))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), msg_missing);
  }
  EXPECT_EQ(listing(v.dir.path()), before);

  ASSERT_TRUE(v.service.initialize(password));
  EXPECT_EQ(mode_of(v.db()), 0600u);
  auto restored = v.service.restore(*backup, password);
  ASSERT_TRUE(restored) << restored.error();
}

// ------------------------------------------------------------ read-only storage

// A file and directory that may only be read: as root the permissions do
// not hold, so the check is also that nothing beside the file changed.
TEST(Durability, AReadOnlyFileAndDirectoryUnlockLoadAndBackUp) {
  SavedVault v;
  const std::string bytes = read_bytes(v.db());
  const auto names = listing(v.dir.path());
  ASSERT_EQ(::chmod(v.db().c_str(), 0400), 0);
  ASSERT_EQ(::chmod(v.dir.path().c_str(), 0500), 0);
  EXPECT_EQ(unlock_load_backup(v.db()), "");
  ::chmod(v.dir.path().c_str(), 0700);
  EXPECT_EQ(read_bytes(v.db()), bytes);
  EXPECT_EQ(listing(v.dir.path()), names);
}

// Undoes a mount when it goes.
class Unmount {
 public:
  explicit Unmount(std::filesystem::path at) : at_(std::move(at)) {}
  ~Unmount() { ::umount2(at_.c_str(), MNT_DETACH); }
  Unmount(const Unmount&) = delete;
  Unmount& operator=(const Unmount&) = delete;

 private:
  std::filesystem::path at_;
};

// The same directory seen through a read-only bind mount, where not even
// root may write: a read that wrote anything would fail here.
TEST(Durability, AVaultOnAReadOnlyMountUnlocksLoadsAndBacksUp) {
  SavedVault v;
  const std::filesystem::path view = v.file("read-only");
  ASSERT_TRUE(std::filesystem::create_directory(view));
  if (::mount(v.dir.path().c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    if (errno == EPERM) GTEST_SKIP() << "mounting is not permitted here (needs root, or CAP_SYS_ADMIN)";
    FAIL() << "bind mount: " << std::strerror(errno);
  }
  Unmount unmount(view);
  ASSERT_EQ(::mount(nullptr, view.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  ASSERT_NE(::access(view.c_str(), W_OK), 0) << "the mount is writable";

  EXPECT_EQ(unlock_load_backup(view / "nivar.sqlite"), "");
  // A write is refused with a message, nothing more.
  VaultService writer(view / "nivar.sqlite");
  ASSERT_TRUE(writer.unlock(password));
  auto saved = writer.save(v.saved, {});
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
}

// Rows a read would once have put back: a read leaves a schema changed by
// hand exactly as it found it.
TEST(Durability, ReadsLeaveAChangedSchemaAlone) {
  SavedVault v;
  ASSERT_EQ(run_sql(v.db(), "DELETE FROM schema_migrations"), "");
  EXPECT_EQ(unlock_load_backup(v.db()), "");
  EXPECT_EQ(query_number(v.db(), "SELECT COUNT(*) FROM schema_migrations"), 0);

  ASSERT_EQ(run_sql(v.db(), "DROP TABLE schema_migrations"), "");
  EXPECT_EQ(unlock_load_backup(v.db()), "");
  EXPECT_EQ(query_number(v.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_migrations'"), 0);
}

// ------------------------------------------------------------ a vault of an earlier build

TEST(Durability, AVaultMadeByAnEarlierBuildUnlocks) {
  const std::filesystem::path fixture = std::filesystem::path(VELLAMOR_TEST_SOURCE_DIR) / "vault" / "earlier-build";
  TempDir dir;
  for (const char* name : {"nivar.sqlite", "nivar.lock-policy"})
    ASSERT_TRUE(std::filesystem::copy_file(fixture / name, dir.path() / name)) << name;
  auto expected = base::json::from_text<domain::Snapshot>(read_bytes(fixture / "snapshot.json"));
  ASSERT_TRUE(expected) << expected.error();
  const std::string bytes = read_bytes(dir.path() / "nivar.sqlite");

  // At the real creation cost, as every vault of that build was made.
  VaultService service(dir.path() / "nivar.sqlite");
  auto unlocked = service.unlock("旧版本创建的保险库 correct horse");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(content_of(*unlocked), content_of(*expected));
  EXPECT_EQ(unlocked->revision, 1u);
  EXPECT_EQ(service.idle_timeout(), std::chrono::seconds(900));
  EXPECT_EQ(read_bytes(dir.path() / "nivar.sqlite"), bytes) << "unlocking wrote to the file";

  // And it goes on: saved by this build, it unlocks again.
  auto saved = service.save(*unlocked, {});
  ASSERT_TRUE(saved) << saved.error();
  VaultService again(dir.path() / "nivar.sqlite");
  auto reopened = again.unlock("旧版本创建的保险库 correct horse");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->revision, 2u);
}

// ------------------------------------------------------------ backups while another process writes

// Another process keeps replacing the stored vault, in turn with an intact
// memory and with one whose record was changed behind the program's back.
// A backup either refuses (it read the changed one) or holds exactly the
// records it verified: never records that were read after the check.
TEST(Durability, ABackupTakenWhileAnotherProcessWritesVerifies) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  auto saved = v.service.save(small_memory(0), {});
  ASSERT_TRUE(saved);
  const auto meta = *ServiceAccess::meta(v.service);
  auto intact = vault::encode_snapshot(ServiceAccess::vault_key(v.service), meta.vault_id, *saved);
  ASSERT_TRUE(intact);
  std::vector<vault::EncryptedRecord> changed = *intact;
  for (vault::EncryptedRecord& r : changed)
    if (r.id != "manifest") {
      r.ciphertext[0] ^= 1;
      break;
    }

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (true) {
      for (const auto* records : {&*intact, &changed}) {
        auto store = vault::SqliteRecordStore::open_existing(v.db(), vault::SqliteRecordStore::Access::write);
        if (!store || !store->write(meta, *records)) ::_exit(1);
        // A pause as between two saves: back to back, the writes would keep
        // every reader out of the file.
        ::usleep(2000);
      }
    }
  }

  int verified = 0;
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((verified < 20 || refused < 5) && std::chrono::steady_clock::now() < deadline) {
    auto backup = v.service.backup();
    if (!backup) {
      EXPECT_EQ(backup.error(), "完整性校验失败：记录缺失或被篡改");
      ++refused;
      continue;
    }
    auto document = base::json::from_text<vault::Backup>(*backup);
    ASSERT_TRUE(document);
    auto decoded = vault::decode_snapshot(ServiceAccess::vault_key(v.service), document->meta.vault_id,
                                          document->records);
    ASSERT_TRUE(decoded) << "a backup holds records that were never verified: " << decoded.error();
    EXPECT_EQ(content_of(*decoded), content_of(*saved));
    ++verified;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writing process stopped on its own";
  EXPECT_GT(verified, 0);
  EXPECT_GT(refused, 0) << "the other process's changes were never seen";
}

// ------------------------------------------------------------ restore

// A restore whose write fails leaves the old vault whole, and with it what
// belongs to it: its idle-lock setting and its sync state.
TEST(Durability, AFailedRestoreKeepsTheOldVaultsIdleLockAndSyncState) {
  VaultDir other;
  ASSERT_TRUE(other.create());
  auto backup = other.service.backup();
  ASSERT_TRUE(backup);

  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  ASSERT_TRUE(v.service.seal_local(vault::sync_record, vault::as_bytes(std::string_view("{}"))));
  const auto names = listing(v.dir.path());
  v.service.lock();

  // A directory where SQLite keeps its journal: no write can start.
  std::filesystem::path journal = v.db();
  journal += "-journal";
  ASSERT_TRUE(std::filesystem::create_directory(journal));
  auto restored = v.service.restore(*backup, password);
  ASSERT_FALSE(restored);
  std::filesystem::remove(journal);

  EXPECT_EQ(listing(v.dir.path()), names);
  auto unlocked = v.service.unlock(password);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(v.service.idle_timeout(), std::chrono::seconds(300));
  auto sync = v.service.read_local(vault::sync_record);
  ASSERT_TRUE(sync && *sync);
}

// The copy a restore keeps of the vault it replaces is a database in its own
// right: it unlocks, with the old vault's contents.
TEST(Durability, TheBeforeRestoreCopyUnlocks) {
  SavedVault v;
  VaultDir other;
  ASSERT_TRUE(other.create());
  auto backup = other.service.backup();
  ASSERT_TRUE(backup);
  ASSERT_TRUE(v.service.restore(*backup, password));

  std::optional<std::filesystem::path> copy;
  for (const std::string& name : listing(v.dir.path()))
    if (name.starts_with("nivar.before-restore-")) copy = v.file(name);
  ASSERT_TRUE(copy);
  EXPECT_EQ(mode_of(*copy), 0600u);
  VaultService old(*copy);
  auto unlocked = old.unlock(password);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(content_of(*unlocked), content_of(v.saved));
}

// ------------------------------------------------------------ the backup bound

// Every vault that can be saved can be backed up: at a lowered bound, a
// memory just under it saves, backs up and restores; one just over it is
// refused before anything is written.
TEST(Durability, SaveBackupAndRestoreAtTheBackupBound) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  auto empty_backup = v.service.backup();
  ASSERT_TRUE(empty_backup);

  auto memory = [](std::size_t note_bytes, std::uint64_t revision) {
    domain::Snapshot s = small_memory(revision);
    s.entities[0].fields.push_back(text_field(s.entities[0], "f-note", "note", std::string(note_bytes, 'n')));
    return s;
  };
  // Measured at no bound: how long a backup of a memory with this note is.
  auto first = v.service.save(memory(60000, 0), {});
  ASSERT_TRUE(first) << first.error();
  auto measured = v.service.backup();
  ASSERT_TRUE(measured);
  const std::size_t bound = measured->size() + 20000;

  vault::ScopedBackupLimit limit(bound);
  // Over the bound: refused, the stored vault as it was.
  auto over = v.service.save(memory(80000, 1), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "保存后的数据将超过加密备份上限 128 MiB，无法备份，已取消保存");
  auto loaded = v.service.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(content_of(*loaded), content_of(*first));

  // Under it: saved, backed up, and the backup restores.
  auto under = v.service.save(memory(62000, 1), {});
  ASSERT_TRUE(under) << under.error();
  auto backup = v.service.backup();
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_LE(backup->size(), bound);
  VaultDir elsewhere;
  auto restored = elsewhere.service.restore(*backup, password);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(content_of(*restored), content_of(*under));

  // The bound itself is a length a backup may have; one byte less is not.
  {
    vault::ScopedBackupLimit exact(backup->size());
    EXPECT_TRUE(v.service.backup());
    EXPECT_TRUE(elsewhere.service.restore(*backup, password));
  }
  {
    vault::ScopedBackupLimit tight(backup->size() - 1);
    auto refused = v.service.backup();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "备份超过 128 MiB");
  }
}

// The measure the save uses is the length of the document a backup writes.
TEST(Durability, TheBackupSizeIsTheDocumentsLength) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.save(small_memory(0), {}));
  auto text = v.service.backup();
  ASSERT_TRUE(text);
  auto document = base::json::from_text<vault::Backup>(*text);
  ASSERT_TRUE(document);
  EXPECT_EQ(vault::backup_size(document->meta, document->records), text->size());
  EXPECT_EQ(vault::backup_size(document->meta, {}),
            vault::write_backup({document->format, document->version, document->meta, {}})->size());
}

// At the real bound: 400 fields of 100 KB (the longest a field may be) are
// within what the codec stores,
// but their backup would pass 128 MiB, so the save is refused.
TEST(Durability, AMemoryTooLargeToBackUpIsNotSaved) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  domain::Snapshot big = small_memory(0);
  domain::Entity& e = big.entities[0];
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    e.fields.push_back(text_field(e, "f-big-" + n, "k" + n, std::string(99990, 'x')));
  }
  auto saved = v.service.save(std::move(big), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "保存后的数据将超过加密备份上限 128 MiB，无法备份，已取消保存");
  auto loaded = v.service.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 0u);
  EXPECT_TRUE(v.service.backup());
}

}  // namespace
}  // namespace vault_test
