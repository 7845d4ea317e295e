// The vault service's lifecycle: creating, unlocking, locking, the idle lock
// and its setting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service_support.h"
#include "vault/record_store.h"
#include "vault/sealed.h"

namespace {

using namespace std::chrono_literals;
using vault::ServiceAccess;
using vault::VaultService;
using vault_test::FakeIdleClock;
using vault_test::password;
using vault_test::VaultDir;

// Creation must leave the service unlocked, and the file it writes must be enough for a second
// service to unlock with the password alone. The header is checked in both places: on disk and in
// the service's memory.
TEST(VaultLifecycle, ANewVaultHoldsTheManifestAloneAndUnlocksToTheEmptySnapshot) {
  VaultDir v;
  EXPECT_FALSE(v.service.exists());
  ASSERT_TRUE(v.create());
  EXPECT_TRUE(v.service.unlocked());
  // mode_of masks with 07777, so a stray setuid or sticky bit would fail this as well as access
  // for group or others.
  EXPECT_EQ(vault_test::mode_of(v.db()), 0600u);

  // Reading through the store needs no key, so this shows the ids and the header as they lie on
  // disk.
  auto store = vault::SqliteRecordStore::open(v.db());
  ASSERT_TRUE(store);
  auto stored = store->read();
  // Two layers are checked: the outer result says that the read worked, the inner optional that a
  // header row was found.
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->records.size(), 1u);
  EXPECT_EQ((*stored)->records[0].id, "manifest");
  EXPECT_EQ((*stored)->meta, *ServiceAccess::meta(v.service));

  VaultService other(v.db());
  auto snapshot = other.unlock(password);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->revision, 0u);
  EXPECT_TRUE(snapshot->entities.empty());
  EXPECT_TRUE(other.unlocked());
  // Creation stored no lock setting, and an unlock without one sets no timeout.
  EXPECT_FALSE(other.idle_timeout());
}

// The lower limit counts characters and the upper one bytes. Eleven Chinese characters are refused
// although they take 33 bytes, and 4096 bytes pass where 4097 do not. Both limits answer with the
// same message.
TEST(VaultLifecycle, PasswordLengthCountsCharactersAndBytes) {
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  };
  std::string twelve_chinese;
  // Each of these characters takes three bytes in UTF-8, so `substr(3)` below cuts off exactly one
  // whole character: 36 - 3 = 33 bytes, 11 characters.
  for (int i = 0; i < 12; ++i) twelve_chinese += "密";
  const Case cases[] = {
      {"11 characters", "abcdefghijk", false},
      {"12 characters", "abcdefghijkl", true},
      {"12 Chinese characters (36 bytes)", twelve_chinese, true},
      {"11 Chinese characters (33 bytes)", twelve_chinese.substr(3), false},
      {"4096 bytes", std::string(4096, 'p'), true},
      {"4097 bytes", std::string(4097, 'p'), false},
  };
  for (const Case& c : cases) {
    // A new directory for each case: a vault made by an accepted case would make the next creation
    // fail for another reason.
    VaultDir v;
    auto made = v.service.initialize(c.password);
    EXPECT_EQ(made.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(made.error(), "主密码至少 12 个字符") << c.name;
      EXPECT_FALSE(v.service.exists()) << c.name;
    }
  }
}

// What counts is that something stands at the path, not that it is a vault: an empty directory is
// refused with the same message as a real database.
TEST(VaultLifecycle, CreationIsRefusedOverAnythingAtThePath) {
  {
    VaultDir v;
    ASSERT_TRUE(v.create());
    // A second service, so the refusal has to come from the file and not from the unlocked state
    // of the first one.
    VaultService again(v.db());
    auto made = again.initialize(password);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "本地 Vault 已存在");
  }
  {
    VaultDir v;
    std::filesystem::create_directory(v.db());
    auto made = v.service.initialize(password);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "本地 Vault 已存在");
  }
}

