// The cloud session stored inside the vault, and device unlock: what this
// build answers, and the file handling around the platform's protection,
// driven through a stand-in protection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "service_support.h"
#include "vault/codec.h"
#include "vault/device_key.h"
#include "vault/device_protect.h"
#include "vault/record_store.h"

namespace {

using namespace std::chrono_literals;
using vault::ServiceAccess;
using vault::VaultService;
using vault_test::content_of;
using vault_test::small_memory;
using vault_test::VaultDir;

// A recognisable text, so that searching JSON output for it gives no chance matches.
constexpr std::string_view token = "session-token-0123456789-abcdef";

// Email and expiry are fixed, so a test that passes its own token varies nothing else.
cloud::CloudSession session(std::string_view t = token) { return cloud::CloudSession(t, "me@example.com", 1700000000000); }

// A failed load gives a default snapshot instead of an error, so the failure shows up in the
// expectations that follow.
domain::Snapshot loaded(const VaultService& service) {
  auto s = service.load();
  return s ? std::move(*s) : domain::Snapshot{};
}

// ------------------------------------------------------------ cloud session

TEST(CloudSession, IsStoredAsTheNextRevisionAndOutlivesSavesAndMerges) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.save(small_memory(0), {}));
  ASSERT_TRUE(v.service.set_cloud_session(session()));
  domain::Snapshot s = loaded(v.service);
  // Creation leaves revision 0, the save makes 1 and storing the session makes 2.
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(content_of(s), content_of(small_memory(2)));
  ASSERT_TRUE(s.cloud_session);
  EXPECT_EQ(s.cloud_session->token.view(), token);
  EXPECT_EQ(s.cloud_session->email, "me@example.com");
  EXPECT_EQ(s.cloud_session->expires_at, 1700000000000);

  // A save from a page that never saw the session, and a merge that
  // carries none, both keep it.
  ASSERT_TRUE(v.service.save(small_memory(2), {}));
  // The merged snapshot carries revision 0 although the vault is at 3. A merge is not refused for
  // that and is stored as revision 4.
  ASSERT_TRUE(v.service.apply_sync(small_memory(0)));
  s = loaded(v.service);
  EXPECT_EQ(s.revision, 4u);
  ASSERT_TRUE(s.cloud_session);
  EXPECT_EQ(s.cloud_session->token.view(), token);

  // It is never part of the snapshot's JSON, in any form.
  for (const std::string& json : {base::json::to_compact(s), base::json::to_pretty(s),
                                  base::json::compact(base::json::to_value(s))}) {
    EXPECT_EQ(json.find(token), std::string::npos) << json;
    EXPECT_EQ(json.find("me@example.com"), std::string::npos) << json;
    // Without its first letter the word matches both cloudSession and CloudSession.
    EXPECT_EQ(json.find("loudSession"), std::string::npos) << json;
  }

  // Signing out clears it, again as a new revision.
  ASSERT_TRUE(v.service.set_cloud_session(std::nullopt));
  s = loaded(v.service);
  EXPECT_EQ(s.revision, 5u);
  EXPECT_FALSE(s.cloud_session);
}

TEST(CloudSession, ClearingWhenNoneIsStoredStillStoresARevision) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_cloud_session(std::nullopt));
  // Revision 1 directly after creation shows that clearing nothing is still written and not
  // skipped.
  EXPECT_EQ(loaded(v.service).revision, 1u);
}

TEST(CloudSession, ADamagedSessionChangesNothingStoredButCountsAsActivity) {
  // Declared before the vault, so it is in place when the service is created and is still there
  // when the service is destroyed.
  vault_test::FakeIdleClock clock;
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  ASSERT_TRUE(v.service.set_cloud_session(session()));
  // Taken after the valid session is stored; the comparison below covers the whole database file.
  const std::string file = vault_test::read_bytes(v.db());
  clock.advance(4min);
  // The three sessions have a token that is too short, an expiry of zero and a token with a line
  // break. Each is wrong in one field only.
  for (const cloud::CloudSession& bad :
       {session("short"), cloud::CloudSession(token, "me@example.com", 0), session(std::string(token) + "\n")}) {
    auto set = v.service.set_cloud_session(bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "云会话损坏，请重新登录");
  }
  EXPECT_TRUE(vault_test::read_bytes(v.db()) == file);
  EXPECT_EQ(loaded(v.service).cloud_session->token.view(), token);
  // 8 minutes have now passed since the valid session was stored, more than the limit of 5. The
  // vault is still open only because the idle time started again at the 4-minute mark.
  clock.advance(4min);
  EXPECT_TRUE(v.service.unlocked());
}

