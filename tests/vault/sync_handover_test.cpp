// The sync hand-over: the payload built from a snapshot, the checks a
// downloaded payload goes through, conflict copies, and storing a merge.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "service_support.h"
#include "vault/backup.h"
#include "vault/codec.h"
#include "vault/record_store.h"

namespace {

using namespace std::chrono_literals;
using vault::Backup;
using vault::ServiceAccess;
using vault::VaultService;
using vault_test::content_of;
using vault_test::password;
using vault_test::small_memory;
using vault_test::VaultDir;

// A vault holding the small memory at revision 1.
struct Synced {
  VaultDir v;
  // Neither a failed create nor a failed save stops construction. A test sees the failure later,
  // when a payload or service call it asserts on goes wrong.
  Synced() {
    if (v.create()) (void)v.service.save(small_memory(0), {});
  }
  // Folds the result into one string so a test can compare text and error alike. A good payload
  // opens with a brace, so the "ERROR " prefix cannot be confused with one.
  std::string payload(const domain::Snapshot& s) {
    auto p = v.service.sync_backup(s);
    return p ? *p : "ERROR " + p.error();
  }
};

// Text that does not parse gives a default Backup and drops the parse error, so the failure shows
// up in whatever the caller compares next.
Backup document_of(const std::string& text) {
  auto d = base::json::from_text<Backup>(text);
  return d ? std::move(*d) : Backup{};
}

// Stores `snapshot` as it is, bypassing the service's rules.
void store_directly(const VaultService& service, const domain::Snapshot& snapshot) {
  // The ASSERT macros return from this helper, not from the test that called it. The caller goes
  // on after a failure here and meets it again in its own checks.
  const auto& meta = ServiceAccess::meta(service);
  ASSERT_TRUE(meta);
  // Encrypting under the service's own key and vault id, and writing its header back unchanged, is
  // what lets the open service read the result as its own memory.
  auto records = vault::encode_snapshot(ServiceAccess::vault_key(service), meta->vault_id, snapshot);
  ASSERT_TRUE(records) << records.error();
  auto store = vault::SqliteRecordStore::open(service.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write(*meta, *records));
}

// A failed load becomes a default snapshot, so it surfaces as a mismatch in the caller's
// comparison and not as an error text.
domain::Snapshot loaded(const VaultService& service) {
  auto s = service.load();
  return s ? std::move(*s) : domain::Snapshot{};
}

TEST(SyncHandover, APayloadIsABackupDocumentOfTheGivenSnapshotUnderThisVault) {
  Synced s;
  domain::Snapshot portable = small_memory(0);
  // Makes the snapshot differ from the stored one. A payload built from the database instead of
  // the argument would then fail the content comparisons below.
  portable.entities.pop_back();
  const std::string file = vault_test::read_bytes(s.v.db());
  const std::string first = s.payload(portable);
  const std::string second = s.payload(portable);
  ASSERT_FALSE(first.starts_with("ERROR")) << first;
  // Pins the key order and the compact spacing at the head of the document, which a comparison of
  // parsed values would not notice.
  EXPECT_TRUE(first.starts_with(R"({"format":"pemko-nivar-backup","version":1,"meta":{"vaultId":")"));
  EXPECT_EQ(document_of(first).meta, *ServiceAccess::meta(s.v.service));
  // Parsing and writing again must give the same bytes, so the payload holds no stray whitespace
  // and no key that Backup does not have.
  EXPECT_EQ(first, base::json::to_compact(document_of(first)));
  // Fresh record ids and nonces every time, the same content.
  EXPECT_NE(first, second);
  EXPECT_NE(document_of(first).records[0].id, document_of(second).records[0].id);
  auto a = s.v.service.decode_sync(first);
  auto b = s.v.service.decode_sync(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->revision, 0u);  // the revision as given, not the stored one
  EXPECT_EQ(content_of(*a), content_of(portable));
  EXPECT_EQ(content_of(*b), content_of(portable));
  // Nothing is stored.
  EXPECT_TRUE(vault_test::read_bytes(s.v.db()) == file);
}

// Locked and idle vaults: tests/vault/locked_test.cpp.
TEST(SyncHandover, APayloadIsRefusedWhenInvalidAndRecordsNoActivity) {
  // Declared before the vault so that it is in place when the vault is created and, as locals are
  // destroyed in reverse order, is still there when the vault goes away.
  vault_test::FakeIdleClock clock;
  Synced s;
  ASSERT_TRUE(s.v.service.set_idle_minutes(5));
  domain::Snapshot broken = small_memory(0);
  broken.entities[0].status = "active";
  EXPECT_EQ(s.payload(broken), "ERROR 无效资产状态");

  const auto activity = ServiceAccess::last_activity(s.v.service);
  ASSERT_FALSE(s.payload(small_memory(0)).starts_with("ERROR"));
  EXPECT_EQ(ServiceAccess::last_activity(s.v.service), activity);  // no activity recorded
}

// A memory whose payload is longer than 128 MiB while its records stay
// within the codec's limits: byte strings are written as decimal numbers,
// about 3.6 characters for each byte of ciphertext.
TEST(SyncHandover, APayloadOver128MiBIsRefusedLikeABackup) {
  Synced s;
  domain::Snapshot big = small_memory(0);
  domain::Entity& server = big.entities[2];
  const std::string value(99990, 'a');
  // 400 values of 99,990 bytes make 39,996,000 bytes. At about 3.6 characters each that is some
  // 144 million characters, past the limit of 134,217,728. Halving the count would bring the
  // payload back under the limit and the test would no longer reach the refusal.
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    server.fields.push_back(vault_test::text_field(server, std::string("f-big-").append(n), std::string("k").append(n), value));
  }
  EXPECT_EQ(s.payload(big), "ERROR 备份超过 128 MiB");
}

// The table follows the order of the checks: the text must parse, then format and version must
// match, then the vault id, then the rest of the header, and last the records must decrypt and be
// complete. The wording of each error tells which check answered.
TEST(SyncHandover, EveryCheckOfADownloadedPayloadInOrder) {
  Synced s;
  // Holds the same memory as the first vault, so its payload is refused for the vault it belongs
  // to and not for its content.
  Synced other;
  const std::string good = s.payload(small_memory(0));
  ASSERT_FALSE(good.starts_with("ERROR")) << good;
  const std::string elsewhere = other.payload(small_memory(0));
  ASSERT_FALSE(elsewhere.starts_with("ERROR")) << elsewhere;

  // Parses the good payload afresh for each case, so edits do not add up and a case differs from a
  // valid document just where its lambda changed it.
  auto changed = [&](std::function<void(Backup&)> change) {
    Backup d = document_of(good);
    change(d);
    return base::json::to_compact(d);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // nullptr: decodes to the payload's snapshot
  };
  const Case cases[] = {
      {"garbage", "not a backup", "远端不是澄页加密备份"},
      {"an empty text", "", "远端不是澄页加密备份"},
      {"text after the document", good + " x", "远端不是澄页加密备份"},
      {"an extra key", good.substr(0, good.size() - 1) + R"(,"extra":1})", "远端不是澄页加密备份"},
      {"version 2", changed([](Backup& d) { d.version = 2; }), "远端备份版本不支持"},
      {"another format", changed([](Backup& d) { d.format = "pemko-nivar"; }), "远端备份版本不支持"},
      {"another vault", elsewhere, "REMOTE_VAULT_DIFFERENT"},
      {"another vault, whatever its header holds",
       [&] {
         // The header is edited on top of the foreign vault id. Still getting the different-vault
         // answer shows that the id is compared before the other header fields.
         Backup d = document_of(elsewhere);
         d.meta.kdf_params.iterations = 9;
         d.version = 1;
         return base::json::to_compact(d);
       }(),
       "REMOTE_VAULT_DIFFERENT"},
      {"a changed salt", changed([](Backup& d) { d.meta.salt[0] ^= 1; }), "远端库头已更改，已停止同步"},
      {"a changed cost", changed([](Backup& d) { d.meta.kdf_params.memory_kib *= 2; }), "远端库头已更改，已停止同步"},
      {"a changed KDF name", changed([](Backup& d) { d.meta.kdf_name = "Argon2i"; }), "远端库头已更改，已停止同步"},
      {"a changed cipher suite", changed([](Backup& d) { d.meta.cipher_suite = "AES"; }), "远端库头已更改，已停止同步"},
      {"a changed format version", changed([](Backup& d) { d.meta.format_version = 2; }), "远端库头已更改，已停止同步"},
      {"a wrapped key with another nonce", changed([](Backup& d) { d.meta.wrapped_key.nonce[3] ^= 1; }),
       "远端库头已更改，已停止同步"},
      {"a wrapped key with another ciphertext", changed([](Backup& d) { d.meta.wrapped_key.ciphertext[0] ^= 1; }),
       "远端库头已更改，已停止同步"},
      {"a wrapped key that differs only in its id", changed([](Backup& d) { d.meta.wrapped_key.id = "other"; }),
       nullptr},
      {"the array form",
       [&] {
         // Writes the same document by position, as format, version, meta and records without
         // their keys. The parser accepts this form, so the later checks have to hold for it too.
         Backup d = document_of(good);
         return R"(["pemko-nivar-backup",1,)" + base::json::to_compact(d.meta) + "," +
                base::json::to_compact(d.records) + "]";
       }(),
       nullptr},
      {"an altered record", changed([](Backup& d) { d.records[0].ciphertext[0] ^= 1; }),
       "完整性校验失败：记录缺失或被篡改"},
      {"a record left out", changed([](Backup& d) { d.records.erase(d.records.begin()); }),
       "完整性校验失败：记录缺失或被篡改"},
  };
  for (const Case& c : cases) {
    auto got = s.v.service.decode_sync(c.text);
    if (!c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(content_of(*got), content_of(small_memory(0))) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
}

// Both texts are equally unparsable, so the error alone shows how far each one got. At exactly
// max_backup_bytes the text still reaches the parser; one character more and the length test
// answers first.
TEST(SyncHandover, TheLengthIsTestedBeforeAnythingIsParsed) {
  Synced s;
  std::string text(vault::max_backup_bytes, 'x');
  auto exact = s.v.service.decode_sync(text);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error(), "远端不是澄页加密备份");
  text.push_back('x');
  auto over = s.v.service.decode_sync(text);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "同步文件超过容量限制");
}

TEST(SyncHandover, TheFormTestsComeBeforeTheStateTests) {
  vault_test::FakeIdleClock clock;
  Synced s;
  // Taken while the vault is open, because the last case below needs a valid payload to present to
  // the locked vault.
  const std::string good = s.payload(small_memory(0));
  ASSERT_TRUE(s.v.service.set_idle_minutes(5));
  // Past its idle time the vault still decodes: sync has tested it before
  // the pass began.
  clock.advance(10min);
  EXPECT_TRUE(s.v.service.decode_sync(good));

  s.v.service.lock();
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The first two cases get the same errors as on an open vault. The lock is reported just for the
  // payload that passes the form tests.
  const Case cases[] = {
      {"damaged", "{", "远端不是澄页加密备份"},
      {"version 2", base::json::to_compact([&] {
         Backup d = document_of(good);
         d.version = 2;
         return d;
       }()),
       "远端备份版本不支持"},
      {"this vault's payload", good, "Vault 已锁定"},
  };
  for (const Case& c : cases) {
    auto got = s.v.service.decode_sync(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

// A directory that does not exist gives an empty list, so a test can check that nothing was
// written without caring whether the directory was made.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const std::string& name : vault_test::listing(dir)) out.push_back(name);
  return out;
}

TEST(SyncHandover, ConflictCopiesComeInPairsTheRemoteOneByteForByte) {
  Synced s;
  const auto conflicts = s.v.file("sync-conflicts");
  // Whatever was downloaded, valid UTF-8 or not, with a NUL inside.
  std::string remote = "remote \xff\xfe payload";
  // The NUL has to be appended on its own: a string built from a literal ends at the first NUL and
  // would lose the tail.
  remote.push_back('\0');
  remote.append("tail");
  const std::string other_remote = s.payload(small_memory(0));
  ASSERT_TRUE(s.v.service.preserve_sync(remote));
  ASSERT_TRUE(s.v.service.preserve_sync(other_remote));

  const auto names = names_in(conflicts);
  // Two calls, each leaving a local and a remote copy.
  ASSERT_EQ(names.size(), 4u);
  std::vector<std::string> uuids;
  // The suffix is 11 characters long, so cutting it off leaves the UUID that the two files of a
  // pair share.
  for (const std::string& name : names)
    if (name.ends_with("-local.json")) uuids.push_back(name.substr(0, name.size() - 11));
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_NE(uuids[0], uuids[1]);
  for (const std::string& uuid : uuids) {
    EXPECT_TRUE(vault_test::is_lower_v4(uuid)) << uuid;
    EXPECT_TRUE(std::filesystem::exists(conflicts / (uuid + "-remote.json"))) << uuid;
    EXPECT_EQ(vault_test::mode_of(conflicts / (uuid + "-local.json")), 0600u);
  }
  const std::string first_remote = vault_test::read_bytes(conflicts / (uuids[0] + "-remote.json"));
  const std::string second_remote = vault_test::read_bytes(conflicts / (uuids[1] + "-remote.json"));
  // The names are random, so the listing order says nothing about which call came first. Either
  // assignment is right as long as both payloads are there.
  EXPECT_TRUE((first_remote == remote && second_remote == other_remote) ||
              (first_remote == other_remote && second_remote == remote));
  EXPECT_EQ(vault_test::mode_of(conflicts), 0700u);

  // The local copy is this vault's backup: it restores with the password.
  auto backup = s.v.service.backup();
  ASSERT_TRUE(backup);
  const std::string local = vault_test::read_bytes(conflicts / (uuids[0] + "-local.json"));
  // Equal bytes mean that backup() repeats itself while the vault is unchanged, unlike
  // sync_backup, which makes fresh ids and nonces on each call.
  EXPECT_EQ(local, *backup);
  vault_test::TempDir fresh;
  VaultService restored(fresh.path() / "nivar.sqlite");
  auto snapshot = restored.restore(local, password);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(content_of(*snapshot), content_of(small_memory(1)));
}

TEST(SyncHandover, ConflictCopyFailures) {
  {
    Synced s;
    s.v.service.lock();
    auto kept = s.v.service.preserve_sync("remote");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "Vault 已锁定");
    EXPECT_TRUE(names_in(s.v.file("sync-conflicts")).empty());
  }
  {
    Synced s;
    // An ordinary file under the directory's name keeps the directory from being created, even for
    // a user whom permissions would not stop.
    vault_test::write_bytes(s.v.file("sync-conflicts"), "a file in the way");
    auto kept = s.v.service.preserve_sync("remote");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "冲突备份目录无法创建");
  }
  {
    // This service never opened a vault, yet the error names the data directory and not the lock,
    // so the directory is tested first.
    VaultService nowhere(std::filesystem::path("/"));
    auto kept = nowhere.preserve_sync("remote");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "数据目录不可用");
  }
}

