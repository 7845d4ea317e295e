// The capture and proposal commands through the table, over a real vault
// file: each refusal leaves the vault directory byte for byte as it was.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "shell_fixture.h"

namespace {

using desktop_test::ShellFixture;

const std::string text = "新建 Beta 服务，它依赖 Acme";

std::string proposal(std::string_view name = "Beta", std::string_view evidence = "新建 Beta 服务") {
  return R"({"entitiesToCreate":[{"ref":"beta","name":")" + std::string(name) +
         R"(","type":"Service","status":"ACTIVE","attributes":{},"notes":"","evidence":")" + std::string(evidence) +
         R"("}],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]})";
}

std::string arg(std::string_view key, std::string_view value) {
  return "\"" + std::string(key) + "\":" + base::json::compact(base::json::Value(std::string(value)));
}

// A shell with a created vault holding one pending capture of `text`.
struct Captured : ShellFixture {
  std::string capture_id;
  Captured() {
    create();
    auto saved = base::json::parse(ok("begin_text_capture", "{" + arg("text", text) + "}"));
    capture_id = saved.value()["captures"].back()["id"].get<std::string>();
  }
  base::json::Value snapshot() { return base::json::parse(ok("load_snapshot")).value(); }
  std::string stage(std::string_view content = proposal()) {
    auto staged = base::json::parse(ok("stage_proposal", "{" + arg("captureId", capture_id) + R"(,"content":)" +
                                                             std::string(content) + R"(,"provider":"qwen"})"));
    return staged.value()["proposals"].back()["id"].get<std::string>();
  }
  std::string proposal_args(std::string_view id, std::string_view content = proposal()) {
    return "{" + arg("proposalId", id) + R"(,"content":)" + std::string(content) + "}";
  }
};

// The statuses of a list, sorted: the vault keeps no list order across a
// save and a load.
std::string statuses(const base::json::Value& snapshot, const char* list) {
  std::vector<std::string> all;
  for (const auto& r : snapshot[list]) all.push_back(r["status"].get<std::string>());
  std::sort(all.begin(), all.end());
  std::string out;
  for (const auto& s : all) out += s + " ";
  return out;
}

