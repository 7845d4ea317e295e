/*
 * Drives the command dispatcher, and for some tests the web router, over a real vault file in a
 * temporary directory, and compares answers as exact text. Each test starts from its own Web,
 * which holds the directory, the shared vault and the services; commands go in as a name with
 * parsed JSON and come back as compact text or an "ERR " line. Most tests must call create()
 * first, since a vault that does not exist answers as locked. Where storage matters, a second
 * service opens the same file and its sorted compact text is the reference, so an answer kept in
 * memory cannot vouch for itself.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "http/dispatch.h"
#include "http/router.h"
#include "http/web.h"
#include "support/temp_dir.h"
#include "vault/crypto.h"

namespace {

using base::json::Value;

// Must stay equal to the password spelled out in create() and in the unlock_vault arguments:
// separate services open the same file with this constant.
constexpr std::string_view password = "correct horse battery";

// For text the test knows to be valid JSON. Commands run through Web therefore get parsed
// arguments, and malformed text can only be tried through the router, which takes the body as raw
// text.
Value json(std::string_view text) { return base::json::parse(text).value(); }

// A vault in a temporary directory behind the shared lock, and the
// dispatcher over it; answers as the compact text of the reply's `data`, or
// "ERR <message>".
struct Web {
  // Declared first so that it is destroyed last: members go in reverse order, and the vault in
  // state is gone before its directory is.
  test_support::TempDir dir;
  // A member and not a local in create(), so it is alive before the vault is made and for as long
  // as the fixture is.
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  desktop::AppState state;
  commands::Services services;

  // Only names the file. Until create() runs, vault_status answers exists false. Tests that open
  // the file by path rely on this same file name.
  Web() { state.vault->lock().value()->set_path(dir.path() / "nivar.sqlite"); }

  // Folds success and failure into one string, so a table can hold either. Where only success
  // matters, tests compare the first four characters with "ERR ".
  std::string run(const std::string& command, std::string_view args = "{}") {
    auto answer = commands::dispatch(command, json(args), state.vault, services);
    return answer ? answer->compact() : "ERR " + answer.error();
  }
  // For steps that must succeed and whose answer is used further. It uses EXPECT because ASSERT
  // needs a function returning void; on failure it hands back a null Value and the test goes on.
  // The message after << is evaluated only on failure, so error() is not asked of a good answer.
  Value data(const std::string& command, std::string_view args = "{}") {
    auto answer = commands::dispatch(command, json(args), state.vault, services);
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? answer->value() : Value();
  }
  // Leaves the vault unlocked, as vault_status shows afterwards. A failed ASSERT here leaves only
  // this function, not the calling test.
  void create() { ASSERT_EQ(run("initialize_vault", R"({"password":"correct horse battery"})"), "null"); }
  // Asks the vault itself, so a test can tell whether it is open even when the command just run
  // answered an error.
  bool unlocked() { return state.vault->lock().value()->unlocked(); }
};

// Content for one new entity. Its evidence "Alpha Mail" occurs in the text the tests capture,
// "Alpha Mail account". One test also searches for the piece "uncertainty":[] and swaps it, so
// that spelling must stay in the string.
const std::string proposal =
    R"({"entitiesToCreate":[{"ref":"n1","name":"Alpha Mail","type":"Email","status":"ACTIVE","attributes":{},)"
    R"("notes":"","evidence":"Alpha Mail"}],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]})";

// Runs first without a vault file, so the refusals and the constant answers are shown not to
// depend on one.
TEST(Dispatch, NamesOutsideTheWebSet) {
  Web w;
  // Names are matched exactly: a capital first letter, a trailing space and the empty name are
  // refused just as names from elsewhere are.
  for (const char* name : {"web_open", "prepare_local_model", "search_snapshot", "cloud_request", "read_import_file",
                           "Vault_status", "vault_status ", "", "transcribe_voice", "set_device_unlock"})
    EXPECT_EQ(w.run(name), "ERR 当前入口不支持此操作") << name;
  // Constant answers that need nothing.
  EXPECT_EQ(w.run("voice_status"), R"({"model":"","prerequisite":null,"ready":false,"supported":false})");
  EXPECT_EQ(w.run("quick_capture_status"), R"({"enabled":false,"shortcuts":[]})");
  // The config of 5 would be refused by a command that read it, as sync_configure does below; the
  // null answer shows the arguments are not looked at.
  EXPECT_EQ(w.run("warm_local_model", R"({"config":5})"), "null");
  // Sync operations not built into this program; the status of no sync.
  EXPECT_EQ(w.run("sync_status"), "ERR Vault 已锁定");
  // From here the same sync commands are asked of an unlocked vault, so their answers are no
  // longer hidden behind the locked message.
  w.create();
  EXPECT_EQ(w.run("sync_status"),
            R"({"automatic":false,"configured":false,"conflicts":[],"kind":"webdav","lastSync":null,"url":"","username":""})");
  // No sync_run callback is set in services here, which makes the command unsupported.
  // LenientUnlinkIdsAndStrategy sets one and gets an answer from the same name.
  EXPECT_EQ(w.run("sync_run"), "ERR 当前入口不支持此操作");
  // Every member is present with a fitting type, so the config can be read and is refused for its
  // kind. The 5 in the next check is no config at all and fails as an argument.
  EXPECT_EQ(w.run("sync_configure", R"({"config":{"kind":"ftp","url":"","username":"","password":"","automatic":false}})"),
            "ERR 同步类型无效");
  EXPECT_EQ(w.run("sync_configure", R"({"config":5})"), "ERR 参数 config 无效");
}

// Follows one vault from no file through created, locked and unlocked again, so the order of the
// steps matters: each status line is the result of the commands before it.
TEST(Dispatch, AFreshVaultStatusAndLockedAnswers) {
  Web w;
  // The arguments here are null and further down a list: vault_status takes no arguments and must
  // not mind their form.
  EXPECT_EQ(w.run("vault_status", "null"),
            R"({"deviceUnlockEnabled":false,"entityCount":0,"exists":false,"idleMinutes":0,"unlocked":false})");
  EXPECT_EQ(w.run("load_snapshot"), "ERR Vault 已锁定");
  // The model commands have a longer locked message of their own, and it comes before the unusable
  // config is noticed. Once unlocked, the same kind of argument is what gets reported, as the
  // model command test near the end shows.
  EXPECT_EQ(w.run("ai_health", R"({"config":null})"), "ERR Vault 已锁定，请重新解锁");
  EXPECT_EQ(w.run("ai_chat"), "ERR Vault 已锁定，请重新解锁");
  w.create();
  // The 15 set here must show in the status below, and still after locking, so the setting can be
  // read without the password.
  ASSERT_EQ(w.run("set_idle_minutes", R"({"minutes":15})"), "null");
  EXPECT_EQ(w.run("vault_status", "[1,2]"),
            R"({"deviceUnlockEnabled":false,"entityCount":0,"exists":true,"idleMinutes":15,"unlocked":true})");
  ASSERT_EQ(w.run("lock_vault"), "null");
  EXPECT_EQ(w.run("vault_status"),
            R"({"deviceUnlockEnabled":false,"entityCount":0,"exists":true,"idleMinutes":15,"unlocked":false})");
  // Loading comes before the argument: the vault's message wins.
  EXPECT_EQ(w.run("export_redacted"), "ERR Vault 已锁定");
  EXPECT_EQ(w.run("confirm_proposal"), "ERR Vault 已锁定");
  // Arguments read before the load fail first.
  EXPECT_EQ(w.run("stage_proposal", R"({"captureId":5})"), "ERR 参数 captureId 无效");
  // The vault is still locked here, yet the argument is what is reported. An empty object lacks
  // the lists a proposal needs.
  EXPECT_EQ(w.run("revise_proposal", R"({"proposalId":"p","content":{}})"), "ERR 参数 content 无效");
  // The password is wrong in its last letter only. The next line shows that a failed attempt does
  // not stop the right password from opening the vault.
  EXPECT_EQ(w.run("unlock_vault", R"({"password":"correct horse batterz"})"), "ERR 认证失败：密码错误或数据被篡改");
  EXPECT_EQ(w.run("unlock_vault", R"({"password":"correct horse battery"})"), "null");
}

// Pins which fault is reported when an argument is missing, has the wrong type or breaks a rule,
// and which one wins when there are two.
TEST(Dispatch, ArgumentForms) {
  Web w;
  w.create();
  // Some rows differ only in the kind of refusal. For minutes, 5.0 is no integer and 4294967296 is
  // 2^32, one more than 32 unsigned bits hold, so both are invalid arguments; 7 reads well but is
  // not an allowed idle time and gets the rule's message. Content given as five empty lists is
  // readable by position, so that row gets as far as the missing capture, and its provider of 7 is
  // not reached.
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"set_idle_minutes", R"({"minutes":5.0})", "ERR 参数 minutes 无效"},
      {"set_idle_minutes", R"({"minutes":-1})", "ERR 参数 minutes 无效"},
      {"set_idle_minutes", R"({"minutes":4294967296})", "ERR 参数 minutes 无效"},
      {"set_idle_minutes", R"({"minutes":"5"})", "ERR 参数 minutes 无效"},
      {"set_idle_minutes", R"({})", "ERR 参数 minutes 无效"},
      {"set_idle_minutes", R"([5])", "ERR 参数 minutes 无效"},
      {"set_idle_minutes", R"({"minutes":7})", "ERR 自动锁定时间无效"},
      {"unlock_vault", R"({"password":null})", "ERR 参数 password 无效"},
      {"export_redacted", R"({"maskPrivate":1})", "ERR 参数 maskPrivate 无效"},
      {"save_snapshot", R"({"snapshot":{"revision":0}})", "ERR 参数 snapshot 无效"},
      {"save_ai_config", R"({"config":{"kind":"ollama"}})", "ERR 参数 config 无效"},
      {"capture_website_account", R"({"request":{"title":"t"}})", "ERR 参数 request 无效"},
      {"begin_text_capture", R"({"text":"   "})", "ERR 请输入 1–10000 字的记忆"},
      {"begin_text_capture", R"({"text":"Alpha","inputType":"Voice"})", "ERR 输入来源无效"},
      {"begin_text_capture", R"({"inputType":"Voice"})", "ERR 参数 text 无效"},
      {"dismiss_capture", R"({"captureId":"none"})", "ERR 原文已处理"},
      {"stage_proposal", R"({"captureId":"none","content":[[],[],[],[],[]],"provider":7})", "ERR 原文已处理"},
      {"revise_proposal", R"({"proposalId":"none","content":[[],[],[],[],[]]})", "ERR 提案已处理"},
  };
  // Each row is refused, so the rows share one vault and their order does not matter.
  for (const Case& c : cases) EXPECT_EQ(w.run(c.command, c.args), c.answer) << c.command << " " << c.args;

  // Any input type that is not a string is "text".
  for (const char* type : {"7", "null", "[\"voice\"]"}) {
    // The type is pasted in as raw JSON, so "7" becomes a number and not a text. The spaces around
    // Alpha are there to be trimmed, as the rawText check shows.
    Value s = w.data("begin_text_capture", std::string(R"({"text":" Alpha ","inputType":)") + type + "}");
    // The captures of earlier rounds are still in the vault, so the new one is looked up at the
    // end of the list.
    EXPECT_EQ(s["captures"].back()["inputType"], "text") << type;
    EXPECT_EQ(s["captures"].back()["rawText"], "Alpha") << type;
  }
  // The counterpart to the loop: a proper string is kept. "Voice" with a capital was refused in
  // the table above.
  Value voice = w.data("begin_text_capture", R"({"text":"Beta","inputType":"voice"})");
  EXPECT_EQ(voice["captures"].back()["inputType"], "voice");
}

// Covers arguments where a wrong type is passed over and not refused: the ids allowed to lose
// their relations, and the sync strategy.
TEST(Dispatch, LenientUnlinkIdsAndStrategy) {
  Web w;
  w.create();
  const std::string stamp = "2024-01-01T00:00:00+00:00";
  // The id doubles as the name, and both stamps are the same fixed time, so a snapshot can be
  // built from ids alone.
  auto entity = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","name":")" + id +
           R"(","templateId":null,"category":"Service","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":")" +
           stamp + R"(","updatedAt":")" + stamp + R"("})";
  };
  // Entity a uses entity b. That relation is what makes removing a need consent below.
  const std::string linked = R"({"revision":0,"entities":[)" + entity("a") + "," + entity("b") +
                             R"(],"relations":[{"id":"r","sourceId":"a","type":"USES","targetId":"b","privacy":"PRIVATE","createdAt":")" +
                             stamp + R"("}],"events":[]})";
  // An object where a list of ids is expected does not fail the save. Nothing is removed here, so
  // no consent is needed, and the revision goes from 0 to 1.
  ASSERT_EQ(w.data("save_snapshot", R"({"snapshot":)" + linked + R"(,"unlinkIds":{"a":1}})")["revision"], 1);
  // Drops a together with its relation, and carries revision 1, the one just stored, so the save
  // is not refused as stale.
  const std::string only_b = R"({"revision":1,"entities":[)" + entity("b") + R"(],"relations":[],"events":[]})";
  // None of these forms gives consent for a: null names nothing, the list names only b, and a bare
  // string is not taken as a list of one.
  for (const char* ids : {R"(null)", R"([1,"b"])", R"("a")"})
    EXPECT_EQ(w.run("save_snapshot", R"({"snapshot":)" + only_b + R"(,"unlinkIds":)" + ids + "}"),
              "ERR 实体仍有关系；需要明确确认解除关系后删除")
        << ids;
  // The 1 is skipped and "a" counts, so a may go. Revision 2 also shows that the three refused
  // saves stored nothing.
  EXPECT_EQ(w.data("save_snapshot", R"({"snapshot":)" + only_b + R"(,"unlinkIds":["a",1]})")["revision"], 2);

  std::vector<std::optional<std::string>> strategies;
  // Stands in for the real sync and records the strategy dispatch hands it. It captures a local by
  // reference, so it may run only while this test does.
  w.services.sync_run = [&](vault::VaultService&, std::optional<std::string> s) -> commands::Answer {
    strategies.push_back(s);
    // The null value turns into the answer "null" that the loop expects.
    return nullptr;
  };
  for (const char* args : {R"({"strategy":5})", R"({"strategy":"local"})", "{}", R"({"strategy":null})"})
    EXPECT_EQ(w.run("sync_run", args), "null");
  // Only the string "local" arrives as given; the number, the missing key and the null each arrive
  // as no strategy.
  EXPECT_EQ(strategies, (std::vector<std::optional<std::string>>{std::nullopt, "local", std::nullopt, std::nullopt}));
}

// A save's body is read in one pass, its snapshot straight into the record;
// every body answers as it did when the whole body was read as a dynamic
// value first: a key given twice keeps the later value, a fault anywhere in
// the text is "请求格式无效", and a snapshot that is no record is the
// argument's fault.
TEST(Dispatch, SaveBodiesAnswerAsWhenReadAsAValue) {
  Web w;
  w.create();
  // Works on the same shared vault as w, so create() has already unlocked it for the router.
  // invoke takes the whole body as text, which lets the cases send broken JSON and repeated keys.
  const http::Router router = http::web_router(w.state.vault, std::string(64, 'a'), "http://localhost:5011");
  // extra lands right behind the revision, inside the snapshot. With 7 and a second "revision":2
  // the text holds the key twice, and the save goes through only if the 2 counts, since 2 is the
  // stored revision by then.
  auto snapshot = [](int revision, std::string_view extra = "") {
    return R"({"revision":)" + std::to_string(revision) + std::string(extra) +
           R"(,"entities":[],"relations":[],"events":[]})";
  };
  // rest lands inside args, after the snapshot. A rest of },"args":{ closes args and opens a
  // second, empty one; the later args win, so the snapshot counts as missing.
  auto save = [](const std::string& snapshot, std::string_view rest = R"(,"unlinkIds":[])") {
    return R"({"command":"save_snapshot","args":{"snapshot":)" + snapshot + std::string(rest) + "}}";
  };
  // 130 lists inside one another, well-formed JSON that is refused only for its depth.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // Puts the deep value where free JSON is allowed, in a field of an entity. The reply must then
  // be the fault of the text and not of the snapshot argument, even though the fault is met in the
  // middle of reading the record.
  const std::string deep_entity =
      R"({"revision":0,"entities":[{"id":"a","name":"a","templateId":null,"category":"Service","status":"ACTIVE",)"
      R"("privacy":"PRIVATE","tags":[],"fields":[{"id":"f","entityId":"a","key":"k","valueType":"json","value":)" +
      deep + R"(,"privacy":"PRIVATE","searchable":true}],"createdAt":"2024-01-01T00:00:00+00:00",)"
             R"("updatedAt":"2024-01-01T00:00:00+00:00"}],"relations":[],"events":[]})";
  // Only the end of a save's reply is fixed, because the stored memory stands in front of it. The
  // refusals are compared whole.
  const std::string saved = R"("ok":true})";
  // Order matters: the four saves come first and take the vault from revision 0 to 4, each body
  // carrying the revision stored by then. Most later bodies carry 4, so they are refused for their
  // form and not for being stale. A new saving case among them shifts the numbers after it.
  struct Case {
    std::string name, body, reply;  // a reply ending in `"ok":true}` is a save
  } cases[] = {
      {"a snapshot", save(snapshot(0)), saved},
      {"arguments before the command", R"({"args":{"snapshot":)" + snapshot(1) + R"(},"command":"save_snapshot"})", saved},
      {"a key given twice keeps the later value", save(snapshot(7, R"(,"revision":2)")), saved},
      {"the snapshot given twice keeps the later one", save(snapshot(3, R"(,"bad":1)"), R"(,"snapshot":)" + snapshot(3)), saved},
      {"an unknown key", save(snapshot(4, R"(,"bad":1)")), R"({"error":"参数 snapshot 无效","ok":false})"},
      {"a snapshot of null", save("null"), R"({"error":"参数 snapshot 无效","ok":false})"},
      {"later arguments without a snapshot", save(snapshot(4), R"(},"args":{)"), R"({"error":"参数 snapshot 无效","ok":false})"},
      {"a stale revision", save(snapshot(0)), R"({"error":"数据已在插件或其他入口更新；请刷新后重试","ok":false})"},
      {"a fault after the snapshot", save(snapshot(4), R"(,"unlinkIds":[1,])"), R"({"error":"请求格式无效","ok":false})"},
      {"text after the envelope", save(snapshot(4)) + " x", R"({"error":"请求格式无效","ok":false})"},
      {"nesting too deep inside the snapshot", save(deep_entity), R"({"error":"请求格式无效","ok":false})"},
      {"a command that is no text", R"({"command":7,"args":{"snapshot":)" + snapshot(4) + "}}", R"({"error":"命令缺失","ok":false})"},
      {"an envelope that is a list", "[" + save(snapshot(4)) + "]", R"({"error":"命令缺失","ok":false})"},
  };
  // Counts the saves that went through. Each must raise the stored revision by exactly one, so the
  // four replies carry 1, 2, 3 and 4.
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    const std::string reply = router.invoke(c.body).body;
    if (c.reply == saved) {
      // ASSERT, because the next line parses the reply and every later case relies on the revision
      // this save should have stored. Only the first 200 characters are shown on failure.
      ASSERT_TRUE(reply.ends_with(saved)) << c.name << ": " << reply.substr(0, 200);
      EXPECT_EQ(json(reply)["data"]["revision"], ++revision) << c.name;
    } else {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
  }
}

// Takes one capture through staging, confirming, undoing and dismissing. Each step uses ids from
// the answer before it, so the steps cannot be reordered.
TEST(Dispatch, CaptureRoadWithWebWords) {
  Web w;
  w.create();
  Value s = w.data("begin_text_capture", R"({"text":"Alpha Mail account"})");
  const std::string capture = s["captures"][0]["id"];
  // The provider is read after every staging check, and only then.
  EXPECT_EQ(w.run("stage_proposal", R"({"captureId":")" + capture + R"(","content":)" + proposal + "}"),
            "ERR 参数 provider 无效");
  s = w.data("stage_proposal", R"({"captureId":")" + capture + R"(","content":)" + proposal + R"(,"provider":"m"})");
  ASSERT_EQ(s["proposals"].size(), 1u);
  EXPECT_EQ(s["proposals"][0]["provider"], "m");
  const std::string id = s["proposals"][0]["id"];
  s = w.data("confirm_proposal", R"({"proposalId":")" + id + R"(","content":)" + proposal + "}");
  EXPECT_EQ(s["entities"][0]["name"], "Alpha Mail");
  // Kept to show that the second confirm does not store again: a write would have raised it.
  const auto revision = s["revision"];

  // Confirmed: the same snapshot again, without reading `content`.
  Value again = w.data("confirm_proposal", R"({"proposalId":")" + id + R"(","content":7})");
  EXPECT_EQ(again["revision"], revision);
  // Compared as text too, since an equal revision alone would not show that the records are the
  // same.
  EXPECT_EQ(base::json::compact(again), base::json::compact(s));
  // Keys in byte order at every level.
  EXPECT_TRUE(base::json::compact(again).starts_with(R"({"captures":[{"id":)"));
  // Written straight from the records (a capture, a confirmed proposal with
  // its undo data, fields holding free JSON), the answer is byte for byte
  // the compact text of the stored snapshot's dynamic value.
  const domain::Snapshot stored = w.state.vault->lock().value()->load().value();
  EXPECT_EQ(w.run("load_snapshot"), base::json::compact(base::json::to_value(stored)));

  // A handled capture: the web's own words.
  EXPECT_EQ(w.run("stage_proposal", R"({"captureId":")" + capture + R"(","content":)" + proposal + R"(,"provider":"m"})"),
            "ERR 原文已处理");
  // Refused while the proposal stands confirmed. The same command succeeds at the end of the test,
  // after the undo.
  EXPECT_EQ(w.run("dismiss_capture", R"({"captureId":")" + capture + R"("})"), "ERR 原文已处理");
  EXPECT_EQ(w.run("revise_proposal", R"({"proposalId":")" + id + R"(","content":)" + proposal + "}"), "ERR 提案已处理");

  // Takes back the entity the proposal created and frees its capture, which is why the dismissal
  // below is accepted now.
  s = w.data("undo_proposal", R"({"proposalId":")" + id + R"("})");
  EXPECT_TRUE(s["entities"].empty());
  EXPECT_EQ(w.data("dismiss_capture", R"({"captureId":")" + capture + R"("})")["captures"][0]["status"], "DISMISSED");
}

// A write command's outcome is held to the snapshot rules by the operation
// and is not checked again by the save: a record that breaks them must be
// refused with the rule's message, the stored vault left as it was.
// A save's answer is written while its records are sealed: it must be, byte
// for byte, the memory as the file holds it afterwards, whatever the edit
// (texts that need escaping, records added and removed, relations and
// events changed), and be what the next load answers; a save refused after
// the answer was written answers its message, and the next load answers
// the memory as stored before it.
TEST(Dispatch, ASaveAnswersTheMemoryAsStored) {
  Web w;
  w.create();
  const http::Router router = http::web_router(w.state.vault, std::string(64, 'a'), "http://localhost:5011");
  // Opens the file with a service of its own, which has none of the shared vault's memory, and
  // writes the records in sorted form, the form the answers use. EXPECT, since the lambda returns
  // a string.
  auto stored_now = [&] {
    vault::VaultService fresh(w.dir.path() / "nivar.sqlite");
    EXPECT_TRUE(fresh.unlock(password));
    return base::json::to_sorted_compact(fresh.load().value());
  };
  // Sends no ids to unlink, so an edit that removed an entity still in a relation would be
  // refused. The body uses the plain compact form; the order of its keys does not matter to the
  // reader.
  auto save_body = [](const domain::Snapshot& s) {
    return R"({"command":"save_snapshot","args":{"snapshot":)" + base::json::to_compact(s) + R"(,"unlinkIds":[]}})";
  };
  // Fills in what the rules need and leaves the rest at its defaults. The refusal below breaks
  // just one of these values, the status.
  auto entity = [](std::string id, std::string name) {
    domain::Entity e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.category = "Service";
    e.status = "ACTIVE";
    e.privacy = "PRIVATE";
    e.created_at = e.updated_at = "2024-01-01T00:00:00+00:00";
    return e;
  };
  auto relation = [](std::string id, std::string source, std::string target) {
    domain::Relation r;
    r.id = std::move(id);
    r.source_id = std::move(source);
    r.type = "USES";
    r.target_id = std::move(target);
    r.privacy = "PRIVATE";
    r.created_at = "2024-01-01T00:00:00+00:00";
    return r;
  };
  auto event = [](std::string id, std::string entity_id) {
    domain::Event e;
    e.id = std::move(id);
    e.entity_id = std::move(entity_id);
    e.type = "EXPIRY";
    e.status = "UPCOMING";
    e.due_at = "2030-01-01";
    return e;
  };
  // The revision stays at its default, which a newly created vault accepts. Entity c has no
  // relation and no event, so that a later edit can remove it without unlinking.
  domain::Snapshot first;
  first.entities = {entity("a", "Alpha"), entity("b", "Beta"), entity("c", "Gamma")};
  first.relations = {relation("r1", "a", "b")};
  first.events = {event("v1", "a")};
  const std::string first_reply = router.invoke(save_body(first)).body;
  ASSERT_TRUE(first_reply.ends_with(R"("ok":true})")) << first_reply;

  using Edit = std::function<void(domain::Snapshot&)>;
  // The edits build on one another, since each starts from what the one before stored. Entity d
  // must be added before the relation r2 and the event v2 that point at it, and c is removed
  // before d comes in. In the end a, b, d, r2 and v2 are left.
  const struct {
    const char* name;
    Edit edit;
  } edits[] = {
      {"a name with quotes", [](domain::Snapshot& s) { s.entities[0].name = R"(say "hi")"; }},
      {"a name with a backslash", [](domain::Snapshot& s) { s.entities[1].name = R"(C:\vault\new)"; }},
      {"a name with a line separator", [](domain::Snapshot& s) { s.entities[0].name = "one\u2028two"; }},
      {"a name with an emoji", [](domain::Snapshot& s) { s.entities[2].name = "Gamma \U0001F600"; }},
      {"a Chinese name", [](domain::Snapshot& s) { s.entities[0].name = "阿尔法邮箱"; }},
      {"an entity removed", [](domain::Snapshot& s) { s.entities.erase(s.entities.begin() + 2); }},
      {"an entity added", [&](domain::Snapshot& s) { s.entities.push_back(entity("d", "Delta \"新\"")); }},
      {"a relation changed", [](domain::Snapshot& s) { s.relations[0].type = "DEPENDS_ON"; }},
      {"a relation added", [&](domain::Snapshot& s) { s.relations.push_back(relation("r2", "d", "a")); }},
      {"a relation removed", [](domain::Snapshot& s) { s.relations.erase(s.relations.begin()); }},
      {"an event added", [&](domain::Snapshot& s) { s.events.push_back(event("v2", "d")); }},
      {"an event changed", [](domain::Snapshot& s) { s.events[0].status = "DONE"; }},
      {"an event removed", [](domain::Snapshot& s) { s.events.erase(s.events.begin()); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    // Loaded anew each round, because the save before raised the revision and an older copy would
    // be refused as stale.
    auto current = base::json::from_text<domain::Snapshot>(w.run("load_snapshot"));
    ASSERT_TRUE(current) << current.error();
    e.edit(*current);
    const std::string reply = router.invoke(save_body(*current)).body;
    const std::string stored = stored_now();
    // The reply is the stored text with the envelope around it, compared whole, so a difference in
    // escaping or key order would show.
    EXPECT_EQ(reply, R"({"data":)" + stored + R"(,"ok":true})");
    // This load may be answered from what the save left in memory; it must match the file all the
    // same.
    EXPECT_EQ(w.run("load_snapshot"), stored);
  }

  // Refusals: one by the first checks, before anything is written; one by
  // the rules, which run while the answer is written.
  const std::string before = w.run("load_snapshot");
  // Ties the shared vault's answer to the file first, so one reference text serves both checks
  // after each refusal.
  ASSERT_EQ(before, stored_now());
  auto current = base::json::from_text<domain::Snapshot>(before).value();
  // After the first save and thirteen edits the memory is at revision 14, so this copy claims 13.
  // The changed name would show in the next load if the copy were stored anyway.
  domain::Snapshot stale = current;
  stale.revision -= 1;
  stale.entities[0].name = "stale";
  // Keeps the current revision, so it passes the check that stops the stale copy. The lower-case
  // status is the broken rule, and the name marks the copy in any text it might leak into.
  domain::Snapshot broken = current;
  broken.entities[0].name = "broken";
  broken.entities[0].status = "active";
  const struct {
    const char* name;
    const domain::Snapshot& snapshot;
    const char* reply;
  } refusals[] = {
      {"a stale revision", stale, R"({"error":"数据已在插件或其他入口更新；请刷新后重试","ok":false})"},
      {"a broken rule", broken, R"({"error":"无效资产状态","ok":false})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(router.invoke(save_body(r.snapshot)).body, r.reply);
    // Asked before the file is read: the refused text must not have stayed behind as the answer
    // for the next load.
    EXPECT_EQ(w.run("load_snapshot"), before);
    EXPECT_EQ(stored_now(), before);
  }
}

TEST(Dispatch, AnOutcomeThatBreaksARuleIsRefusedAndNothingIsStored) {
  Web w;
  w.create();
  // This capture and the proposal staged from it are shared by the refused rows. As they change
  // nothing, each row finds them as they were.
  const std::string capture = w.data("begin_text_capture", R"({"text":"Alpha Mail account"})")["captures"][0]["id"];
  const std::string staged =
      w.data("stage_proposal", R"({"captureId":")" + capture + R"(","content":)" + proposal + R"(,"provider":"m"})")
          ["proposals"][0]["id"];
  // The 16 characters of "uncertainty":[] make way for a list with one remark of 100001 letters.
  // The rest of the proposal is unchanged, so length is the only reason to refuse it.
  std::string long_remark = proposal;
  long_remark.replace(long_remark.find(R"("uncertainty":[])"), 16,
                      R"("uncertainty":[")" + std::string(100001, 'u') + R"("])");
  // A null message marks the row that must succeed. The staging rows reuse a capture that already
  // has a proposal; they still get as far as the provider, which is too long in one and blank in
  // the other.
  const struct {
    const char* command;
    std::string args;
    const char* message;
  } cases[] = {
      {"stage_proposal",
       R"({"captureId":")" + capture + R"(","content":)" + proposal + R"(,"provider":")" + std::string(201, 'p') + R"("})",
       "ERR 提案内容缺失或过长"},
      {"stage_proposal", R"({"captureId":")" + capture + R"(","content":)" + proposal + R"(,"provider":" "})",
       "ERR 提案内容缺失或过长"},
      {"revise_proposal", R"({"proposalId":")" + staged + R"(","content":)" + long_remark + "}", "ERR 提案内容过长"},
      {"begin_text_capture", R"({"text":"x","inputType":"text"})", nullptr},
  };
  for (const auto& c : cases) {
    // Taken anew for each row, so the row that stores does not upset the comparison of a row added
    // after it.
    const std::string before = w.run("load_snapshot");
    if (c.message == nullptr) {
      // A command that keeps the rules still stores (a control for the rest).
      EXPECT_NE(w.run(c.command, c.args).substr(0, 4), "ERR ") << c.command;
      EXPECT_NE(w.run("load_snapshot"), before) << c.command;
      continue;
    }
    EXPECT_EQ(w.run(c.command, c.args), c.message) << c.command;
    EXPECT_EQ(w.run("load_snapshot"), before) << c.command;
    // Read again from the file, not from what the vault remembers.
    vault::VaultService fresh(w.state.vault->lock().value()->path());
    ASSERT_TRUE(fresh.unlock(password));
    EXPECT_EQ(base::json::to_sorted_compact(fresh.load().value()), before) << c.command;
  }
}

// A memory's answer is kept with the memory and answered again while it
// stays: every road that changes or lets go of the memory must give the
// answer of the memory as the file holds it now, never the kept one.
TEST(Dispatch, ALoadAfterAnyChangeAnswersTheMemoryAsStoredNow) {
  // Ten seconds on, every stamp the vault takes before a read has settled at
  // once, so a change made by another process is noticed by its stamp alone.
  base::ScopedWallClock later([] {
    // The real time plus an offset, so the clock still moves forward during the test.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
           std::chrono::seconds(10);
  });
  // Saves one more entity into the vault file through a service of its own.
  auto another_process_saves = [](const std::filesystem::path& db, const std::string& name) {
    // Shares nothing with the vault under test but the file, which is all that another process
    // would share.
    vault::VaultService other(db);
    // A failed ASSERT leaves only this lambda; the case calling it goes on.
    ASSERT_TRUE(other.unlock(password));
    domain::Snapshot s = other.load().value();
    domain::Entity e;
    e.id = "e-" + name;
    e.name = name;
    e.category = "Service";
    e.status = "ACTIVE";
    e.privacy = "PRIVATE";
    e.created_at = e.updated_at = "2024-01-01T00:00:00+00:00";
    s.entities.push_back(std::move(e));
    ASSERT_TRUE(other.save(std::move(s), {}));
  };
  using Road = std::function<void(Web&)>;
  std::vector<std::unique_ptr<Web>> others;  // vaults a case points at, kept to the end
  // Each road changes a vault that holds one capture and has a kept answer. The roads use w.run or
  // the vault directly; the loop below does the checking.
  const struct {
    const char* name;
    Road change;
  } cases[] = {
      {"a write command", [](Web& w) { ASSERT_NE(w.run("begin_text_capture", R"({"text":"Beta"})").substr(0, 4), "ERR "); }},
      {"a save of the whole memory through the vault",
       [](Web& w) {
         // Held until the lambda returns, so load and save go together. Commands take the same
         // vault, so none is run in between.
         auto vault = w.state.vault->lock().value();
         domain::Snapshot s = vault->load().value();
         s.captures.clear();
         ASSERT_TRUE(vault->save(std::move(s), {}));
       }},
      {"another process saves", [&](Web& w) { another_process_saves(w.dir.path() / "nivar.sqlite", "Gamma"); }},
      {"an older copy of the file put back",
       [&](Web& w) {
         const auto db = w.dir.path() / "nivar.sqlite";
         std::filesystem::copy_file(db, w.dir.path() / "older.sqlite");
         another_process_saves(db, "Gamma");
         // Makes the answer with Gamma the kept one. Without this load the kept answer would still
         // be the one from before the copy, equal to the file put back, and the case would pass
         // without testing anything.
         ASSERT_NE(w.run("load_snapshot").substr(0, 4), "ERR ");
         std::filesystem::rename(w.dir.path() / "older.sqlite", db);
       }},
      {"a restore of a backup holding the same revision",
       [](Web& w) {
         auto vault = w.state.vault->lock().value();
         domain::Snapshot s = vault->load().value();
         // Changes the text but not the revision, so an answer recognised by its revision alone
         // would be the old one.
         s.captures[0].raw_text = "restored";
         ASSERT_TRUE(vault->restore(vault->sync_backup(s).value(), password));
       }},
      {"a sync merge",
       [](Web& w) {
         auto vault = w.state.vault->lock().value();
         domain::Snapshot s = vault->load().value();
         // The merged memory comes in through apply_sync and not through save, a separate road
         // that must let go of the kept answer too.
         s.captures[0].raw_text = "merged";
         ASSERT_TRUE(vault->apply_sync(std::move(s)));
       }},
      {"a lock and an unlock",
       [](Web& w) {
         ASSERT_EQ(w.run("lock_vault"), "null");
         // A kept answer must not be given out while the vault is locked.
         EXPECT_EQ(w.run("load_snapshot"), "ERR Vault 已锁定");
         ASSERT_EQ(w.run("unlock_vault", R"({"password":"correct horse battery"})"), "null");
       }},
      {"the vault pointed at another vault's file",
       [&](Web& w) {
         // Goes through the same commands as w, with the same password and one capture, so what
         // tells the two memories apart is their content. It is kept in others because the checks
         // after the change still open its file.
         Web& other = *others.emplace_back(std::make_unique<Web>());
         other.create();
         ASSERT_NE(other.run("begin_text_capture", R"({"text":"Delta"})").substr(0, 4), "ERR ");
         w.state.vault->lock().value()->set_path(other.dir.path() / "nivar.sqlite");
         ASSERT_EQ(w.run("unlock_vault", R"({"password":"correct horse battery"})"), "null");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case, since some roads replace the file or point the vault elsewhere.
    Web w;
    w.create();
    ASSERT_NE(w.run("begin_text_capture", R"({"text":"Alpha"})").substr(0, 4), "ERR ");
    const std::string before = w.run("load_snapshot");
    // Two equal answers make sure there is a kept one before the change; otherwise the case would
    // only test a first load.
    ASSERT_EQ(w.run("load_snapshot"), before);  // answered again
    // File times have a granularity: a change by another process must not
    // share the tick of the last write the vault's stamp saw.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(w);
    const std::string after = w.run("load_snapshot");
    // The file read afresh by a service of its own.
    vault::VaultService fresh(w.state.vault->lock().value()->path());
    ASSERT_TRUE(fresh.unlock(password));
    auto stored = fresh.load();
    // If the fresh service cannot load the file either, the dispatcher must give the same error in
    // its own form.
    const std::string expected = stored ? base::json::to_sorted_compact(*stored) : "ERR " + stored.error();
    EXPECT_EQ(after, expected);
    // The new answer must hold when asked for again, now that it may be the kept one.
    EXPECT_EQ(w.run("load_snapshot"), after);
  }
}

// A command that changes only the ledger answers with the text of the
// memory's entities, relations and events kept from the answer before: the
// answer must still be, byte for byte, the stored memory's, whatever members
// are present around those lists.
TEST(Dispatch, ALedgerChangeAnswersTheStoredMemory) {
  Web w;
  w.create();
  // Two entities and a relation between them, both quoted from the captured text. Quotes, a line
  // break and Chinese text make sure that kept text and newly written text escape alike.
  const std::string two =
      R"({"entitiesToCreate":[{"ref":"n1","name":"Alpha Mail","type":"Email","status":"ACTIVE",)"
      R"("attributes":{"z":["b","\"引号\"\n"]},"notes":"备注","evidence":"Alpha Mail"},)"
      R"({"ref":"n2","name":"account","type":"Service","status":"ACTIVE","attributes":{},"notes":"",)"
      R"("evidence":"account"}],"entitiesToUpdate":[],"relationsToCreate":[{"from":"n1","to":"n2","type":"USES",)"
      R"("note":"","evidence":"Alpha Mail account"}],"eventsToCreate":[],"uncertainty":[]})";
  auto stored_now = [&] {
    vault::VaultService fresh(w.dir.path() / "nivar.sqlite");
    EXPECT_TRUE(fresh.unlock(password));
    return base::json::to_sorted_compact(fresh.load().value());
  };
  // Each step answers the memory as stored; a load first or not, so that
  // the step finds a kept answer or none.
  auto step = [&](const std::string& command, const std::string& args, bool load_first) -> Value {
    // The answer is dropped; the load is only there to have one kept.
    if (load_first) w.run("load_snapshot");
    const std::string answer = w.run(command, args);
    // The command's own answer first, then the next load: the first may be put together from kept
    // text, and the second may be that answer given again.
    EXPECT_EQ(answer, stored_now()) << command;
    EXPECT_EQ(w.run("load_snapshot"), answer) << command;
    return base::json::parse(answer).value_or(Value());
  };
  // The whole sequence runs twice on a new vault, so each step is tried with both settings.
  for (const bool load_first : {true, false}) {
    SCOPED_TRACE(load_first ? "a load before each step" : "no load between the steps");
    // The empty memory: no captures, no proposals, empty lists.
    const std::string first = step("begin_text_capture", R"({"text":"Alpha Mail account"})", load_first)["captures"]
                                  .back()["id"];
    const std::string p1 = step("stage_proposal",
                                R"({"captureId":")" + first + R"(","content":)" + two + R"(,"provider":"m"})", load_first)
                               ["proposals"].back()["id"];
    // Lists that are not empty, a model setting in front of them.
    w.run("confirm_proposal", R"({"proposalId":")" + p1 + R"(","content":)" + two + "}");
    // Run outside step, as this command and the confirm above change more than the ledger. They
    // set the scene for the steps below.
    ASSERT_NE(w.run("save_ai_config", R"({"config":{"kind":"ollama","baseUrl":"http://127.0.0.1:11434","model":"m",)"
                                      R"("apiKey":"","responseFormat":"json_object"}})")
                  .substr(0, 4),
              "ERR ");
    const std::string second = step("begin_text_capture", R"({"text":"Beta account"})", load_first)["captures"]
                                   .back()["id"];
    const std::string beta =
        R"({"entitiesToCreate":[{"ref":"n1","name":"Beta","type":"Service","status":"ACTIVE","attributes":{},)"
        R"("notes":"","evidence":"Beta"}],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],)"
        R"("uncertainty":[]})";
    const std::string p2 = step("stage_proposal",
                                R"({"captureId":")" + second + R"(","content":)" + beta + R"(,"provider":"m"})", load_first)
                               ["proposals"].back()["id"];
    // Only the list of remarks differs, so the proposal still fits its capture and the revision is
    // accepted.
    std::string revised = beta;
    revised.replace(revised.find(R"("uncertainty":[])"), 16, R"("uncertainty":["再看看"])");
    step("revise_proposal", R"({"proposalId":")" + p2 + R"(","content":)" + revised + "}", load_first);
    step("dismiss_capture", R"({"captureId":")" + second + R"("})", load_first);
    // Lock, remove the file and create again at the same path, so the second pass starts from an
    // empty memory as the first did.
    w.run("lock_vault");
    std::filesystem::remove(w.dir.path() / "nivar.sqlite");
    w.create();
  }
}

// The whole memory's answer is written in parts on several threads: it must
// still be, byte for byte, the text one writer gives, whatever the cut and
// whichever members are present, with room for the envelope around it.
TEST(Dispatch, AMemoryWrittenInPartsIsTheTextOfOneWriter) {
  Web w;
  w.create();
  const std::string capture = w.data("begin_text_capture", R"({"text":"Alpha Mail account"})")["captures"][0]["id"];
  // The attribute keys z, m and a are not in byte order, so both writers must sort inside free
  // JSON too. The values cover a list, a fraction and a boolean.
  const std::string two =
      R"({"entitiesToCreate":[{"ref":"n1","name":"Alpha Mail","type":"Email","status":"ACTIVE",)"
      R"("attributes":{"z":["b","\"引号\"\n"],"m":2.5,"a":true},"notes":"备注","evidence":"Alpha Mail"},)"
      R"({"ref":"n2","name":"account","type":"Service","status":"ACTIVE","attributes":{},"notes":"",)"
      R"("evidence":"account"}],"entitiesToUpdate":[],"relationsToCreate":[{"from":"n1","to":"n2","type":"USES",)"
      R"("note":"","evidence":"Alpha Mail account"}],"eventsToCreate":[],"uncertainty":[]})";
  Value staged = w.data("stage_proposal", R"({"captureId":")" + capture + R"(","content":)" + two + R"(,"provider":"m"})");
  const std::string id = staged["proposals"][0]["id"];
  w.data("confirm_proposal", R"({"proposalId":")" + id + R"(","content":)" + two + "}");
  const domain::Snapshot stored = w.state.vault->lock().value()->load().value();
  // The longer lists below are built from these, so the test stops if the confirm did not give two
  // entities and one relation.
  ASSERT_EQ(stored.entities.size(), 2u);
  ASSERT_EQ(stored.relations.size(), 1u);

  // Lists long enough to be cut into several parts of one record each.
  domain::Snapshot many = stored;
  // Five more copies give 12 entities and 6 relations. The ids repeat, which a save would have to
  // judge; here the records are only written out.
  for (int i = 0; i < 5; ++i) {
    many.entities.insert(many.entities.end(), stored.entities.begin(), stored.entities.end());
    many.relations.push_back(stored.relations[0]);
  }
  domain::Snapshot bare = many;
  bare.captures.clear();
  bare.proposals.clear();
  bare.ai_config.reset();
  domain::Snapshot configured = many;
  configured.ai_config = ai::AiConfig{};
  // The relations go along with the entities they point at.
  domain::Snapshot no_entities = stored;
  no_entities.entities.clear();
  no_entities.relations.clear();
  // The snapshots are held by reference. The last one is a temporary, which lives as long as the
  // array because it is bound in the braces that initialise it.
  const struct {
    const char* name;
    const domain::Snapshot& snapshot;
  } cases[] = {{"as stored", stored},
               {"long lists", many},
               {"no captures, proposals or model settings", bare},
               {"model settings", configured},
               {"empty lists", no_entities},
               {"the empty memory", domain::Snapshot{}}};
  for (const auto& c : cases) {
    const std::string one_writer = base::json::to_sorted_compact(c.snapshot);
    // From parts as small as one record up to a minimum far above the 12 entities of the longest
    // list, so both a fine cut and no need to cut are tried.
    for (std::size_t min_part : {1u, 2u, 5u, 2048u}) {
      const std::string text = commands::sorted_snapshot_text(c.snapshot, min_part);
      EXPECT_EQ(text, one_writer) << c.name << ", parts of at least " << min_part;
      // The envelope's own text is 19 characters long. With that much spare capacity it can be put
      // around the answer without allocating again.
      EXPECT_GE(text.capacity(), text.size() + std::string_view(R"({"data":,"ok":true})").size()) << c.name;
    }
    // The same text once more by the way a reply takes, with the envelope in place.
    EXPECT_EQ(http::envelope(commands::written(c.snapshot)).body, R"({"data":)" + one_writer + R"(,"ok":true})")
        << c.name;
  }
}

// Uses one vault throughout, and the entity counts follow from it: one from the confirmed
// proposal, two after the redacted copy is imported, and two again from the backup.
TEST(Dispatch, ImportPreviewAndExport) {
  Web w;
  w.create();
  Value s = w.data("begin_text_capture", R"({"text":"Alpha Mail account"})");
  s = w.data("stage_proposal", R"({"captureId":")" + s["captures"][0]["id"].get<std::string>() + R"(","content":)" +
                                   proposal + R"(,"provider":"m"})");
  w.data("confirm_proposal", R"({"proposalId":")" + s["proposals"][0]["id"].get<std::string>() + R"(","content":)" +
                                 proposal + "}");
  // The redacted copy has new ids: nothing in it is known yet.
  const std::string exported = w.data("export_redacted", R"({"maskPrivate":false})").get<std::string>();
  // The same arguments serve both previews and the import between them, so a changed count comes
  // from the vault and not from the text.
  const Value text = Value{{"text", exported}};
  EXPECT_EQ(base::json::compact(w.data("preview_nivar_json", text.dump())),
            R"({"duplicateEntityCount":0,"duplicateEventCount":0,"duplicateRelationCount":0,"entityCount":1,"eventCount":0,"relationCount":0})");
  // The copy's entity has an id of its own, so it joins the original and does not replace it. The
  // preview after it finds that id and counts one duplicate.
  EXPECT_EQ(w.data("import_nivar_json", text.dump())["entities"].size(), 2u);
  EXPECT_EQ(base::json::compact(w.data("preview_nivar_json", text.dump())),
            R"({"duplicateEntityCount":1,"duplicateEventCount":0,"duplicateRelationCount":0,"entityCount":1,"eventCount":0,"relationCount":0})");
  // The text is valid JSON but no export, and is refused by the import and not as an argument.
  EXPECT_EQ(w.run("import_nivar_json", R"({"text":"{}"})"), "ERR 不是有效 Nivar JSON；请检查文件格式");

  // Taken after the import, so restoring it must give both entities.
  const std::string backup = w.data("export_backup").get<std::string>();
  Value restored = w.data("import_backup", Value{{"payload", backup}, {"password", password}}.dump());
  EXPECT_EQ(restored["entities"].size(), 2u);
  EXPECT_EQ(w.run("import_backup", Value{{"payload", backup}}.dump()), "ERR 参数 password 无效");
}

// The settings are taken up when the vault is unlocked, so the variables are changed between calls
// of unlock_vault.
TEST(Dispatch, SelfHostedSyncFromTheEnvironment) {
  Web w;
  w.create();
  ASSERT_EQ(w.run("lock_vault"), "null");
  ::setenv("VELLAMOR_SELF_SYNC_URL", "https://sync.example.com", 1);
  ::unsetenv("VELLAMOR_ACCESS_TOKEN");
  // The address is set and the token is not. The command answers an error, yet the vault is open:
  // the password was right, and only setting up sync failed.
  EXPECT_EQ(w.run("unlock_vault", R"({"password":"correct horse battery"})"), "ERR 服务器密钥缺失");
  EXPECT_TRUE(w.unlocked());

  ::setenv("VELLAMOR_ACCESS_TOKEN", "server-token", 1);
  // The vault is already open here. Unlocking again is accepted and completes the sync setup now
  // that the token is there.
  EXPECT_EQ(w.run("unlock_vault", R"({"password":"correct horse battery"})"), "null");
  EXPECT_EQ(w.run("sync_status"),
            R"({"automatic":true,"configured":true,"conflicts":[],"kind":"server","lastSync":null,"url":"https://sync.example.com","username":""})");
  ::unsetenv("VELLAMOR_SELF_SYNC_URL");
  ::unsetenv("VELLAMOR_ACCESS_TOKEN");
  // The variables are cleared first, because they belong to the whole process and would reach
  // later tests, and because the next unlock would otherwise set up sync again.
  EXPECT_EQ(w.run("sync_disconnect"), "null");
  EXPECT_EQ(w.run("unlock_vault", R"({"password":"correct horse battery"})"), "null");
  // The same status as for a vault that never had sync, so disconnecting leaves no address or kind
  // behind.
  EXPECT_EQ(w.run("sync_status"),
            R"({"automatic":false,"configured":false,"conflicts":[],"kind":"webdav","lastSync":null,"url":"","username":""})");
}

TEST(Dispatch, ModelCommandsTouchTheVaultThenReadTheirArguments) {
  Web w;
  w.create();
  // Missing arguments are reported only because the vault is open; a locked one answers that it is
  // locked, as AFreshVaultStatusAndLockedAnswers shows.
  EXPECT_EQ(w.run("ai_health"), "ERR 参数 config 无效");
  EXPECT_EQ(w.run("ai_chat", R"({"request":{"config":null}})"), "ERR 参数 request 无效");
  // A complete config, so it is read without fault and refused for its address: plain HTTP to a
  // host that is not this machine.
  const std::string remote_http =
      R"({"kind":"ollama","baseUrl":"http://models.example.com","model":"m","apiKey":"","responseFormat":"json_object"})";
  EXPECT_EQ(w.run("ai_health", R"({"config":)" + remote_http + "}"), "ERR 远程模型需使用 HTTPS；本机模型可使用 HTTP");
  // The same rule reached through the chat request, whose messages and null schema are
  // well-formed, so the address is what gets refused.
  EXPECT_EQ(w.run("ai_chat", R"({"request":{"config":)" + remote_http + R"(,"messages":[{"role":"user","content":"x"}],"schema":null}})"),
            "ERR 远程模型需使用 HTTPS；本机模型可使用 HTTP");
}

TEST(Dispatch, APoisonedVaultAnswersEveryName) {
  Web w;
  // Makes taking the vault fail from here on. That is found before the name is looked at: web_open
  // and "nothing" would otherwise be unsupported, and warm_local_model would answer null.
  w.state.vault->poison();
  for (const char* name : {"vault_status", "web_open", "warm_local_model", "ai_chat", "nothing"})
    EXPECT_EQ(w.run(name), "ERR Vault 状态不可用") << name;
}

}  // namespace