// A disk that fills up part-way through the remote copy: the local copy
// stays, and no cut-off remote copy is left for the user to mistake for
// the payload that was downloaded.
TEST(SyncHandover, AConflictCopyCutOffByAFullDiskLeavesNoPartOfIt) {
  Synced s;
  auto backup = s.v.service.backup();
  ASSERT_TRUE(backup);
  // The limit set below is the backup's size plus 4096 bytes. The local copy fits under it, while
  // this text, 1 MiB longer than the backup, runs into it after part of it could be written.
  const std::string remote(backup->size() + (1u << 20), 'r');

  // A file-size limit stands in for the full disk: writes past it fail
  // with EFBIG instead of raising the signal.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
  limited.rlim_cur = backup->size() + 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // No assertion stands between this call and the two restoring lines. An early return there would
  // leave the small file limit in force for the tests that run later in this process.
  auto kept = s.v.service.preserve_sync(remote);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "远端冲突备份失败");
  const auto names = names_in(s.v.file("sync-conflicts"));
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[0].ends_with("-local.json")) << names[0];
  EXPECT_EQ(vault_test::read_bytes(s.v.file("sync-conflicts") / names[0]), *backup);
}

ai::AiConfig model(std::string name) {
  ai::AiConfig c = ai::AiConfig::default_();
  c.model = std::move(name);
  return c;
}

