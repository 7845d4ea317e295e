// The command table: selection by exact name, the argument decoders as the
// commands meet them, and the answers of the two commands whose whole body
// lives in the table.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shell_fixture.h"
#include "support/temp_dir.h"

namespace {

using desktop_test::ShellFixture;

// Checks how a command name and its argument text become an answer. A name is looked up in the
// table, its arguments are decoded in the command's own order, and only then does the body run;
// each stage has its own error text, and the tests compare these exactly or by prefix. Most of
// them run inline through ShellFixture, while QueuedExecutor holds tasks back to separate
// background commands from synchronous ones. The last test replays refused commands and compares
// the data directory's bytes after each.
TEST(CommandTable, HoldsFiftyFourNamesThirtySixOfThemSynchronous) {
  auto table = desktop::command_table();
  // A name listed twice would make this set smaller than the table.
  std::set<std::string_view> names;
  int synchronous = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    // The comparison adds 1 for a synchronous entry and 0 otherwise, giving 36 of the 54.
    synchronous += c.kind == desktop::Kind::synchronous;
    // Compares addresses: the lookup must return the table's own row, not an equal copy.
    EXPECT_EQ(desktop::find_command(c.name), &c) << c.name;
  }
  EXPECT_EQ(table.size(), 54u);
  EXPECT_EQ(names.size(), 54u);
  EXPECT_EQ(synchronous, 36);
}

TEST(CommandTable, NamesMatchOnlyByteForByte) {
  ShellFixture f;
  // Each entry misses in a different way: a trailing space, a capital, a missing last letter,
  // nothing at all, a prefix, and more text than a table name has.
  for (std::string_view name : {"vault_status ", "Vault_status", "vault_statu", "", "plugin:vault_status",
                                "a_name_longer_than_any_command_name_of_the_table"}) {
    EXPECT_EQ(f.error(name), desktop::not_found(name)) << name;
  }
  // The name is echoed as it came, so its trailing space and the message's own make two.
  EXPECT_EQ(desktop::not_found("vault_status "), "命令 vault_status  不存在");
}

TEST(CommandTable, DecodersRefuseWhatIsNotTheirType) {
  ShellFixture f;
  f.create();
  auto minutes_error = [](std::string_view reason) {
    return desktop::argument_error("set_idle_minutes", "minutes", reason);
  };
  // The largest u32 is 4294967295, so 4294967296 is the first value out of range. `5e0` is refused
  // although it equals 5, because a number written with an exponent is read as floating point. 7
  // decodes well and is turned down by the command itself, hence the message without a parameter
  // name.
  struct Case {
    const char* name;
    const char* args;
    std::string expected;
  } cases[] = {
      {"negative", R"({"minutes":-1})", minutes_error("invalid value: integer `-1`, expected u32")},
      {"over 32 bits", R"({"minutes":4294967296})", minutes_error("invalid value: integer `4294967296`, expected u32")},
      {"fraction", R"({"minutes":5.5})", minutes_error("invalid type: floating point `5.5`, expected u32")},
      {"exponent", R"({"minutes":5e0})", minutes_error("invalid type: floating point `5.0`, expected u32")},
      {"text", R"({"minutes":"5"})", minutes_error("invalid type: string \"5\", expected u32")},
      {"null", R"({"minutes":null})", minutes_error("invalid type: null, expected u32")},
      {"missing", R"({"minute":5})", minutes_error("缺少必需的参数")},
      {"not an object", R"([5])", minutes_error("参数不是 JSON 对象")},
      {"in range, refused by the command", R"({"minutes":7})", "自动锁定时间无效"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.error("set_idle_minutes", c.args), c.expected) << c.name;
  }
  // Extra keys are ignored; in range and allowed, the command runs.
  EXPECT_EQ(f.ok("set_idle_minutes", R"({"minutes":15,"extra":[1,2]})"), "null");
}

