// The vault and snapshot commands through the table, over a real vault file.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_record.h"
#include "cloud/session.h"
#include "shell_fixture.h"
#include "vault/service.h"

namespace {

using desktop_test::password_args;
using desktop_test::ShellFixture;
using namespace std::chrono_literals;

// Runs the vault, snapshot, import, export and link commands against a real vault file and checks
// answers, stored bytes and lock state. The helpers below build JSON text for two entities joined
// by one relation, which most tests save first at revision 0, making the stored revision 1. Time
// is moved through the fixture's fake idle clock, and sign-in state is planted directly in the
// shell. Tests that need proof of persistence open the same data directory with a second shell or
// vault service.
constexpr std::string_view fresh_status =
    R"({"exists":false,"unlocked":false,"entityCount":0,"bridgeError":null,"deviceUnlockEnabled":false,"idleMinutes":0})";

const std::string stamp = "2024-01-01T00:00:00+00:00";

// Name and id are pasted in unescaped, so a caller needing special characters must pass them
// already escaped. The length of this text matters: the column numbers expected in the save
// argument test are counted over it.
std::string entity(std::string_view id, std::string_view name) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","templateId":null,"category":"Service","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":")" +
         stamp + R"(","updatedAt":")" + stamp + R"("})";
}

// `source` depends on `target`, so a lookup of what is affected by the target finds the source.
std::string relation(std::string_view id, std::string_view source, std::string_view target) {
  return R"({"id":")" + std::string(id) + R"(","sourceId":")" + std::string(source) +
         R"(","type":"DEPENDS_ON","targetId":")" + std::string(target) + R"(","privacy":"PRIVATE","createdAt":")" +
         stamp + R"("})";
}

// Two entities linked by one relation, at `revision`.
std::string linked(int revision) {
  return R"({"revision":)" + std::to_string(revision) + R"(,"entities":[)" + entity("e-a", "Alpha") + "," +
         entity("e-b", "Beta") + R"(],"relations":[)" + relation("r-1", "e-a", "e-b") + R"(],"events":[]})";
}

// Wraps a snapshot in the envelope that preview and import expect; a file without it, such as
// `{}`, is refused.
std::string nivar_file(std::string_view snapshot) {
  return R"({"format":"pemko-nivar","version":1,"snapshot":)" + std::string(snapshot) + "}";
}

// A JSON text as a JSON string literal.
std::string as_json_string(std::string_view text) { return base::json::compact(base::json::Value(std::string(text))); }

TEST(VaultCommands, StatusFollowsTheVaultThroughItsLife) {
  ShellFixture f;
  EXPECT_EQ(f.ok("vault_status"), fresh_status);
  // "elevenchars" has 11 characters, one short of the minimum of 12.
  EXPECT_EQ(f.error("initialize_vault", R"({"password":"elevenchars"})"), "主密码至少 12 个字符");
  // The refused password must not leave a vault file behind.
  EXPECT_EQ(f.ok("vault_status"), fresh_status);
  f.create();
  EXPECT_EQ(f.ok("vault_status"),
            R"({"exists":true,"unlocked":true,"entityCount":0,"bridgeError":null,"deviceUnlockEnabled":false,"idleMinutes":0})");
  f.ok("save_snapshot", R"({"snapshot":)" + linked(0) + "}");
  // The count comes from the open vault; once locked, the status below reports 0 although both
  // entities are still stored.
  EXPECT_NE(f.ok("vault_status").find(R"("entityCount":2)"), std::string::npos);
  EXPECT_EQ(f.ok("lock_vault"), "null");
  EXPECT_EQ(f.ok("vault_status"),
            R"({"exists":true,"unlocked":false,"entityCount":0,"bridgeError":null,"deviceUnlockEnabled":false,"idleMinutes":0})");
  EXPECT_EQ(f.error("load_snapshot"), "Vault 已锁定");
  EXPECT_EQ(f.error("unlock_vault", R"({"password":"correct horse battery stapler"})"),
            "认证失败：密码错误或数据被篡改");
  EXPECT_EQ(f.ok("unlock_vault", password_args), "null");
  EXPECT_NE(f.ok("load_snapshot").find(R"("revision":1)"), std::string::npos);
}