TEST(SyncHandover, AMergeKeepsThisDevicesModelAndSessionAndTakesTheNextRevision) {
  vault_test::FakeIdleClock clock;
  Synced s;
  domain::Snapshot local = loaded(s.v.service);
  local.ai_config = model(std::string(ai::local_model_small));
  ASSERT_TRUE(s.v.service.save(local, {}));
  ASSERT_TRUE(s.v.service.set_cloud_session(cloud::CloudSession("local-token-0123456789", "me@example.com", 5)));
  const std::uint64_t before = loaded(s.v.service).revision;
  // Creation with its first save gives revision 1, the save above 2 and storing the session 3.
  ASSERT_EQ(before, 3u);

  // Revision 77 is far from the stored one on purpose: the result must be 4, counted from this
  // vault and not from the incoming snapshot.
  domain::Snapshot merged = small_memory(77);
  merged.entities.push_back(vault_test::entity("e-new", "New"));
  merged.ai_config = model(std::string(ai::local_model_large));
  merged.cloud_session = cloud::CloudSession("remote-token-0123456789", "them@example.com", 9);
  const auto activity = ServiceAccess::last_activity(s.v.service);
  // Time has to move before the merge, or a newly recorded activity would carry the same time as
  // the old one and pass unnoticed.
  clock.advance(1min);
  auto applied = s.v.service.apply_sync(merged);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(ServiceAccess::last_activity(s.v.service), activity);  // no activity recorded

  // Checks the returned snapshot and a fresh load alike, so the caller is handed what was really
  // stored. The four entities are the three of the small memory and the new one.
  for (const domain::Snapshot& got : {*applied, loaded(s.v.service)}) {
    EXPECT_EQ(got.revision, before + 1);
    ASSERT_TRUE(got.ai_config);
    EXPECT_EQ(got.ai_config->model, ai::local_model_small);
    ASSERT_TRUE(got.cloud_session);
    EXPECT_EQ(got.cloud_session->token.view(), "local-token-0123456789");
    EXPECT_EQ(got.entities.size(), 4u);
  }
  // An open page holding the older revision must reload.
  auto stale = s.v.service.save(local, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "数据已在插件或其他入口更新；请刷新后重试");
}