TEST(CloudSession, TheLastRevisionIsRefusedRatherThanWrapped) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  const auto& meta = ServiceAccess::meta(v.service);
  // No test could save its way to the last revision, so the records are encoded here with the
  // service's own key and vault id and written straight to the store. The service then reads them
  // as its own.
  auto records = vault::encode_snapshot(ServiceAccess::vault_key(v.service), meta->vault_id,
                                        small_memory(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(records);
  ASSERT_TRUE(vault::SqliteRecordStore::open(v.db())->write(*meta, *records));
  auto set = v.service.set_cloud_session(session());
  ASSERT_FALSE(set);
  // Adding one to the largest 64-bit value would give 0, and the vault would appear older than its
  // earlier states.
  EXPECT_EQ(set.error(), "记忆库版本已达上限，无法继续保存");
  EXPECT_FALSE(loaded(v.service).cloud_session);
}

// ------------------------------------------------------------ device unlock on this build

std::filesystem::path device_file(const VaultDir& v) { return v.file("nivar.device-unlock.dpapi"); }

TEST(DeviceUnlock, TurningItOnAnswersThatOnlyWindowsHasItAndWritesNothing) {
  vault_test::FakeIdleClock clock;
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  // Listed after the idle setting is stored, so that file belongs to the expected names.
  const auto before = vault_test::listing(v.dir.path());
  clock.advance(4min);
  auto on = v.service.set_device_unlock(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "设备解锁仅支持 Windows");
  EXPECT_EQ(vault_test::listing(v.dir.path()), before);
  EXPECT_FALSE(v.service.device_unlock_enabled());
  clock.advance(4min);
  EXPECT_TRUE(v.service.unlocked());  // the attempt counted as activity

  v.service.lock();
  auto locked = v.service.set_device_unlock(true);
  ASSERT_FALSE(locked);
  // The lock is checked before the platform: a locked vault gets this answer and not the one about
  // Windows.
  EXPECT_EQ(locked.error(), "Vault 已锁定，请重新解锁");
}

TEST(DeviceUnlock, ThePlatformProtectionIsUnavailableBothWays) {
  base::SecretBytes payload(vault::as_bytes(R"({"version":1})"));
  // The payload is moved in, so the caller gives up its buffer with the secret.
  auto protected_bytes = device_unlock::protect(std::move(payload));
  ASSERT_FALSE(protected_bytes);
  EXPECT_EQ(protected_bytes.error(), "设备解锁仅支持 Windows");
  auto back = device_unlock::unprotect(vault::as_bytes("opaque"));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "设备解锁仅支持 Windows");
}

TEST(DeviceUnlock, TurningItOffDeletesTheFileInAnyCase) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  EXPECT_TRUE(v.service.set_device_unlock(false));  // never on
  vault_test::write_bytes(device_file(v), "protected");
  // Only the presence of the file counts here. Its content is not a valid protected payload, and
  // the service still reports device unlock as on.
  ASSERT_TRUE(v.service.device_unlock_enabled());
  EXPECT_TRUE(v.service.set_device_unlock(false));
  EXPECT_FALSE(std::filesystem::exists(device_file(v)));

  // Forgetting the device needs no unlocked vault and no file.
  v.service.lock();
  vault_test::write_bytes(device_file(v), "protected");
  EXPECT_TRUE(v.service.forget_device());
  // The second call finds no file and succeeds as well, so forgetting can be repeated.
  EXPECT_TRUE(v.service.forget_device());
  EXPECT_FALSE(std::filesystem::exists(device_file(v)));

  // std::filesystem::remove would delete an empty directory and report success, so the service
  // must tell a directory from a file to give this error.
  std::filesystem::create_directory(device_file(v));
  auto stuck = v.service.forget_device();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "无法关闭设备解锁");
}

TEST(DeviceUnlock, EnabledMeansARegularFileLinksFollowed) {
  struct Case {
    const char* name;
    // Gets the path of the device file and its directory, where the link cases can place a target.
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*make)(const std::filesystem::path& file, const std::filesystem::path& dir);
    bool enabled;
  };
  const Case cases[] = {
      {"absent", [](const auto&, const auto&) {}, false},
      {"a regular file", [](const auto& f, const auto&) { vault_test::write_bytes(f, "x"); }, true},
      {"an empty file", [](const auto& f, const auto&) { vault_test::write_bytes(f, ""); }, true},
      {"a directory", [](const auto& f, const auto&) { std::filesystem::create_directory(f); }, false},
      {"a link to a file",
       [](const auto& f, const auto& d) {
         vault_test::write_bytes(d / "target", "x");
         std::filesystem::create_symlink(d / "target", f);
       },
       true},
      {"a dangling link", [](const auto& f, const auto& d) { std::filesystem::create_symlink(d / "gone", f); }, false},
  };
  for (const Case& c : cases) {
    vault_test::TempDir dir;
    // No vault is created, which shows that the answer depends on the device file alone.
    VaultService service(dir.path() / "nivar.sqlite");
    c.make(dir.path() / "nivar.device-unlock.dpapi", dir.path());
    EXPECT_EQ(service.device_unlock_enabled(), c.enabled) << c.name;
  }
}