TEST(VaultCommands, TheStatusPollWipesTheKeyOfAnIdleVault) {
  ShellFixture f;
  f.create();
  EXPECT_EQ(f.ok("set_idle_minutes", R"({"minutes":5})"), "null");
  // Five minutes are 300 seconds, and this stops at 299, so the vault is still open.
  f.idle.advance(4min + 59s);
  EXPECT_NE(f.ok("vault_status").find(R"("unlocked":true,"entityCount":0,"bridgeError":null,"deviceUnlockEnabled":false,"idleMinutes":5)"),
            std::string::npos);
  // Reading records no activity: the idle time keeps running.
  f.idle.advance(1s);
  // Exactly 300 seconds have passed since the last activity. Had the poll above counted as
  // activity, only one second would have run. The idle setting is still reported while the vault
  // is locked.
  EXPECT_EQ(f.ok("vault_status"),
            R"({"exists":true,"unlocked":false,"entityCount":0,"bridgeError":null,"deviceUnlockEnabled":false,"idleMinutes":5})");
  EXPECT_EQ(f.error("load_snapshot"), "Vault 已锁定");
  // The key is gone, not only expired: turning the clock back does not bring it back.
  EXPECT_FALSE((*f.shell.state.vault->lock())->unlocked());
  EXPECT_EQ(f.ok("unlock_vault", password_args), "null");
  EXPECT_NE(f.ok("vault_status").find(R"("unlocked":true)"), std::string::npos);
}

TEST(VaultCommands, AfterStartUpTheStoredIdleTimeShowsOnlyOnceUnlocked) {
  ShellFixture first;
  first.create();
  first.ok("set_idle_minutes", R"({"minutes":15})");
  // A second process over the same data directory.
  desktop::ScriptedPlatform platform(first.data());
  desktop::InlineExecutor executor;
  desktop::Shell shell(platform, executor);
  ASSERT_TRUE(desktop::setup(shell).has_value());
  // The stored 15 minutes are not reported before the unlock; until then the status says 0.
  EXPECT_NE(desktop::invoke(shell, "vault_status", "{}")->find(R"("idleMinutes":0)"), std::string::npos);
  ASSERT_TRUE(desktop::invoke(shell, "unlock_vault", password_args).has_value());
  EXPECT_NE(desktop::invoke(shell, "vault_status", "{}")->find(R"("idleMinutes":15)"), std::string::npos);
}

TEST(VaultCommands, LockVaultLocksEvenPastPoisonedSignInLocks) {
  ShellFixture f;
  f.create();
  f.shell.state.device_flow->poison();
  f.shell.state.pending_cloud->poison();
  // Both sign-in locks are poisoned, but only the device login's message comes back. The command
  // goes on past them: the counter is raised and the vault is locked in spite of the error.
  EXPECT_EQ(f.error("lock_vault"), "设备登录状态不可用");
  EXPECT_EQ(f.shell.state.voice_cancel->load(), 1u);
  EXPECT_FALSE((*f.shell.state.vault->lock())->unlocked());
}

TEST(VaultCommands, LockVaultDropsThePendingSignIn) {
  ShellFixture f;
  f.create();
  **f.shell.state.device_flow->lock() = desktop::DeviceFlow{base::SecretString("code"), 1};
  **f.shell.state.pending_cloud->lock() = cloud::CloudSession("t", "a@b.c", 1);
  EXPECT_EQ(f.ok("lock_vault"), "null");
  EXPECT_FALSE(f.shell.state.device_flow->lock()->operator*().has_value());
  EXPECT_FALSE(f.shell.state.pending_cloud->lock()->operator*().has_value());
  // A locked vault locks again without complaint.
  EXPECT_EQ(f.ok("lock_vault"), "null");
  // Each of the two lock commands raised the cancel counter by one, including the one that found
  // the vault already locked.
  EXPECT_EQ(f.shell.state.voice_cancel->load(), 2u);
}