// The device's own settings win even when they are absent: the incoming model and session must not
// fill the gap, either in the result or in the store.
TEST(SyncHandover, AMergeDropsIncomingModelAndSessionWhenThisDeviceHasNone) {
  Synced s;
  domain::Snapshot merged = small_memory(0);
  merged.ai_config = model(std::string(ai::local_model_large));
  merged.cloud_session = cloud::CloudSession("remote-token-0123456789", "them@example.com", 9);
  auto applied = s.v.service.apply_sync(merged);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->revision, 2u);
  const domain::Snapshot stored = loaded(s.v.service);
  EXPECT_FALSE(stored.ai_config);
  EXPECT_FALSE(stored.cloud_session);
  EXPECT_FALSE(applied->ai_config);
  EXPECT_FALSE(applied->cloud_session);
}

TEST(SyncHandover, AMergeMayDropALinkedEntityWithoutConfirmation) {
  Synced s;
  // Revision 1 is the stored one, so the save below is refused for the dropped link and not for
  // being out of date.
  domain::Snapshot merged = small_memory(1);
  std::erase_if(merged.entities, [](const domain::Entity& e) { return e.id == "e-account"; });
  // The relations go along with the entity; one still naming it would make the snapshot invalid,
  // which a merge refuses as well.
  merged.relations.clear();
  auto saved = s.v.service.save(merged, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "实体仍有关系；需要明确确认解除关系后删除");
  auto applied = s.v.service.apply_sync(merged);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(content_of(loaded(s.v.service)), content_of([&] {
              domain::Snapshot expected = merged;
              expected.revision = 2;
              return expected;
            }()));
}