TEST(CommandTable, EveryArgumentErrorNamesTheCommandAndTheKey) {
  ShellFixture f;
  f.create();
  // Keys are case-sensitive: `proposalID` does not supply `proposalId`, which is then reported as
  // missing.
  EXPECT_EQ(f.error("undo_proposal", R"({"proposalID":"x"})"),
            desktop::argument_error("undo_proposal", "proposalId", "缺少必需的参数"));
  // Keys are decoded in the command's order: the first bad one is named.
  EXPECT_EQ(f.error("impact_lookup", R"({"hops":1.5})"),
            desktop::argument_error("impact_lookup", "entityId", "缺少必需的参数"));
  auto bad_snapshot = f.error("save_snapshot", R"({"snapshot":{"revision":0}})");
  // With an empty reason, argument_error yields just the part that names command and key, which
  // serves as the prefix to look for.
  EXPECT_TRUE(bad_snapshot.starts_with(desktop::argument_error("save_snapshot", "snapshot", ""))) << bad_snapshot;
  EXPECT_NE(bad_snapshot.find("missing field `entities`"), std::string::npos) << bad_snapshot;
  // This snapshot decodes, so decoding moves on to `unlinkIds`, where the number in the list is
  // the fault.
  auto bad_list = f.error("save_snapshot", R"({"snapshot":{"revision":0,"entities":[],"relations":[],"events":[]},"unlinkIds":[1]})");
  EXPECT_TRUE(bad_list.starts_with(desktop::argument_error("save_snapshot", "unlinkIds", ""))) << bad_list;
}

TEST(CommandTable, OptionalArgumentsMissingOrNullMeanNone) {
  ShellFixture f;
  f.create();
  const std::string empty = R"({"revision":0,"entities":[],"relations":[],"events":[]})";
  EXPECT_NE(f.ok("save_snapshot", R"({"snapshot":)" + empty + "}").find(R"("revision":1)"), std::string::npos);
  // A save must carry the stored revision and stores the next one: 0 became 1 above, so this text
  // carries 1 and is stored as 2.
  const std::string next = R"({"revision":1,"entities":[],"relations":[],"events":[]})";
  EXPECT_NE(f.ok("save_snapshot", R"({"unlinkIds":null,"snapshot":)" + next + "}").find(R"("revision":2)"),
            std::string::npos);
  // A missing input type is "text".
  auto saved = f.ok("begin_text_capture", R"({"text":"买了新域名"})");
  EXPECT_NE(saved.find(R"("inputType":"text")"), std::string::npos) << saved;
}

TEST(CommandTable, CancelVoiceTranscriptionRaisesTheCounterByOneEachTime) {
  ShellFixture f;
  EXPECT_EQ(f.ok("cancel_voice_transcription"), "null");
  // The command takes no arguments and does not read the text, so even invalid JSON is accepted.
  // It works before a vault exists, too.
  EXPECT_EQ(f.ok("cancel_voice_transcription", "not even JSON"), "null");
  EXPECT_EQ(f.shell.state.voice_cancel->load(), 2u);
}