// Both missing levels must come out as 0700, the outer one as well as the one that holds the
// database. `VaultDir` puts its database directly in the temporary directory, so this test
// assembles its own parts.
TEST(VaultLifecycle, CreationMakesMissingDirectoriesPrivate) {
  vault_test::TempDir dir;
  vault::ScopedCreationKdfParams cheap(vault_test::cheap_kdf);
  VaultService service(dir.path() / "data" / "app" / "nivar.sqlite");
  ASSERT_TRUE(service.initialize(password));
  EXPECT_EQ(vault_test::mode_of(dir.path() / "data"), 0700u);
  EXPECT_EQ(vault_test::mode_of(dir.path() / "data" / "app"), 0700u);

  // A regular file stands where a directory is needed, so nothing can be created below it and the
  // creation fails before there is a database.
  vault_test::write_bytes(dir.path() / "blocked", "a file");
  VaultService blocked(dir.path() / "blocked" / "nivar.sqlite");
  auto made = blocked.initialize(password);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "无法创建应用数据目录");
}

// An earlier vault at the same path left its sealed records and the
// device-unlock file behind. They belong to its key: the old "lock-policy"
// would fail every unlock of the new vault with the wrong-password message.
TEST(VaultLifecycle, ANewVaultClearsWhatAnEarlierVaultLeftBesideIt) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(15));
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("{}")));
  // Plain bytes are enough here, since the check below looks at whether the file is still there
  // and not at its contents.
  vault_test::write_bytes(v.file("nivar.device-unlock.dpapi"), "protected");
  v.service.lock();
  // Removing the database alone leaves the three files beside it, which is the state the new vault
  // has to clear up.
  std::filesystem::remove(v.db());

  VaultService fresh(v.db());
  ASSERT_TRUE(fresh.initialize("another password, long enough"));
  EXPECT_FALSE(std::filesystem::exists(v.file("nivar.lock-policy")));
  EXPECT_FALSE(std::filesystem::exists(v.file("nivar.sync")));
  EXPECT_FALSE(std::filesystem::exists(v.file("nivar.device-unlock.dpapi")));
  // Locking and unlocking again makes the service read the settings from disk, where a leftover
  // lock policy would show.
  fresh.lock();
  auto unlocked = fresh.unlock("another password, long enough");
  EXPECT_TRUE(unlocked) << unlocked.error();
}

// The database file exists before its first write; a creation that fails
// there must not leave it, or every later attempt would hear that a vault
// exists that nothing can unlock.
TEST(VaultLifecycle, AFailedCreationLeavesNoDatabaseFile) {
  VaultDir v;
  // SQLite cannot make its rollback journal where a directory stands.
  std::filesystem::create_directory(v.file("nivar.sqlite-journal"));
  auto made = v.service.initialize(password);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "数据库初始化失败");
  EXPECT_FALSE(v.service.exists());
  EXPECT_FALSE(v.service.unlocked());
  // The clean-up after the failure may take away the database file it made, but not what already
  // stood beside it.
  EXPECT_TRUE(std::filesystem::is_directory(v.file("nivar.sqlite-journal")));

  // With the obstacle gone the same service object must succeed, so the failure may leave no state
  // behind in it either.
  std::filesystem::remove(v.file("nivar.sqlite-journal"));
  EXPECT_TRUE(v.service.initialize(password));
}

// An unlock attempt on an open vault does not fall back to the old session when it fails. The
// vault ends up locked, without its header and with the key bytes overwritten.
TEST(VaultLifecycle, AWrongPasswordLeavesAnUnlockedVaultLockedAndItsKeyWiped) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  // This is a view into the service's own buffer, taken before the refused unlock, so it shows the
  // wipe afterwards.
  auto key = ServiceAccess::key_buffer(v.service);
  // Without this check the last line would also pass on a buffer that never held a key.
  ASSERT_FALSE(vault_test::all_zero(key));
  auto refused = v.service.unlock("correct horse battery stapler");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "认证失败：密码错误或数据被篡改");
  EXPECT_FALSE(v.service.unlocked());
  EXPECT_FALSE(ServiceAccess::meta(v.service));
  EXPECT_TRUE(vault_test::all_zero(key));
}