TEST(VaultCommands, APoisonedVaultLockAnswersItsMessageEverywhere) {
  ShellFixture f;
  f.create();
  f.shell.state.vault->poison();
  for (std::string_view name : {"vault_status", "load_snapshot", "export_backup", "sync_disconnect", "lock_vault"}) {
    EXPECT_EQ(f.error(name), "Vault 状态不可用") << name;
  }
  // This command needs a `text` argument, without which it would report the missing parameter
  // instead of the lock.
  EXPECT_EQ(f.error("begin_text_capture", R"({"text":"x"})"), "Vault 状态不可用");
}

TEST(VaultCommands, AnExpiredPendingSessionIsDroppedButTheVaultOpens) {
  ShellFixture f;
  f.create();
  f.ok("lock_vault");
  **f.shell.state.pending_cloud->lock() = cloud::CloudSession(std::string(40, 't'), "a@b.c", 1);
  // An error from unlock_vault does not mean the vault stayed closed: the password was right and
  // the vault is open, and only the pending session was refused and dropped.
  EXPECT_EQ(f.error("unlock_vault", password_args), "官网登录已过期，请重新登录");
  EXPECT_TRUE((*f.shell.state.vault->lock())->unlocked());
  EXPECT_FALSE(f.shell.state.pending_cloud->lock()->operator*().has_value());
}

TEST(VaultCommands, AValidPendingSessionMovesIntoTheVaultAtUnlock) {
  ShellFixture f;
  f.create();
  f.ok("lock_vault");
  // The expiry lies one hour ahead, in the milliseconds that CloudSession takes, so the session is
  // still valid when the vault is unlocked.
  auto far = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()) +
             std::chrono::hours(1);
  **f.shell.state.pending_cloud->lock() = cloud::CloudSession(std::string(40, 't'), "a@b.c", far.count());
  EXPECT_EQ(f.ok("unlock_vault", password_args), "null");
  EXPECT_FALSE(f.shell.state.pending_cloud->lock()->operator*().has_value());
  // Read from the service instead of through a command, because the snapshot's JSON leaves the
  // session out.
  auto stored = (*f.shell.state.vault->lock())->load();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->cloud_session.has_value());
  EXPECT_EQ(stored->cloud_session->email, "a@b.c");
  // The session is never part of the snapshot's JSON.
  EXPECT_EQ(f.ok("load_snapshot").find("a@b.c"), std::string::npos);
}

TEST(VaultCommands, SaveSnapshotChecksRevisionAndUnlinking) {
  ShellFixture f;
  f.create();
  f.ok("save_snapshot", R"({"snapshot":)" + linked(0) + "}");
  auto before = f.files();
  // The first save raised the stored revision to 1, so the same text with revision 0 is now stale.
  EXPECT_EQ(f.error("save_snapshot", R"({"snapshot":)" + linked(0) + "}"),
            "数据已在插件或其他入口更新；请刷新后重试");
  const std::string without_b = R"({"revision":1,"entities":[)" + entity("e-a", "Alpha") +
                                R"(],"relations":[],"events":[]})";
  // Leaving out both the entity and its relation is not enough: the stored relation r-1 still ties
  // e-b to e-a, so the deletion has to be confirmed by naming e-b in `unlinkIds`.
  EXPECT_EQ(f.error("save_snapshot", R"({"snapshot":)" + without_b + "}"),
            "实体仍有关系；需要明确确认解除关系后删除");
  EXPECT_EQ(f.files(), before);
  EXPECT_NE(f.ok("save_snapshot", R"({"snapshot":)" + without_b + R"(,"unlinkIds":["e-b"]})").find(R"("revision":2)"),
            std::string::npos);
}