// A command that changes only the ledger answers with the text of the
// memory's lists kept from the answer before it: the answer must still be,
// byte for byte, the stored memory's.
TEST(CaptureCommands, ALedgerChangeAnswersTheStoredMemory) {
  for (const bool load_first : {true, false}) {
    SCOPED_TRACE(load_first ? "a load before each step" : "no load between the steps");
    Captured f;
    auto stored_now = [&] {
      auto vault = f.shell.state.vault->lock().value();
      vault::VaultService fresh(vault->path());
      EXPECT_TRUE(fresh.unlock(desktop_test::password));
      return base::json::to_compact(fresh.load().value());
    };
    auto step = [&](std::string_view command, const std::string& args) {
      if (load_first) f.ok("load_snapshot");
      const std::string answer = f.ok(command, args);
      EXPECT_EQ(answer, stored_now()) << command;
      EXPECT_EQ(f.ok("load_snapshot"), answer) << command;
      return base::json::parse(answer).value_or(base::json::Value());
    };
    // Empty lists first, then lists and a model setting around them.
    const std::string first = f.stage();
    f.ok("confirm_proposal", f.proposal_args(first));
    f.ok("save_ai_config",
         R"({"config":{"kind":"ollama","baseUrl":"http://127.0.0.1:11434","model":"m","apiKey":"","responseFormat":"json_object"}})");
    f.capture_id = step("begin_text_capture", "{" + arg("text", "新建 Gamma 服务") + "}")["captures"].back()["id"];
    const std::string gamma = proposal("Gamma", "新建 Gamma 服务");
    const std::string staged =
        step("stage_proposal", "{" + arg("captureId", f.capture_id) + R"(,"content":)" + gamma + R"(,"provider":"qwen"})")
            ["proposals"].back()["id"];
    std::string revised = gamma;
    revised.replace(revised.find(R"("uncertainty":[])"), 16, R"("uncertainty":["再看看"])");
    step("revise_proposal", f.proposal_args(staged, revised));
    step("dismiss_capture", "{" + arg("captureId", f.capture_id) + "}");
  }
}

TEST(CaptureCommands, TextLimitsCountCharactersAsReceived) {
  ShellFixture f;
  f.create();
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto before = f.files();
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // empty: accepted
  } refused[] = {
      {"10,001 CJK characters", repeat("记", 10001), "请输入 1–10000 字的记忆"},
      {"9,990 characters padded with 20 spaces", repeat(" ", 10) + repeat("记", 9990) + repeat(" ", 10),
       "请输入 1–10000 字的记忆"},
      {"white space only", " \t\n\u3000", "请输入 1–10000 字的记忆"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(f.error("begin_text_capture", "{" + arg("text", c.text) + "}"), c.expected) << c.name;
  }
  EXPECT_EQ(f.files(), before);
  // Exactly 10,000 characters (30,000 bytes) is taken, trimmed.
  auto saved = base::json::parse(f.ok("begin_text_capture", "{" + arg("text", repeat("记", 10000)) + "}"));
  EXPECT_EQ(saved.value()["captures"].back()["rawText"].get<std::string>(), repeat("记", 10000));
  auto padded = base::json::parse(f.ok("begin_text_capture", "{" + arg("text", "  " + repeat("记", 9990) + "\n") + "}"));
  EXPECT_EQ(padded.value()["captures"].back()["rawText"].get<std::string>(), repeat("记", 9990));
}

TEST(CaptureCommands, ChecksBeforeTheLockComeInOrder) {
  ShellFixture f;
  f.create();
  auto before = f.files();
  const std::string credential = "备用 -----END OPENSSH PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::string args;
    const char* expected;
  } cases[] = {
      {"credential before a bad input type", "{" + arg("text", credential) + R"(,"inputType":"Text"})",
       "检测到凭据，请改用 Vaultwarden 引用"},
      {"input type in the wrong case", "{" + arg("text", "x") + R"(,"inputType":"Text"})", "输入来源无效"},
      {"empty input type", "{" + arg("text", "x") + R"(,"inputType":""})", "输入来源无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.error("begin_text_capture", c.args), c.expected) << c.name;
  EXPECT_EQ(f.files(), before);
  for (std::string_view type : {"text", "voice", "clipboard"}) {
    auto saved = base::json::parse(
        f.ok("begin_text_capture", "{" + arg("text", "x") + "," + arg("inputType", type) + "}"));
    EXPECT_EQ(saved.value()["captures"].back()["inputType"].get<std::string>(), type);
  }
  // A locked vault is reported only after the checks that need no data.
  f.ok("lock_vault");
  EXPECT_EQ(f.error("begin_text_capture", R"({"text":"  "})"), "请输入 1–10000 字的记忆");
  EXPECT_EQ(f.error("begin_text_capture", R"({"text":"x"})"), "Vault 已锁定");
}

TEST(CaptureCommands, StagingTwiceLeavesOnePendingAndOneDismissed) {
  Captured f;
  auto first = f.stage();
  auto second = f.stage(proposal("Beta Two"));
  auto s = f.snapshot();
  EXPECT_EQ(statuses(s, "proposals"), "DISMISSED PENDING ");
  for (const auto& record : s["proposals"]) {
    EXPECT_EQ(record["status"], record["id"] == second ? "PENDING" : "DISMISSED");
    if (record["id"] == second) {
      EXPECT_EQ(record["baseRevision"], 3);
    }
  }
  EXPECT_NE(first, second);
}

TEST(CaptureCommands, RefusedStagingStoresNothing) {
  Captured f;
  f.stage();
  auto before = f.files();
  EXPECT_EQ(f.error("stage_proposal", R"({"captureId":"nope","content":)" + proposal() + R"(,"provider":"qwen"})"),
            "原始输入不存在或已处理");
  EXPECT_EQ(f.error("stage_proposal", "{" + arg("captureId", f.capture_id) + R"(,"content":)" +
                                          proposal("Gamma", "新建 Gamma") + R"(,"provider":"qwen"})"),
            "提案缺少原文依据");
  EXPECT_EQ(f.error("stage_proposal", "{" + arg("captureId", f.capture_id) + R"(,"content":)" + proposal() +
                                          R"(,"provider":"  "})"),
            f.error("stage_proposal", "{" + arg("captureId", f.capture_id) + R"(,"content":)" + proposal() +
                                          R"(,"provider":""})"));
  auto unknown_key = f.error("stage_proposal", "{" + arg("captureId", f.capture_id) +
                                                   R"(,"content":{"surprise":1},"provider":"qwen"})");
  EXPECT_TRUE(unknown_key.starts_with(desktop::argument_error("stage_proposal", "content", ""))) << unknown_key;
  EXPECT_EQ(f.files(), before);
  // The earlier pending proposal stays pending.
  EXPECT_EQ(statuses(f.snapshot(), "proposals"), "PENDING ");
}

TEST(CaptureCommands, ConfirmTwiceKeepsTheRevision) {
  Captured f;
  auto id = f.stage();
  auto first = base::json::parse(f.ok("confirm_proposal", f.proposal_args(id))).value();
  EXPECT_EQ(first["revision"], 3);
  EXPECT_EQ(statuses(first, "captures"), "CONFIRMED ");
  auto before = f.files();
  auto second = base::json::parse(f.ok("confirm_proposal", f.proposal_args(id))).value();
  EXPECT_EQ(second["revision"], 3);
  EXPECT_EQ(f.files(), before);
}

TEST(CaptureCommands, UndoAfterAnotherSaveIsRefused) {
  Captured f;
  auto id = f.stage();
  f.ok("confirm_proposal", f.proposal_args(id));
  f.ok("begin_text_capture", R"({"text":"另记一笔"})");
  auto before = f.files();
  EXPECT_EQ(f.error("undo_proposal", "{" + arg("proposalId", id) + "}"),
            "记忆库已有新的操作，不能覆盖后续变更；请用新提案修正");
  EXPECT_EQ(f.files(), before);
}

TEST(CaptureCommands, UndoRightAfterTheConfirmRestoresAndReopens) {
  Captured f;
  auto id = f.stage();
  f.ok("confirm_proposal", f.proposal_args(id));
  auto undone = base::json::parse(f.ok("undo_proposal", "{" + arg("proposalId", id) + "}")).value();
  EXPECT_TRUE(undone["entities"].empty());
  EXPECT_EQ(statuses(undone, "captures"), "PENDING ");
  EXPECT_EQ(statuses(undone, "proposals"), "PENDING ");
  EXPECT_EQ(undone["revision"], 4);
  EXPECT_EQ(undone["proposals"].back()["baseRevision"], 4);
  EXPECT_EQ(f.error("undo_proposal", "{" + arg("proposalId", id) + "}"), "这次变更不能撤销");
}

TEST(CaptureCommands, DismissingACaptureDismissesItsPendingProposal) {
  Captured f;
  auto id = f.stage();
  auto dismissed = base::json::parse(f.ok("dismiss_capture", "{" + arg("captureId", f.capture_id) + "}")).value();
  EXPECT_EQ(statuses(dismissed, "captures"), "DISMISSED ");
  EXPECT_EQ(statuses(dismissed, "proposals"), "DISMISSED ");
  auto before = f.files();
  EXPECT_EQ(f.error("revise_proposal", f.proposal_args(id)), "提案不存在或已处理");
  EXPECT_EQ(f.error("confirm_proposal", f.proposal_args(id)), "提案已撤回");
  EXPECT_EQ(f.error("dismiss_capture", "{" + arg("captureId", f.capture_id) + "}"), "原文不存在或已处理");
  EXPECT_EQ(f.files(), before);
}

TEST(CaptureCommands, ReviseKeepsTheEditedProposalForLater) {
  Captured f;
  auto id = f.stage();
  auto revised = base::json::parse(f.ok("revise_proposal", f.proposal_args(id, proposal("Beta 服务")))).value();
  const auto& record = revised["proposals"].back();
  EXPECT_EQ(record["status"], "PENDING");
  EXPECT_EQ(record["content"]["entitiesToCreate"][0]["name"], "Beta 服务");
  EXPECT_EQ(revised["revision"], 3);
  EXPECT_EQ(record["baseRevision"], 3);
}

TEST(CaptureCommands, SaveAiConfigChecksBeforeTheLock) {
  ShellFixture f;
  f.create();
  f.ok("lock_vault");
  const std::string bad =
      R"({"config":{"kind":"ollama","baseUrl":"http://example.org:11434","model":"m","apiKey":"","responseFormat":"json_object"}})";
  EXPECT_EQ(f.error("save_ai_config", bad), "远程模型需使用 HTTPS；本机模型可使用 HTTP");
  const std::string good =
      R"({"config":{"kind":"ollama","baseUrl":"http://127.0.0.1:11434","model":"m","apiKey":"","responseFormat":"json_object"}})";
  EXPECT_EQ(f.error("save_ai_config", good), "Vault 已锁定");
  f.ok("unlock_vault", desktop_test::password_args);
  auto saved = base::json::parse(f.ok("save_ai_config", good)).value();
  EXPECT_EQ(saved["aiConfig"]["baseUrl"], "http://127.0.0.1:11434");
}

TEST(CaptureCommands, ClipboardIsReadOnlyFromAnUnlockedVault) {
  ShellFixture f;
  f.platform.script().clipboard = "  剪贴板里的一句话\n";
  EXPECT_EQ(f.error("read_capture_clipboard"), "Vault 已锁定，请重新解锁");
  f.create();
  f.ok("lock_vault");
  EXPECT_EQ(f.error("read_capture_clipboard"), "Vault 已锁定，请重新解锁");
  EXPECT_TRUE(f.platform.take_effects().empty());

  f.ok("unlock_vault", desktop_test::password_args);
  auto before = f.files();
  EXPECT_EQ(f.ok("read_capture_clipboard"), R"("剪贴板里的一句话")");
  EXPECT_EQ(f.platform.take_effects(), std::vector<std::string>{"clipboard read"});
  struct Case {
    const char* name;
    std::optional<std::string> clipboard;
    const char* expected;
  } cases[] = {
      {"no text", std::nullopt, "无法读取剪贴板文字，请手动粘贴"},
      {"blank", " \n", "剪贴板需要 1–10000 字的文字"},
      {"too long", std::string(10001, 'x'), "剪贴板需要 1–10000 字的文字"},
      {"credential", "otpauth://totp/x", "检测到凭据，请改用 Vaultwarden 引用"},
  };
  for (const Case& c : cases) {
    f.platform.script().clipboard = c.clipboard;
    EXPECT_EQ(f.error("read_capture_clipboard"), c.expected) << c.name;
  }
  // Reading the clipboard stores no capture.
  EXPECT_EQ(f.files(), before);
}

}  // namespace
