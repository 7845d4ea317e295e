#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/golden_fixture.h"
#include "capture/memory_fixture.h"
#include "capture/operations.h"

namespace {

using capture::Outcome;
using capture::Proposal;
using golden::ids;
using Ids = std::vector<std::string>;

// What the save would store: the outcome's snapshot one revision up.
domain::Snapshot saved(const std::expected<Outcome, std::string>& outcome) {
  EXPECT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->save);
  domain::Snapshot s = outcome->snapshot;
  ++s.revision;
  return s;
}

std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// ------------------------------------------------------------ a text capture

TEST(TextCapture, Checks) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string_view> input_type;
    const char* message;  // nullptr: accepted
  };
  const std::string credential = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const Case cases[] = {
      {"10,000 Chinese characters (30,000 bytes)", repeated("记", 10000), std::nullopt, nullptr},
      {"10,001 characters", repeated("记", 10001), std::nullopt, "请输入 1–10000 字的记忆"},
      {"spaces around count", repeated(" ", 10) + repeated("记", 9990) + repeated(" ", 10), std::nullopt,
       "请输入 1–10000 字的记忆"},
      {"white space only", " \t\n\u3000\r\n", std::nullopt, "请输入 1–10000 字的记忆"},
      {"empty", "", std::nullopt, "请输入 1–10000 字的记忆"},
      {"voice", "记一下", "voice", nullptr},
      {"clipboard", "记一下", "clipboard", nullptr},
      {"capitalised input type", "记一下", "Text", "输入来源无效"},
      {"empty input type", "记一下", "", "输入来源无效"},
      {"credential before input type", "密钥 " + credential, "Text", "检测到凭据，请改用 Vaultwarden 引用"},
      {"length before credential", repeated("记", 10001) + credential, "Text", "请输入 1–10000 字的记忆"},
  };
  for (const Case& c : cases) {
    auto checked = capture::check_text_capture(c.text, c.input_type);
    auto begun = capture::begin_text_capture(domain::Snapshot{}, c.text, c.input_type);
    if (!c.message) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      EXPECT_TRUE(begun) << c.name << ": " << begun.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.message) << c.name;
      ASSERT_FALSE(begun) << c.name;
      EXPECT_EQ(begun.error(), c.message) << c.name;
    }
  }
}

TEST(TextCapture, AppendsAPendingCaptureOfTheTrimmedText) {
  base::ScopedWallClock clock(golden::fixed_time);
  capture_test::Ids new_ids;
  domain::Snapshot s = golden::memory(4);
  s.captures = {capture::Capture{"c0", "早先的", "voice", capture_test::kStamp, "DISMISSED"}};

  auto got = capture::begin_text_capture(s, " \u3000 记一下 Acme\n", std::nullopt, new_ids.source());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->save);
  EXPECT_TRUE(got->unlink_ids.empty());
  EXPECT_EQ(got->snapshot.revision, 4u);
  ASSERT_EQ(got->snapshot.captures.size(), 2u);
  EXPECT_EQ(base::json::to_compact(got->snapshot.captures[1]),
            R"({"id":"new-1","rawText":"记一下 Acme","inputType":"text","timestamp":")" + golden::kNow +
                R"(","status":"PENDING"})");
  EXPECT_EQ(golden::memory_of(got->snapshot), golden::memory_of(s));

  auto clipboard = capture::begin_text_capture(s, "记一下", "clipboard", new_ids.source());
  ASSERT_TRUE(clipboard);
  EXPECT_EQ(clipboard->snapshot.captures.back().input_type, "clipboard");
}

// ------------------------------------------------------------ staging

// The golden memory at revision 7 with one pending capture "c1".
domain::Snapshot with_capture(std::uint64_t revision = 7) {
  domain::Snapshot s = golden::memory(revision);
  s.captures = {capture::Capture{"c1", golden::kText, "text", capture_test::kStamp, "PENDING"}};
  return s;
}

TEST(Stage, StoresTheStampedProposal) {
  base::ScopedWallClock clock(golden::fixed_time);
  capture_test::Ids new_ids;
  domain::Snapshot s = with_capture();
  s.entities[0].updated_at = "2026-03-01T00:00:00.5+00:00";

  auto got = capture::stage_proposal(s, "c1", golden::proposal(), "qwen3.5:4b-q4_K_M", new_ids.source());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->save);
  EXPECT_TRUE(got->unlink_ids.empty());
  EXPECT_EQ(golden::memory_of(got->snapshot), golden::memory_of(s)) << "staging changes no memory record";
  ASSERT_EQ(got->snapshot.proposals.size(), 1u);
  const capture::ProposalRecord& r = got->snapshot.proposals[0];
  Proposal stamped = golden::proposal();
  stamped.entities_to_update[0].expected_updated_at = "2026-03-01T00:00:00.5+00:00";
  stamped.entities_to_delete[0].expected_updated_at = capture_test::kStamp;
  // The trial application drew three ids before the record's own.
  EXPECT_EQ(base::json::to_compact(r), R"({"id":"new-4","captureId":"c1","status":"PENDING","content":)" +
                                           base::json::to_compact(stamped) +
                                           R"(,"provider":"qwen3.5:4b-q4_K_M","createdAt":")" + golden::kNow +
                                           R"(","entityIds":[],"baseRevision":8})");
  EXPECT_EQ(got->snapshot.captures[0].status, "PENDING");
}