// The snapshot of a save is read with the argument text, straight into its
// record; every argument answers as it did when the text was read as a
// dynamic value first: a key given twice keeps the later value, and a
// fault anywhere is named with the argument it is in.
TEST(VaultCommands, SaveSnapshotArgumentsAnswerAsWhenReadAsAValue) {
  ShellFixture f;
  f.create();
  // `linked(revision)` with one more member in front.
  auto with = [](std::string_view member, int revision) { return "{" + std::string(member) + "," + linked(revision).substr(1); };
  // The 130 brackets exceed the nesting limit. The outer object and the snapshot are two levels,
  // and the 126th bracket makes 128, where reading stops. The first bracket stands at column 21,
  // so the 126th is at column 146.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    const char* name;
    std::string args;
    std::string error;  // empty: saved as the next revision
  };
  // The order of the cases matters, since the revisions they carry follow the saves before them.
  // linked(2) is 593 characters long and starts after the 12 of `{"snapshot":`, ending at column
  // 605. The stray bracket in `,"unlinkIds":[1,]` is then at 622, and the `x` after the closing
  // brace and a space at 608. A change to entity(), relation() or linked() that alters their
  // length shifts these numbers.
  const Case cases[] = {
      {"no object", "[1]", "命令 save_snapshot 的参数 snapshot 无效：参数不是 JSON 对象"},
      {"no snapshot", "{}", "命令 save_snapshot 的参数 snapshot 无效：缺少必需的参数"},
      {"a snapshot of null", R"({"snapshot":null})", "命令 save_snapshot 的参数 snapshot 无效：invalid type: null, expected struct Snapshot"},
      {"a snapshot without lists", R"({"snapshot":{"revision":0}})", "命令 save_snapshot 的参数 snapshot 无效：missing field `entities`"},
      {"an unknown key", R"({"snapshot":)" + with(R"("bad":1)", 0) + "}", "命令 save_snapshot 的参数 snapshot 无效：unknown field `bad`, expected one of `revision`, `entities`, `relations`, `events`, `captures`, `proposals`, `aiConfig`"},
      {"the snapshot given twice keeps the later one",
       R"({"snapshot":)" + with(R"("bad":1)", 0) + R"(,"snapshot":)" + linked(0) + "}", ""},
      {"a key given twice keeps the later value", R"({"snapshot":)" + with(R"("revision":7)", 1) + "}", ""},
      {"unlink ids that are no list of text", R"({"snapshot":)" + linked(2) + R"(,"unlinkIds":[1]})", "命令 save_snapshot 的参数 unlinkIds 无效：invalid type: integer `1`, expected a string"},
      {"a fault after the snapshot", R"({"snapshot":)" + linked(2) + R"(,"unlinkIds":[1,]})", "命令 save_snapshot 的参数 snapshot 无效：trailing comma at line 1 column 622"},
      {"text after the object", R"({"snapshot":)" + linked(2) + "} x", "命令 save_snapshot 的参数 snapshot 无效：trailing characters at line 1 column 608"},
      {"nesting too deep inside the snapshot",
       R"({"snapshot":)" + with(R"("deep":)" + deep, 2) + "}", "命令 save_snapshot 的参数 snapshot 无效：recursion limit exceeded at line 1 column 146"},
      {"a stale revision", R"({"snapshot":)" + linked(0) + "}", "数据已在插件或其他入口更新；请刷新后重试"},
      {"a name to escape", R"({"snapshot":)" + linked(2).replace(linked(2).find("Alpha"), 5, R"(A\"\\\u2028😀阿)") + "}", ""},
  };
  int revision = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = f.call("save_snapshot", c.args);
    // Refused cases leave the expected revision alone, so a save that slipped through would upset
    // the next successful case.
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.has_value()) << reply.value_or("");
      EXPECT_EQ(reply.error(), c.error);
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_NE(reply->find(R"({"revision":)" + std::to_string(++revision) + ","), std::string::npos) << *reply;
    // The answer is the memory as stored, and what the next load answers.
    vault::VaultService fresh(f.data() / "nivar.sqlite");
    // A separate service opens the file from disk, so the comparison does not rest on what the
    // shell holds in memory.
    ASSERT_TRUE(fresh.unlock(desktop_test::password));
    EXPECT_EQ(*reply, base::json::to_compact(fresh.load().value()));
    EXPECT_EQ(f.ok("load_snapshot"), *reply);
  }
  // Three cases expect no error, and each raised the revision once, from 0 to 3.
  EXPECT_EQ(revision, 3);
}

