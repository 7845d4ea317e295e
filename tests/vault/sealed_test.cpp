// Sealed local records: small settings encrypted with the vault key in
// files beside the database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <string>

#include "service_support.h"
#include "vault/sealed.h"

namespace {

using namespace std::chrono_literals;
using vault::ServiceAccess;
using vault_test::VaultDir;

std::string read_text(const vault::VaultService& service, std::string_view name) {
  auto read = service.read_local(name);
  if (!read) return "ERROR " + read.error();
  if (!*read) return "ABSENT";
  return std::string((*read)->view());
}

// A file of `size` bytes (all zero, sparse: nothing is written).
void sized_file(const std::filesystem::path& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(SealedRecords, SealAndReadBack) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  EXPECT_EQ(read_text(v.service, "sync"), "ABSENT");
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes(R"({"state":1})")));
  EXPECT_EQ(read_text(v.service, "sync"), R"({"state":1})");
  EXPECT_EQ(vault_test::mode_of(v.file("nivar.sync")), 0600u);

  // The file is one compact EncryptedRecord named after the record.
  auto record = base::json::from_text<vault::EncryptedRecord>(vault_test::read_bytes(v.file("nivar.sync")));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->id, "sync");
  EXPECT_EQ(record->nonce.size(), 24u);
  EXPECT_EQ(record->ciphertext.size(), std::string_view(R"({"state":1})").size() + 16);
  EXPECT_EQ(vault_test::read_bytes(v.file("nivar.sync")), base::json::to_compact(*record));

  // An empty plaintext is a record too.
  ASSERT_TRUE(v.service.seal_local("sync", {}));
  EXPECT_EQ(read_text(v.service, "sync"), "");
}

TEST(SealedRecords, EverySealDrawsAFreshNonce) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("same")));
  std::string first = vault_test::read_bytes(v.file("nivar.sync"));
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("same")));
  std::string second = vault_test::read_bytes(v.file("nivar.sync"));
  EXPECT_NE(first, second);
  EXPECT_EQ(read_text(v.service, "sync"), "same");
  vault_test::write_bytes(v.file("nivar.sync"), first);
  EXPECT_EQ(read_text(v.service, "sync"), "same");
}

TEST(SealedRecords, TheNameNotTheIdInTheFileBindsARecord) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("state")));
  std::string sealed = vault_test::read_bytes(v.file("nivar.sync"));

  std::string renamed = sealed;
  renamed.replace(renamed.find(R"("id":"sync")"), 11, R"("id":"other")");
  vault_test::write_bytes(v.file("nivar.sync"), renamed);
  EXPECT_EQ(read_text(v.service, "sync"), "state");

  vault_test::write_bytes(v.file("nivar.lock-policy"), sealed);
  EXPECT_EQ(read_text(v.service, "lock-policy"), "ERROR 认证失败：密码错误或数据被篡改");
}

TEST(SealedRecords, ARecordOfAnotherVaultKeyFailsAuthentication) {
  VaultDir a;
  ASSERT_TRUE(a.create());
  ASSERT_TRUE(a.service.seal_local("sync", vault::as_bytes("state")));
  VaultDir b;
  ASSERT_TRUE(b.create());
  std::filesystem::copy_file(a.file("nivar.sync"), b.file("nivar.sync"));
  EXPECT_EQ(read_text(b.service, "sync"), "ERROR 认证失败：密码错误或数据被篡改");
}

TEST(SealedRecords, ReadFailures) {
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  const Case cases[] = {
      {"not JSON", "garbage", "ERROR 同步设置损坏"},
      {"an unknown key", R"({"id":"sync","nonce":[],"ciphertext":[],"x":1})", "ERROR 同步设置损坏"},
      {"a second value", R"({"id":"sync","nonce":[],"ciphertext":[]} {})", "ERROR 同步设置损坏"},
      {"a 12-byte nonce", R"({"id":"sync","nonce":[1,2,3,4,5,6,7,8,9,10,11,12],"ciphertext":[]})",
       "ERROR 加密记录损坏"},
      {"an empty file", "", "ERROR 同步设置损坏"},
  };
  VaultDir v;
  ASSERT_TRUE(v.create());
  for (const Case& c : cases) {
    vault_test::write_bytes(v.file("nivar.sync"), c.content);
    EXPECT_EQ(read_text(v.service, "sync"), c.expected) << c.name;
  }
}