TEST(SyncHandover, ARefusedMergeStoresNothing) {
  vault_test::FakeIdleClock clock;
  Synced s;
  ASSERT_TRUE(s.v.service.set_idle_minutes(5));
  const std::string file = vault_test::read_bytes(s.v.db());

  domain::Snapshot invalid = small_memory(1);
  invalid.relations[0].target_id = "nobody";
  auto refused = s.v.service.apply_sync(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "关系引用了不存在的实体");

  // Exactly the idle time set above, so reaching the limit already counts as idle.
  clock.advance(5min);
  auto idle = s.v.service.apply_sync(small_memory(1));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "Vault 已锁定");
  // The refusal reads like that of a locked vault, but the key is still in memory: apply_sync
  // turns the merge away without wiping it.
  EXPECT_FALSE(vault_test::all_zero(ServiceAccess::key_buffer(s.v.service)));
  EXPECT_TRUE(vault_test::read_bytes(s.v.db()) == file);
}

TEST(SyncHandover, AMergeOnTheLastRevisionIsRefusedRatherThanWrapped) {
  Synced s;
  // Written past the service because save assigns the revision itself, and counting up to the
  // largest 64-bit value is out of reach. One more step would wrap to 0 and make the newest memory
  // look like the oldest.
  store_directly(s.v.service, small_memory(std::numeric_limits<std::uint64_t>::max()));
  auto applied = s.v.service.apply_sync(small_memory(0));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "记忆库版本已达上限，无法继续保存");
  EXPECT_EQ(loaded(s.v.service).revision, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