// The URL must use https, carry no user or password, and name one of the two hosts exactly; a host
// that merely begins with an accepted name is refused.
TEST(CommandTable, PaymentPagesOpenOnlyOnTheProcessorsHttpsHosts) {
  ShellFixture f;
  struct Case {
    const char* url;
    const char* expected;  // empty: opened
  } cases[] = {
      {"https://checkout.stripe.com/c/pay/cs_1", ""},
      {"https://billing.stripe.com/p/session/1", ""},
      {"http://checkout.stripe.com/c/pay/cs_1", "付款地址无效"},
      {"https://user@checkout.stripe.com/c/pay", "付款地址无效"},
      {"https://user:pw@billing.stripe.com/", "付款地址无效"},
      {"https://checkout.stripe.com.example.org/", "付款地址无效"},
      {"https://example.org/", "付款地址无效"},
      {"checkout.stripe.com/c/pay", "付款地址无效"},
  };
  for (const Case& c : cases) {
    std::string args = std::string(R"({"url":")") + c.url + "\"}";
    if (*c.expected == '\0') {
      EXPECT_EQ(f.ok("cloud_open_payment", args), "null") << c.url;
      auto effects = f.platform.take_effects();
      // Exactly one effect per opened page also shows that take_effects() empties the record
      // between cases.
      ASSERT_EQ(effects.size(), 1u) << c.url;
      EXPECT_EQ(effects[0], "open " + std::string(c.url) + " wait");
    } else {
      EXPECT_EQ(f.error("cloud_open_payment", args), c.expected) << c.url;
      // A refused address must not have reached the system's opener.
      EXPECT_TRUE(f.platform.take_effects().empty()) << c.url;
    }
  }
  // The address is acceptable here, so the error is the opener's, with a text of its own.
  f.platform.script().opener_fails = true;
  EXPECT_EQ(f.error("cloud_open_payment", R"({"url":"https://billing.stripe.com/p/1"})"), "无法打开付款页面");
}

}  // namespace

namespace {

// Keeps the tasks it is given until the test runs them.
class QueuedExecutor : public desktop::Executor {
 public:
  // Storing the task instead of running it makes the gap between dispatch and answer visible to
  // the test.
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::vector<std::function<void()>> tasks;
};

TEST(CommandTable, BackgroundCommandsAnswerFromTheirTaskWhileSynchronousOnesAnswerAtOnce) {
  test_support::TempDir dir;
  desktop::ScriptedPlatform platform(dir.path());
  QueuedExecutor executor;
  desktop::Shell shell(platform, executor);
  std::vector<desktop::Reply> answers;
  auto respond = [&](desktop::Reply r) { answers.push_back(std::move(r)); };

  desktop::dispatch(shell, "ai_chat", R"({"request":{}})", respond);
  // The background command has only queued its task; even its argument error has to wait for that
  // task to run.
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(executor.tasks.size(), 1u);
  desktop::dispatch(shell, "cancel_voice_transcription", "{}", respond);
  // An unknown name has no task to wait for and is answered during dispatch.
  desktop::dispatch(shell, "no_such_command", "{}", respond);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], desktop::Reply("null"));
  EXPECT_EQ(answers[1], desktop::Reply(std::unexpected(desktop::not_found("no_such_command"))));
  // Running the stored task delivers the third answer, a refusal, through the responder given at
  // dispatch.
  executor.tasks[0]();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[2].has_value());
}

TEST(CommandTable, RefusedCommandsLeaveTheVaultDirectoryByteForByte) {
  ShellFixture f;
  f.create();
  f.ok("save_snapshot", R"({"snapshot":{"revision":0,"entities":[],"relations":[],"events":[]}})");
  f.ok("set_idle_minutes", R"({"minutes":15})");
  // Taken after one save, so the stored revision is 1. Of the refused saves below, the one with
  // revision 0 is stale, and the one with revision 1 would pass but for its `unlinkIds`.
  auto before = f.files();
  struct Case {
    const char* name;
    const char* args;
  } refused[] = {
      {"set_idle_minutes", R"({"minutes":7})"},
      {"set_idle_minutes", R"({"minutes":-1})"},
      {"initialize_vault", R"({"password":"correct horse battery staple"})"},
      {"save_snapshot", R"({"snapshot":{"revision":0,"entities":[],"relations":[],"events":[]}})"},
      {"save_snapshot", R"({"snapshot":{"revision":1,"entities":[],"relations":[],"events":[]},"unlinkIds":"x"})"},
      {"import_nivar_json", R"({"text":"not json"})"},
      {"import_backup", R"({"payload":"{}","password":"correct horse battery staple"})"},
      {"capture_website_account", R"({"request":{"title":"t","url":"https://a.example/","identityId":"none"}})"},
      {"set_device_unlock", R"({"enabled":true})"},
      {"begin_text_capture", R"({"text":""})"},
      {"stage_proposal", R"({"captureId":"none","content":{"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]},"provider":"m"})"},
      {"confirm_proposal", R"({"proposalId":"none","content":{"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]}})"},
      {"undo_proposal", R"({"proposalId":"none"})"},
      {"revise_proposal", R"({"proposalId":"none","content":{"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]}})"},
      {"dismiss_capture", R"({"captureId":"none"})"},
      {"save_ai_config", R"({"config":{"kind":"cloud","baseUrl":"","model":"","apiKey":"k","responseFormat":"prompt"}})"},
      {"unlock_vault", R"({"password":"not the password at all"})"},
  };
  for (const Case& c : refused) {
    // error() itself fails the test if the command succeeds, so its text can be ignored here.
    f.error(c.name, c.args);
    EXPECT_EQ(f.files(), before) << c.name << " " << c.args;
  }
}

}  // namespace