// An unlock hashes the stored records beside the key derivation or after
// it, by their size: both ways answer every stored vault alike, the same
// snapshot or the same first failure, and leave the vault locked on a
// failure.
TEST(VaultLifecycle, UnlockAnswersAlikeWhetherTheRecordsAreHashedBesideTheDerivationOrAfterIt) {
  using Records = std::vector<vault::EncryptedRecord>;
  const std::string wrong = "correct horse battery stapler";
  const struct {
    const char* name;
    // Edits a copy of the stored records before they are written back. The header stays as it was,
    // so a case differs from the original in its records and its password alone.
    std::function<void(Records&)> change;
    std::string password;
    std::string message;  // empty: unlocks
  } cases[] = {
      {"untouched", [](Records&) {}, std::string(password), ""},
      {"wrong password", [](Records&) {}, wrong, "认证失败：密码错误或数据被篡改"},
      {"a nonce changed", [](Records& r) { r[1].nonce[3] ^= 1; }, std::string(password),
       "完整性校验失败：记录缺失或被篡改"},
      {"a ciphertext changed", [](Records& r) { r[0].ciphertext.back() ^= 1; }, std::string(password),
       "完整性校验失败：记录缺失或被篡改"},
      {"a record dropped", [](Records& r) { r.erase(r.begin()); }, std::string(password),
       "完整性校验失败：记录缺失或被篡改"},
      {"the manifest dropped", [](Records& r) { std::erase_if(r, [](auto& x) { return x.id == "manifest"; }); },
       std::string(password), "完整性清单缺失，数据已损坏"},
      {"an id over 100 bytes", [](Records& r) { r[0].id = std::string(101, 'a'); }, std::string(password),
       "重复或无效存储 ID"},
      // The key's failure comes before the records'.
      {"wrong password and a record dropped", [](Records& r) { r.erase(r.begin()); }, wrong,
       "认证失败：密码错误或数据被篡改"},
  };
  VaultDir v;
  ASSERT_TRUE(v.create());
  // The empty vault would hold the manifest alone; the cases need other records to change or drop.
  auto saved = v.service.save(vault_test::small_memory(0), {});
  ASSERT_TRUE(saved) << saved.error();
  std::optional<vault::StoredVault> original;
  {
    auto stored = vault::SqliteRecordStore::read_file(v.db());
    ASSERT_TRUE(stored && *stored);
    original = std::move(**stored);
  }
  // The cases index `r[0]` and `r[1]` and drop a record, so too few records would make them
  // meaningless or out of range.
  ASSERT_GE(original->records.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched records, so changes do not add up from one case to the
    // next.
    Records records = original->records;
    c.change(records);
    {
      // The store is closed at the end of this block, before the service opens the same file.
      auto store = vault::SqliteRecordStore::open(v.db());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->write(original->meta, records));
    }
    // No bound: always beside; a bound past any vault here: always after.
    for (std::size_t bound : {std::size_t{0}, std::size_t{1} << 40}) {
      SCOPED_TRACE(bound);
      vault::ScopedHashBesideDerivation way(bound);
      // The service is never locked between cases. The untouched case leaves it open, so the wrong
      // password that follows meets an unlocked vault and must close it.
      auto unlocked = v.service.unlock(c.password);
      if (c.message.empty()) {
        ASSERT_TRUE(unlocked) << unlocked.error();
        // `content_of` sorts the lists by id first, because the order in which records come back
        // need not be the order in which they were saved.
        EXPECT_EQ(vault_test::content_of(*unlocked), vault_test::content_of(*saved));
        EXPECT_EQ(unlocked->revision, saved->revision);
        EXPECT_TRUE(v.service.unlocked());
      } else {
        ASSERT_FALSE(unlocked);
        EXPECT_EQ(unlocked.error(), c.message);
        EXPECT_FALSE(v.service.unlocked());
      }
    }
  }
}

// A missing file and a database without a header row are told apart, each with its own message.
TEST(VaultLifecycle, UnlockNeedsAVaultWithAHeader) {
  VaultDir v;
  auto missing = v.service.unlock(password);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "尚未创建 Vault");

  ASSERT_TRUE(vault::SqliteRecordStore::open(v.db()));  // tables, no header
  auto headerless = v.service.unlock(password);
  ASSERT_FALSE(headerless);
  EXPECT_EQ(headerless.error(), "Vault 缺失库头");
}

// A lock drops the key but not the timeout: the 30 minutes still read as 30 * 60 = 1800 seconds
// afterwards.
TEST(VaultLifecycle, LockWipesTheKeyAndKeepsTheIdleSetting) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(30));
  auto key = ServiceAccess::key_buffer(v.service);
  v.service.lock();
  EXPECT_TRUE(vault_test::all_zero(key));
  EXPECT_FALSE(v.service.unlocked());
  EXPECT_EQ(v.service.idle_timeout(), std::chrono::seconds(1800));
  v.service.lock();  // on a locked vault: nothing changes
  EXPECT_FALSE(v.service.unlocked());
}