TEST(Stage, DismissesTheCapturesEarlierPendingProposals) {
  capture_test::Ids new_ids;
  domain::Snapshot s = with_capture();
  s.captures.push_back(capture::Capture{"c2", "别的", "text", capture_test::kStamp, "PENDING"});
  s.proposals = {
      capture::ProposalRecord{"p-old", "c1", "PENDING", {}, "qwen", capture_test::kStamp, {}, 6, {}},
      capture::ProposalRecord{"p-done", "c1", "DISMISSED", {}, "qwen", capture_test::kStamp, {}, 5, {}},
      capture::ProposalRecord{"p-other", "c2", "PENDING", {}, "qwen", capture_test::kStamp, {}, 6, {}},
  };
  auto got = capture::stage_proposal(s, "c1", golden::proposal(), "qwen", new_ids.source());
  ASSERT_TRUE(got) << got.error();
  const auto& records = got->snapshot.proposals;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].status, "DISMISSED");
  EXPECT_EQ(records[1].status, "DISMISSED");
  EXPECT_EQ(records[2].status, "PENDING") << "another capture's proposal";
  EXPECT_EQ(records[3].status, "PENDING");
}

TEST(Stage, Refusals) {
  struct Case {
    const char* name;
    const char* capture_id;
    void (*change)(domain::Snapshot&, Proposal&);
    const char* message;
  };
  const Case cases[] = {
      {"no such capture", "c9", [](domain::Snapshot&, Proposal&) {}, "原始输入不存在或已处理"},
      {"capture confirmed", "c1", [](domain::Snapshot& s, Proposal&) { s.captures[0].status = "CONFIRMED"; },
       "原始输入不存在或已处理"},
      {"capture dismissed", "c1", [](domain::Snapshot& s, Proposal&) { s.captures[0].status = "DISMISSED"; },
       "原始输入不存在或已处理"},
      {"update of an unknown entity", "c1", [](domain::Snapshot&, Proposal& p) { p.entities_to_update[0].id = "e-x"; },
       "待更新实体不存在"},
      {"stale removal", "c1",
       [](domain::Snapshot&, Proposal& p) { p.entities_to_delete[0].expected_updated_at = golden::kNow; },
       "待删除记忆已变化，请重新解析"},
      {"trial application fails", "c1",
       [](domain::Snapshot&, Proposal& p) { p.entities_to_create[0].evidence = "新建 Gamma"; }, "提案缺少原文依据"},
  };
  for (const Case& c : cases) {
    domain::Snapshot s = with_capture();
    s.proposals = {capture::ProposalRecord{"p-old", "c1", "PENDING", {}, "qwen", capture_test::kStamp, {}, 6, {}}};
    Proposal p = golden::proposal();
    c.change(s, p);
    auto got = capture::stage_proposal(s, c.capture_id, p, "qwen");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
}

// ------------------------------------------------------------ revising and dismissing

// `with_capture` with the golden proposal staged as the only record, saved.
std::pair<domain::Snapshot, std::string> staged_and_saved() {
  auto staged = capture::stage_proposal(with_capture(), "c1", golden::proposal(), "qwen");
  domain::Snapshot s = saved(staged);
  return {s, s.proposals.back().id};
}

TEST(Revise, KeepsTheNewVersionAsItComes) {
  auto [s, id] = staged_and_saved();
  Proposal revised = s.proposals[0].content;
  revised.entities_to_create[0].name = "Beta 服务";
  revised.entities_to_delete.clear();  // the user keeps the old server after all
  revised.uncertainty = {"Beta 的套餐？"};
  // Two unrelated saves later, a version without removals still passes.
  s.revision += 2;

  auto got = capture::revise_proposal(s, id, revised);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->save);
  const capture::ProposalRecord& r = got->snapshot.proposals[0];
  EXPECT_EQ(base::json::to_compact(r.content), base::json::to_compact(revised));
  EXPECT_EQ(r.base_revision, s.revision + 1);
  EXPECT_EQ(r.status, "PENDING");
  EXPECT_EQ(golden::memory_of(got->snapshot), golden::memory_of(s));
}