TEST(VaultCommands, SearchAndImpactReadTheStoredMemory) {
  ShellFixture f;
  f.create();
  f.ok("save_snapshot", R"({"snapshot":)" + linked(0) + "}");
  // The match and its neighbour, in the stored order.
  auto found = base::json::parse(f.ok("search_snapshot", R"({"query":"alpha"})"));
  ASSERT_TRUE(found.has_value());
  // Only e-a is named Alpha; e-b is found because the relation links it to the match.
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(f.ok("search_snapshot", R"({"query":"nothing like it"})"), "[]");
  // The hop count is the largest unsigned 64-bit number and must neither be refused nor overflow.
  // e-a depends on e-b, so it is the one affected, and the starting entity is not listed.
  EXPECT_EQ(f.ok("impact_lookup", R"({"entityId":"e-b","hops":18446744073709551615})"), R"(["e-a"])");
  f.ok("lock_vault");
  EXPECT_EQ(f.error("search_snapshot", R"({"query":"alpha"})"), "Vault 已锁定");
}

TEST(VaultCommands, TheRedactedExportPreviewsWithoutDuplicates) {
  ShellFixture f;
  f.create();
  f.ok("save_snapshot", R"({"snapshot":)" + linked(0) + "}");
  auto exported = f.ok("export_redacted", R"({"maskPrivate":false})");
  // The command answers the file as one JSON string, so it is parsed once to get the text with its
  // real line breaks.
  auto text = base::json::parse(exported);
  ASSERT_TRUE(text.has_value() && text->is_string()) << exported;
  const std::string file = text->get<std::string>();
  EXPECT_TRUE(file.starts_with("{\n  \"format\": \"pemko-nivar\",\n")) << file;
  EXPECT_FALSE(file.ends_with("\n"));
  // The preview runs in the vault the export came from, which still holds the two entities and the
  // relation, and yet counts no duplicates.
  EXPECT_EQ(f.ok("preview_nivar_json", R"({"text":)" + as_json_string(file) + "}"),
            R"({"entityCount":2,"relationCount":1,"eventCount":0,"duplicateEntityCount":0,"duplicateRelationCount":0,"duplicateEventCount":0})");
}

TEST(VaultCommands, PreviewCountsARelationRepeatedUnderANewIdOnce) {
  ShellFixture f;
  f.create();
  f.ok("save_snapshot", R"({"snapshot":)" + linked(0) + "}");
  // e-a and e-b are stored already and e-c is new, which gives two duplicate entities out of
  // three. r-2 has a new id but joins the same ends with the same type as the stored r-1, so it
  // counts as a duplicate, while r-3 does not.
  const std::string incoming = R"({"revision":0,"entities":[)" + entity("e-a", "Alpha") + "," + entity("e-b", "Beta") +
                               "," + entity("e-c", "Gamma") + R"(],"relations":[)" + relation("r-2", "e-a", "e-b") +
                               "," + relation("r-3", "e-b", "e-c") + R"(],"events":[]})";
  auto before = f.files();
  EXPECT_EQ(f.ok("preview_nivar_json", R"({"text":)" + as_json_string(nivar_file(incoming)) + "}"),
            R"({"entityCount":3,"relationCount":2,"eventCount":0,"duplicateEntityCount":2,"duplicateRelationCount":1,"duplicateEventCount":0})");
  EXPECT_EQ(f.files(), before);
  // The import adds what is new and keeps the stored revision's successor.
  auto imported = f.ok("import_nivar_json", R"({"text":)" + as_json_string(nivar_file(incoming)) + "}");
  // The file says revision 0, but the import continues from the stored revision 1.
  EXPECT_NE(imported.find(R"("revision":2)"), std::string::npos);
  EXPECT_NE(imported.find("e-c"), std::string::npos);
  EXPECT_EQ(f.error("import_nivar_json", R"({"text":"{}"})"), "不是有效 Nivar JSON；请检查文件格式");
}

TEST(VaultCommands, BackupRestoresIntoAFreshDataDirectory) {
  ShellFixture f;
  f.create();
  f.ok("save_snapshot", R"({"snapshot":)" + linked(0) + "}");
  auto backup = f.ok("export_backup");
  ShellFixture other;
  // The answer of export_backup is JSON already and goes in as a value without further quoting.
  // The second fixture has no vault, and the failed attempt must not keep the right password from
  // working afterwards.
  EXPECT_EQ(other.error("import_backup", R"({"payload":)" + backup + R"(,"password":"not the right one"})"),
            "认证失败：密码错误或数据被篡改");
  auto restored = other.ok("import_backup", R"({"payload":)" + backup + R"(,"password":"correct horse battery staple"})");
  EXPECT_NE(restored.find("e-b"), std::string::npos);
  // The import leaves the restored vault open, with no separate unlock.
  EXPECT_NE(other.ok("vault_status").find(R"("unlocked":true,"entityCount":2)"), std::string::npos);
}