// Expiry is reached at the limit itself, not after it: 5 * 60 * 1000 = 300000 ms, so 299999 ms is
// still open and one more millisecond is not.
TEST(IdleLock, FiveMinutesAreExactlyThreeHundredSeconds) {
  // The clock is in place before the vault is made, so the activity times the service records come
  // from it and time moves by `advance` alone.
  FakeIdleClock clock;
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  auto key = ServiceAccess::key_buffer(v.service);

  clock.advance(299999ms);
  EXPECT_TRUE(v.service.unlocked());
  clock.advance(1ms);
  // Expired: locked for every test, but the key is wiped only by the next
  // touch or expiry check.
  EXPECT_FALSE(v.service.unlocked());
  EXPECT_FALSE(vault_test::all_zero(key));

  // A touch does not revive an expired vault. It reports the lock and performs the wipe that the
  // plain state query above left undone.
  auto touched = v.service.touch();
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error(), "Vault 已锁定，请重新解锁");
  EXPECT_TRUE(vault_test::all_zero(key));
  EXPECT_FALSE(ServiceAccess::meta(v.service));
}

// Expiry counts from the last touch: 28 minutes pass in all, but just 14 after the touch, so the
// vault is still open. One more minute reaches 15.
TEST(IdleLock, ExpireIfIdleWipesOnceAndTouchRestartsTheTime) {
  FakeIdleClock clock;
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(15));
  clock.advance(14min);
  EXPECT_FALSE(v.service.expire_if_idle());
  ASSERT_TRUE(v.service.touch());
  clock.advance(14min);
  EXPECT_TRUE(v.service.unlocked());
  clock.advance(1min);
  EXPECT_TRUE(v.service.expire_if_idle());
  EXPECT_TRUE(vault_test::all_zero(ServiceAccess::key_buffer(v.service)));
  // The expiry is reported once. The vault is already locked by now, so a second check has nothing
  // to do and returns false.
  EXPECT_FALSE(v.service.expire_if_idle());
}

// A new vault has no timeout, so even ten years of idle time (87600 hours) neither lock it nor
// make a touch fail.
TEST(IdleLock, WithoutATimeoutTheVaultNeverExpires) {
  FakeIdleClock clock;
  VaultDir v;
  ASSERT_TRUE(v.create());
  clock.advance(std::chrono::hours(24 * 365 * 10));
  EXPECT_FALSE(v.service.expire_if_idle());
  EXPECT_TRUE(v.service.touch());
}

TEST(IdleLock, SettingTheMinutes) {
  FakeIdleClock clock;
  VaultDir v;
  // The minutes are checked before the lock state: 10 is not an accepted value, so it is called
  // invalid even though the vault is locked too. The valid 5 below gets as far as the lock.
  auto invalid_locked = v.service.set_idle_minutes(10);
  ASSERT_FALSE(invalid_locked);
  EXPECT_EQ(invalid_locked.error(), "自动锁定时间无效");
  auto locked = v.service.set_idle_minutes(5);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Vault 已锁定，请重新解锁");

  ASSERT_TRUE(v.create());
  EXPECT_FALSE(std::filesystem::exists(v.file("nivar.lock-policy")));
  // Values between or beyond the accepted steps are refused and not rounded, and the check after
  // the loop shows that a refusal writes no file.
  for (std::uint32_t minutes : {1u, 10u, 45u, 61u}) {
    auto refused = v.service.set_idle_minutes(minutes);
    ASSERT_FALSE(refused) << minutes;
    EXPECT_EQ(refused.error(), "自动锁定时间无效") << minutes;
  }
  EXPECT_FALSE(std::filesystem::exists(v.file("nivar.lock-policy")));

  // The new timeout counts from the activity the setting itself records.
  clock.advance(10min);
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  EXPECT_EQ(v.service.idle_timeout(), std::chrono::seconds(300));
  clock.advance(4min);
  EXPECT_TRUE(v.service.unlocked());
  // Zero switches the timeout off: `idle_timeout` is empty again and 100 idle hours change
  // nothing.
  ASSERT_TRUE(v.service.set_idle_minutes(0));
  EXPECT_FALSE(v.service.idle_timeout());
  clock.advance(std::chrono::hours(100));
  EXPECT_TRUE(v.service.unlocked());
}