TEST(DeviceUnlock, UnlockingFromTheDeviceOnThisBuild) {
  struct Case {
    const char* name;
    bool create_vault;
    // Being optional separates a missing file from one with 0 bytes; the two give different
    // answers.
    std::optional<std::size_t> file_bytes;  // none: no file
    bool directory;                         // a directory of the file's name instead
    const char* expected;
  };
  // The cases follow the order of the checks: the vault, the presence of the file, its size, then
  // the protection. In the first case a file exists, yet the missing vault is reported. 16,384
  // bytes still reach the protection, while one byte more is refused as damaged before that.
  const Case cases[] = {
      {"no vault", false, 16, false, "尚未创建 Vault"},
      {"device unlock off", true, std::nullopt, false, "这台电脑尚未开启自动解锁"},
      {"16,384 bytes pass the size test", true, 16384, false, "设备解锁仅支持 Windows"},
      {"16,385 bytes", true, 16385, false, "设备解锁文件损坏"},
      {"an empty file", true, 0, false, "设备解锁仅支持 Windows"},
      {"a directory", true, std::nullopt, true, "设备解锁读取失败"},
  };
  for (const Case& c : cases) {
    VaultDir v;
    if (c.create_vault) {
      ASSERT_TRUE(v.create()) << c.name;
    }
    if (c.file_bytes) vault_test::write_bytes(device_file(v), std::string(*c.file_bytes, 'p'));
    if (c.directory) std::filesystem::create_directory(device_file(v));
    auto unlocked = v.service.unlock_device();
    ASSERT_FALSE(unlocked) << c.name;
    EXPECT_EQ(unlocked.error(), c.expected) << c.name;
    // An unlocked vault is locked by the attempt, whatever the answer.
    EXPECT_FALSE(v.service.unlocked()) << c.name;
    // Being locked is not enough: the key bytes themselves must have been overwritten with zeros.
    EXPECT_TRUE(vault_test::all_zero(ServiceAccess::key_buffer(v.service))) << c.name;
    EXPECT_FALSE(ServiceAccess::meta(v.service)) << c.name;
  }
}

// ------------------------------------------------------------ around a platform protection

// A stand-in protection: reverses the bytes and remembers what it was given.
struct StandIn {
  // Declared before scope, so it is destroyed after it and the function that writes here never
  // outlives its target. That function captures this, so a StandIn must stay where it was built.
  std::string last_payload;
  device_unlock::ScopedProtection scope{
      [this](std::span<const std::uint8_t> payload) -> std::expected<std::vector<std::uint8_t>, std::string> {
        last_payload.assign(payload.begin(), payload.end());
        // Reversing is its own inverse: "abc" is stored as "cba" and comes back as "abc". The file
        // therefore differs from the payload, and a test can still work out its exact bytes.
        return std::vector<std::uint8_t>(payload.rbegin(), payload.rend());
      },
      [](std::span<const std::uint8_t> bytes) -> std::expected<base::SecretBytes, std::string> {
        std::vector<std::uint8_t> reversed(bytes.rbegin(), bytes.rend());
        return base::SecretBytes(reversed);
      }};
};