TEST(VaultCommands, SyncDisconnectWorksOnALockedVault) {
  ShellFixture f;
  EXPECT_EQ(f.ok("sync_disconnect"), "null");
  f.create();
  f.ok("lock_vault");
  EXPECT_EQ(f.ok("sync_disconnect"), "null");
}

TEST(VaultCommands, DeviceUnlockIsNotOfferedHere) {
  ShellFixture f;
  f.create();
  EXPECT_EQ(f.error("set_device_unlock", R"({"enabled":true})"), "设备解锁仅支持 Windows");
  // Switching the feature off is accepted even where switching it on is refused.
  EXPECT_EQ(f.ok("set_device_unlock", R"({"enabled":false})"), "null");
  EXPECT_EQ(f.error("unlock_device"), "这台电脑尚未开启自动解锁");
  // create() left the vault open, so the refused device unlock does not leave it as it was: it
  // ends up locked.
  EXPECT_FALSE((*f.shell.state.vault->lock())->unlocked());
}

TEST(VaultCommands, WebOpenHandsTheTokenInTheFragment) {
  ShellFixture f;
  // The fixture's own start-up stored no web handle, so there is no server to open until one is
  // planted below.
  EXPECT_EQ(f.error("web_open"), "网页端口不可用，请检查 5011 是否已占用");
  **f.shell.web.handle.lock() = desktop::WebHandle{base::SecretString(std::string(64, 'a')), 5011};
  EXPECT_EQ(f.ok("web_open"), "null");
  EXPECT_EQ(f.ok("web_open"), "null");
  auto effects = f.platform.take_effects();
  std::string link = "open http://localhost:5011/#access=" + std::string(64, 'a') + " wait";
  // Both calls open the same link, so the token is not used up by the first. Browsers do not send
  // the fragment after `#` to the server, which keeps the token out of the request line.
  EXPECT_EQ(effects, (std::vector<std::string>{link, link}));
  f.platform.script().opener_fails = true;
  EXPECT_EQ(f.error("web_open"), "无法打开浏览器");
  f.shell.web.handle.poison();
  EXPECT_EQ(f.error("web_open"), "网页状态不可用");
}

TEST(VaultCommands, VaultwardenReferencesOpenAsTheirCheckedParse) {
  ShellFixture f;
  // The link opened is the parsed form: scheme and host in lower case and the default port 443
  // dropped, with the fragment unchanged.
  EXPECT_EQ(f.ok("open_vaultwarden", R"({"reference":"HTTPS://Vault.Example.ORG:443/#/vault?itemId=1"})"), "null");
  EXPECT_EQ(f.platform.take_effects(),
            std::vector<std::string>{"open https://vault.example.org/#/vault?itemId=1 wait"});
  EXPECT_EQ(f.error("open_vaultwarden", R"({"reference":"https://user@vault.example.org/"})"),
            "仅接受不含凭据的 http/https URL");
  // A credential parameter in the query is refused, whereas the `itemId` in the fragment above is
  // accepted.
  EXPECT_EQ(f.error("open_vaultwarden", R"({"reference":"https://vault.example.org/?token=1"})"),
            "URL 含凭据参数，请保存在 Vaultwarden");
  // The raw string needs the delimiter `x` because the text contains `)"`, which would end a plain
  // one early.
  EXPECT_EQ(f.error("open_vaultwarden", R"x({"reference":"javascript:alert(1)"})x"), "仅接受不含凭据的 http/https URL");
  // The three refused references must not have reached the opener; the record was emptied after
  // the accepted one.
  EXPECT_TRUE(f.platform.take_effects().empty());
  f.platform.script().opener_fails = true;
  EXPECT_EQ(f.error("open_vaultwarden", R"({"reference":"https://vault.example.org/"})"), "无法打开 Vaultwarden 引用");
}

}  // namespace