// Only a missing file is absent. Anything else that stands in the way, or
// that cannot be inspected, is a failure to read: taking it for "no
// setting" would silently drop the user's idle lock.
TEST(SealedRecords, OnlyAMissingFileIsAbsent) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  std::filesystem::create_directory(v.file("nivar.sync"));
  EXPECT_EQ(read_text(v.service, "sync"), "ERROR 同步设置读取失败");

  std::filesystem::create_symlink("nivar.lock-policy", v.file("nivar.lock-policy"));  // a loop: ELOOP
  EXPECT_EQ(read_text(v.service, "lock-policy"), "ERROR 同步设置读取失败");

  std::filesystem::create_symlink("absent-target", v.file("nivar.x"));  // dangling: ENOENT
  EXPECT_EQ(read_text(v.service, "x"), "ABSENT");

  // A path through a regular file: ENOTDIR, absent as well.
  vault_test::write_bytes(v.file("nivar.plain"), "x");
  EXPECT_EQ(read_text(v.service, "plain/sub"), "ABSENT");
}

TEST(SealedRecords, AFileOfMoreThan128MiBIsRefused) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  sized_file(v.file("nivar.sync"), vault::max_sealed_bytes);
  EXPECT_EQ(read_text(v.service, "sync"), "ERROR 同步设置损坏");
  sized_file(v.file("nivar.sync"), vault::max_sealed_bytes + 1);
  EXPECT_EQ(read_text(v.service, "sync"), "ERROR 同步设置超过容量限制");
}

// CI runs as root, so permissions cannot make the rename fail; a non-empty
// directory at the target can.
TEST(SealedRecords, AFailedSealLeavesTheOldRecordAndNoTemporaryFile) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(15));
  const auto after_success = vault_test::listing(v.dir.path());
  EXPECT_EQ(after_success, (std::set<std::string>{"nivar.lock-policy", "nivar.sqlite", "nivar.sqlite-lock"}));

  std::filesystem::create_directory(v.file("nivar.sync"));
  vault_test::write_bytes(v.file("nivar.sync") / "inside", "x");
  const auto before = vault_test::listing(v.dir.path());
  auto sealed = v.service.seal_local("sync", vault::as_bytes("state"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "同步设置保存失败");
  EXPECT_EQ(vault_test::listing(v.dir.path()), before);
  EXPECT_TRUE(std::filesystem::exists(v.file("nivar.sync") / "inside"));

  // The idle setting goes through the same seal and keeps its old value.
  std::filesystem::remove(v.file("nivar.lock-policy"));
  std::filesystem::create_directory(v.file("nivar.lock-policy"));
  vault_test::write_bytes(v.file("nivar.lock-policy") / "inside", "x");
  auto set = v.service.set_idle_minutes(5);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "同步设置保存失败");
  EXPECT_EQ(v.service.idle_timeout(), std::chrono::seconds(900));
}

TEST(SealedRecords, SealingNeedsADirectory) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  // The data directory vanished while the vault was unlocked.
  vault::VaultService moved(v.db());
  ASSERT_TRUE(moved.unlock(vault_test::password));
  moved.set_path(v.file("gone") / "nivar.sqlite");
  auto sealed = moved.seal_local("sync", vault::as_bytes("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "无法保存同步设置");

  moved.set_path("");
  auto nameless = moved.seal_local("sync", vault::as_bytes("x"));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "数据目录不可用");
}

TEST(SealedRecords, ClearingTheSyncState) {
  VaultDir v;
  EXPECT_TRUE(v.service.clear_sync());  // no vault at all
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("state")));
  ASSERT_TRUE(v.service.seal_local("lock-policy", vault::as_bytes("5")));
  v.service.lock();
  EXPECT_TRUE(v.service.clear_sync());
  EXPECT_TRUE(v.service.clear_sync());
  EXPECT_FALSE(std::filesystem::exists(v.file("nivar.sync")));
  EXPECT_TRUE(std::filesystem::exists(v.file("nivar.lock-policy")));

  std::filesystem::create_directory(v.file("nivar.sync"));
  auto refused = v.service.clear_sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法关闭同步");
}

TEST(SealedRecords, ForgettingTheDevice) {
  VaultDir v;
  EXPECT_TRUE(v.service.forget_device());
  vault_test::write_bytes(v.file("nivar.device-unlock.dpapi"), "protected");
  EXPECT_TRUE(v.service.forget_device());
  EXPECT_FALSE(std::filesystem::exists(v.file("nivar.device-unlock.dpapi")));
  std::filesystem::create_directory(v.file("nivar.device-unlock.dpapi"));
  auto refused = v.service.forget_device();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法关闭设备解锁");
}