// The stored setting is a plain number of minutes. White space around it is accepted, so " 5\n"
// gives 300 seconds, while a leading zero, a sign, a fraction, quotes or an unlisted number count
// as damage. 4294967296 is 2^32 and would become 0, the setting for never, if it were cut to 32
// bits.
TEST(IdleLock, UnlockAppliesTheStoredSetting) {
  struct Case {
    const char* plaintext;
    std::optional<std::chrono::seconds> timeout;  // none: never
    bool damaged;
  };
  const Case cases[] = {
      {"15", std::chrono::seconds(900), false}, {"60", std::chrono::seconds(3600), false},
      {"0", std::nullopt, false},               {" 5\n", std::chrono::seconds(300), false},
      {"7", {}, true},                          {"abc", {}, true},
      {"05", {}, true},                         {"5.0", {}, true},
      {"-5", {}, true},                         {"4294967296", {}, true},
      {"", {}, true},                           {"\"15\"", {}, true},
  };
  for (const Case& c : cases) {
    VaultDir v;
    ASSERT_TRUE(v.create());
    // Sealing through the service uses the vault's own key, so the unlock can open the file and
    // has to judge its text. Bytes written directly would fail earlier, as a wrong key does.
    ASSERT_TRUE(v.service.seal_local("lock-policy", vault::as_bytes(c.plaintext)));
    auto unlocked = v.service.unlock(password);
    if (c.damaged) {
      ASSERT_FALSE(unlocked) << c.plaintext;
      EXPECT_EQ(unlocked.error(), "锁定设置损坏") << c.plaintext;
      EXPECT_FALSE(v.service.unlocked()) << c.plaintext;
      // The password was right here, so the key had been recovered before the setting was found
      // damaged. It must not stay in memory.
      EXPECT_TRUE(vault_test::all_zero(ServiceAccess::key_buffer(v.service))) << c.plaintext;
    } else {
      ASSERT_TRUE(unlocked) << c.plaintext << ": " << unlocked.error();
      EXPECT_EQ(v.service.idle_timeout(), c.timeout) << c.plaintext;
    }
  }
}

// No file means no timeout, and that answer has to overwrite the 300 seconds the service still
// holds from before.
TEST(IdleLock, UnlockWithoutAStoredSettingNeverLocksAndReplacesAnEarlierTimeout) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  ASSERT_TRUE(std::filesystem::remove(v.file("nivar.lock-policy")));
  ASSERT_TRUE(v.service.unlock(password));
  EXPECT_FALSE(v.service.idle_timeout());
}

// A directory at the settings path makes the read fail. That must not pass for a missing setting,
// or the vault would open with no idle lock at all.
TEST(IdleLock, AnUnreadableSettingLeavesTheVaultLocked) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  std::filesystem::create_directory(v.file("nivar.lock-policy"));
  auto unlocked = v.service.unlock(password);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), "同步设置读取失败");
  EXPECT_FALSE(v.service.unlocked());
}

// The real creation cost, once: 64 MiB, 3 passes, 4 lanes.
TEST(VaultLifecycle, ARealVaultUsesTheCreationCost) {
  // No cheaper cost is in force here, unlike in the tests built on `VaultDir`, so creation uses
  // its own parameters.
  vault_test::TempDir dir;
  VaultService service(dir.path() / "nivar.sqlite");
  ASSERT_TRUE(service.initialize(password));
  ASSERT_TRUE(ServiceAccess::meta(service));
  // The memory cost is given in KiB: 65536 KiB are 64 MiB.
  EXPECT_EQ(ServiceAccess::meta(service)->kdf_params, (vault::KdfParams{65536, 3, 4}));
  VaultService other(dir.path() / "nivar.sqlite");
  auto unlocked = other.unlock(password);
  ASSERT_TRUE(unlocked) << unlocked.error();
  // The second service learned the id from the stored header, so equal ids show that both hold the
  // same vault.
  EXPECT_EQ(ServiceAccess::meta(other)->vault_id, ServiceAccess::meta(service)->vault_id);
}

}  // namespace