TEST(Revise, Refusals) {
  struct Case {
    const char* name;
    void (*change)(domain::Snapshot&, Proposal&);
    const char* message;
  };
  const Case cases[] = {
      {"record dismissed", [](domain::Snapshot& s, Proposal&) { s.proposals[0].status = "DISMISSED"; },
       "提案不存在或已处理"},
      {"record confirmed", [](domain::Snapshot& s, Proposal&) { s.proposals[0].status = "CONFIRMED"; },
       "提案不存在或已处理"},
      {"capture dismissed", [](domain::Snapshot& s, Proposal&) { s.captures[0].status = "DISMISSED"; },
       "原文已处理"},
      {"removal kept after another save", [](domain::Snapshot& s, Proposal&) { ++s.revision; },
       "记忆库已变化，请重新解析后确认删除"},
      {"added update", [](domain::Snapshot& s, Proposal& p) {
         p.entities_to_update.push_back(capture_test::update(s.entities[1], "Email", "Acme"));
       },
       "修改目标已变化，请重新解析"},
      {"added entity removal",
       [](domain::Snapshot&, Proposal& p) {
         p.entities_to_delete.push_back({"e-mail", capture_test::kStamp, "删除旧服务器"});
       },
       "删除目标或版本已变化，请重新解析"},
      {"trial application fails", [](domain::Snapshot&, Proposal& p) { p.relations_to_create[0].to = "e-none"; },
       "关系终点不存在"},
  };
  for (const Case& c : cases) {
    auto [s, id] = staged_and_saved();
    Proposal p = s.proposals[0].content;
    c.change(s, p);
    auto got = capture::revise_proposal(s, id, p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
}

TEST(Dismiss, TheCaptureAndItsPendingProposals) {
  domain::Snapshot s = with_capture();
  s.captures.push_back(capture::Capture{"c2", "别的", "text", capture_test::kStamp, "PENDING"});
  s.proposals = {
      capture::ProposalRecord{"p1", "c1", "PENDING", {}, "qwen", capture_test::kStamp, {}, 6, {}},
      capture::ProposalRecord{"p2", "c2", "PENDING", {}, "qwen", capture_test::kStamp, {}, 6, {}},
  };
  auto got = capture::dismiss_capture(s, "c1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->snapshot.captures[0].status, "DISMISSED");
  EXPECT_EQ(got->snapshot.captures[1].status, "PENDING");
  EXPECT_EQ(got->snapshot.proposals[0].status, "DISMISSED");
  EXPECT_EQ(got->snapshot.proposals[1].status, "PENDING");

  // A dismissed capture is never reopened; its proposal can be neither
  // revised nor confirmed.
  domain::Snapshot after = saved(got);
  auto again = capture::dismiss_capture(after, "c1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "原文不存在或已处理");
  auto revise = capture::revise_proposal(after, "p1", Proposal{});
  ASSERT_FALSE(revise);
  EXPECT_EQ(revise.error(), "提案不存在或已处理");
  auto confirm = capture::confirm_proposal(after, "p1", Proposal{});
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error(), "提案已撤回");
  auto missing = capture::dismiss_capture(after, "c9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "原文不存在或已处理");
}

// ------------------------------------------------------------ the whole road

TEST(Operations, CaptureStageConfirmUndo) {
  base::ScopedWallClock clock(golden::fixed_time);
  domain::Snapshot s = golden::memory(2);
  const std::string memory = golden::memory_of(s);

  s = saved(capture::begin_text_capture(s, golden::kText, std::nullopt));
  const std::string capture_id = s.captures.back().id;
  s = saved(capture::stage_proposal(s, capture_id, golden::proposal(), "qwen"));
  const std::string id = s.proposals.back().id;
  const Proposal reviewed = s.proposals.back().content;

  auto confirmed = capture::confirm_proposal(s, id, reviewed);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->unlink_ids, (Ids{"e-old"}));
  s = saved(confirmed);
  EXPECT_EQ(s.revision, 5u);
  EXPECT_EQ(s.proposals.back().undo->applied_revision, 5u);

  // Confirming again answers the snapshot as it is, and asks for no save.
  auto twice = capture::confirm_proposal(s, id, reviewed);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_FALSE(twice->save);
  EXPECT_TRUE(twice->unlink_ids.empty());
  EXPECT_EQ(base::json::to_compact(twice->snapshot), base::json::to_compact(s));

  auto undone = capture::undo_proposal(s, id);
  ASSERT_TRUE(undone) << undone.error();
  ASSERT_EQ(undone->unlink_ids.size(), 1u);
  EXPECT_EQ(undone->unlink_ids, (Ids{s.proposals.back().undo->after.entities.back().id}));
  s = saved(undone);
  EXPECT_EQ(golden::memory_of(s), memory);
  EXPECT_EQ(s.proposals.back().base_revision, 6u);
  EXPECT_EQ(golden::capture_by_id(s, capture_id)->status, "PENDING");

  // Undone once, the record holds no undo data any more.
  auto undo_again = capture::undo_proposal(s, id);
  ASSERT_FALSE(undo_again);
  EXPECT_EQ(undo_again.error(), "这次变更不能撤销");
}

}  // namespace