// A reader's decoded value is kept with the file text it came from: it
// answers while the file holds that text byte for byte, and only then.
TEST(SealedRecords, AKeptValueAnswersOnlyForItsOwnText) {
  VaultDir v;
  vault_test::FakeIdleClock clock;
  ASSERT_TRUE(v.create());
  int decoded = 0;
  const vault::VaultService::LocalDecoder decode =
      [&](std::span<const std::uint8_t> plaintext) -> std::expected<std::any, std::string> {
    ++decoded;
    std::string text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    if (text == "refused") return std::unexpected(std::string("decoder refuses"));
    return std::any(text);
  };
  // What a read answers, and whether it decoded.
  auto read = [&](std::string_view name = "sync") {
    const int before = decoded;
    auto value = v.service.read_local_as(name, decode);
    std::string out = !value ? "ERROR " + value.error() : !*value ? "ABSENT" : std::any_cast<std::string>(**value);
    return out + (decoded > before ? " (decoded)" : " (kept)");
  };
  const auto file = v.file("nivar.sync");

  EXPECT_EQ(read(), "ABSENT (kept)");
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("first")));
  const std::string first = vault_test::read_bytes(file);
  EXPECT_EQ(read(), "first (decoded)");
  EXPECT_EQ(read(), "first (kept)");

  // A seal with a value keeps that value for the text it wrote.
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("second"), std::any(std::string("second as kept"))));
  const std::string second = vault_test::read_bytes(file);
  EXPECT_EQ(read(), "second as kept (kept)");
  // The same bytes in a new file are the same text.
  vault_test::write_bytes(v.file("copy"), second);
  std::filesystem::rename(v.file("copy"), file);
  EXPECT_EQ(read(), "second as kept (kept)");

  // Any other text is read in full, with every check.
  vault_test::write_bytes(file, first);
  EXPECT_EQ(read(), "first (decoded)");
  // Of the same length, as the kept text is.
  std::string flipped = first;
  flipped[flipped.rfind(']') - 1] ^= 1;  // the last digit of the tag
  vault_test::write_bytes(file, flipped);
  EXPECT_EQ(read(), "ERROR 认证失败：密码错误或数据被篡改 (kept)");
  vault_test::write_bytes(file, second);
  EXPECT_EQ(read(), "second (decoded)");
  ASSERT_TRUE(v.service.seal_local("sync", vault::as_bytes("refused")));
  EXPECT_EQ(read(), "ERROR decoder refuses (decoded)");
  EXPECT_EQ(read(), "ERROR decoder refuses (decoded)") << "a refused text is not kept";
  std::filesystem::remove(file);
  EXPECT_EQ(read(), "ABSENT (kept)");

  // One record at a time.
  vault_test::write_bytes(file, first);
  EXPECT_EQ(read(), "first (decoded)");
  ASSERT_TRUE(v.service.seal_local("lock-policy", vault::as_bytes("0")));
  EXPECT_EQ(read("lock-policy"), "0 (decoded)");
  EXPECT_EQ(read(), "first (decoded)");

  // Dropped with the key: on a lock, at the idle lock, when sync is turned
  // off and when the service is pointed elsewhere.
  auto keeps = [&] { return ServiceAccess::keeps_local(v.service); };
  EXPECT_TRUE(keeps());
  v.service.lock();
  EXPECT_FALSE(keeps());
  EXPECT_EQ(read(), "ERROR Vault 已锁定 (kept)");
  ASSERT_TRUE(v.service.unlock(vault_test::password));
  EXPECT_EQ(read(), "first (decoded)");
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  EXPECT_EQ(read(), "first (kept)");
  clock.advance(6min);
  EXPECT_EQ(read(), "ERROR Vault 已锁定 (kept)");
  EXPECT_FALSE(v.service.touch());
  EXPECT_FALSE(keeps());
  ASSERT_TRUE(v.service.unlock(vault_test::password));
  EXPECT_EQ(read(), "first (decoded)");
  ASSERT_TRUE(v.service.clear_sync());
  EXPECT_FALSE(keeps());
  vault_test::write_bytes(file, first);
  EXPECT_EQ(read(), "first (decoded)");
  v.service.set_path(v.db());
  EXPECT_FALSE(keeps());
}

TEST(SealedRecords, OnlyTheLastExtensionIsReplaced) {
  vault_test::TempDir dir;
  vault::ScopedCreationKdfParams cheap(vault_test::cheap_kdf);
  vault::VaultService service(dir.path() / "my.vault.sqlite");
  ASSERT_TRUE(service.initialize(vault_test::password));
  ASSERT_TRUE(service.seal_local("sync", vault::as_bytes("x")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "my.vault.sync"));
}

}  // namespace