TEST(DeviceUnlockWithProtection, TheProtectedPayloadIsWrittenAndUnlocksTheVault) {
  StandIn protection;
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.save(small_memory(0), {}));
  ASSERT_TRUE(v.service.set_idle_minutes(15));
  const std::string vault_id = ServiceAccess::meta(v.service)->vault_id;
  // The key as it appears in the payload, in decimal numbers with commas between them: the bytes 1
  // and 255 give "1,255".
  const std::string key_numbers = [&] {
    std::string out;
    for (std::uint8_t b : ServiceAccess::vault_key(v.service)) out += (out.empty() ? "" : ",") + std::to_string(b);
    return out;
  }();

  auto on = v.service.set_device_unlock(true);
  ASSERT_TRUE(on) << on.error();
  // Pins the exact text, key order included, because device files already written must stay
  // readable.
  EXPECT_EQ(protection.last_payload, R"({"version":1,"vault_id":")" + vault_id + R"(","key":[)" + key_numbers + "]}");
  const std::string file = vault_test::read_bytes(device_file(v));
  EXPECT_EQ(file, std::string(protection.last_payload.rbegin(), protection.last_payload.rend()));
  EXPECT_EQ(vault_test::mode_of(device_file(v)), 0600u);
  EXPECT_TRUE(v.service.device_unlock_enabled());

  // A second service on the same database that was never given the password, so the key can come
  // only from the device file.
  VaultService other(v.db());
  auto unlocked = other.unlock_device();
  ASSERT_TRUE(unlocked) << unlocked.error();
  // Still revision 1 from the save: neither the idle setting nor turning on device unlock stores a
  // new revision.
  EXPECT_EQ(content_of(*unlocked), content_of(small_memory(1)));
  EXPECT_TRUE(other.unlocked());
  // The idle limit was set through the first service, so this one must have read it from disk
  // while unlocking.
  EXPECT_EQ(other.idle_timeout(), std::chrono::seconds(15 * 60));
  EXPECT_EQ(ServiceAccess::meta(other)->vault_id, vault_id);
  EXPECT_TRUE(other.load());
}

TEST(DeviceUnlockWithProtection, APayloadOfAnotherVaultOrDamagedIsRefused) {
  StandIn protection;
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_device_unlock(true));
  // Copied now as the genuine payload, from which the damaged ones are made.
  const std::string payload = protection.last_payload;
  auto protect = [](std::string_view text) { return std::string(text.rbegin(), text.rend()); };
  // The payload with one change, written as the service writes it.
  auto changed = [&](auto change) {
    auto key = base::json::from_text<vault::DeviceKey>(payload);
    // A fatal assertion cannot be used in a lambda that returns a string. This marker takes its
    // place, and the loop below checks for it.
    if (!key) return std::string("unreadable");
    change(*key);
    base::SecretBytes text = vault::write_device_key(*key);
    return std::string(text.view());
  };

  struct Case {
    const char* name;
    std::string payload;
    const char* expected;
  };
  // The first five payloads are refused as a damaged file. The last has the right form, vault id
  // and key length, so it passes those checks and fails only when the key is tried on the vault.
  const Case cases[] = {
      {"not JSON", "garbage", "设备解锁文件损坏"},
      {"an unknown key", payload.substr(0, payload.size() - 1) + R"(,"extra":1})", "设备解锁文件损坏"},
      {"version 2", changed([](vault::DeviceKey& k) { k.version = 2; }), "设备解锁文件损坏"},
      {"another vault's id", changed([](vault::DeviceKey& k) { k.vault_id = "00000000-0000-4000-8000-000000000000"; }),
       "设备解锁文件损坏"},
      {"a key of 31 bytes", changed([](vault::DeviceKey& k) { k.key.resize(31); }), "设备解锁文件损坏"},
      {"another key", changed([](vault::DeviceKey& k) { k.key[0] ^= 1; }), "认证失败：密码错误或数据被篡改"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.payload, "unreadable") << c.name;
    vault_test::write_bytes(device_file(v), protect(c.payload));
    // Unlocked again in each round, since the attempt before it locked the vault. Otherwise the
    // check that a failed attempt locks would hold trivially.
    ASSERT_TRUE(v.service.unlock(vault_test::password)) << c.name;
    auto unlocked = v.service.unlock_device();
    ASSERT_FALSE(unlocked) << c.name;
    EXPECT_EQ(unlocked.error(), c.expected) << c.name;
    EXPECT_FALSE(v.service.unlocked()) << c.name;
  }
  // The genuine payload still unlocks, so the refusals came from the changes and the vault itself
  // was not harmed.
  vault_test::write_bytes(device_file(v), protect(payload));
  EXPECT_TRUE(v.service.unlock_device());
}

TEST(DeviceUnlockWithProtection, AFailedWriteLeavesNoFileBehind) {
  StandIn protection;
  VaultDir v;
  ASSERT_TRUE(v.create());
  // A directory that is not empty stands where the file should go. A file cannot replace it
  // whatever rights the user has, so the write fails even when the tests run as root.
  std::filesystem::create_directories(device_file(v) / "inside");
  auto on = v.service.set_device_unlock(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "设备解锁保存失败");
  // The failed save must also clear away the temporary file it may have written first.
  for (const std::string& name : vault_test::listing(v.dir.path())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
}

}  // namespace
