/*
 * Checks confirming a staged proposal, undoing that confirm, and the comparison that picks out
 * changed records. Confirm and undo take a snapshot and return a new one together with a save flag
 * and a list of entity ids to unlink, so the tests play the save themselves by setting the
 * revision by hand. That number ties the calls together: a confirm at revision 7 writes undo data
 * for revision 8, and undo accepts the memory at that revision alone. Snapshots are compared as
 * compact JSON, which also shows that the input was left as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/confirm.h"
#include "capture/golden_fixture.h"
#include "capture/memory_fixture.h"
#include "capture/stage.h"

namespace {

using capture::Proposal;
using golden::ids;
using Ids = std::vector<std::string>;

// The golden memory at revision 7 with its capture pending and the proposal
// staged as "p1" (stamped, base revision 7).
domain::Snapshot staged(std::uint64_t revision = 7) {
  domain::Snapshot s = golden::memory(revision);
  s.captures = {capture::Capture{"c1", golden::kText, "text", capture_test::kStamp, "PENDING"}};
  Proposal p = golden::proposal();
  // The golden proposal comes without versions, so they are stamped into p before the record below
  // copies it. EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(capture::stage_versions(s, p));
  // The base revision equals the memory's own here. Confirming the removal of e-old depends on
  // that, so a test that raises only one of the two gets a refusal.
  s.proposals = {capture::ProposalRecord{"p1", "c1", "PENDING", p, "qwen", capture_test::kStamp, {}, revision, {}}};
  return s;
}

// Returns a reference into the snapshot, which must outlive it and hold at least one proposal.
const Proposal& content(const domain::Snapshot& s) { return s.proposals.front().content; }

// ------------------------------------------------------------ changed records

TEST(ChangedRecords, PairsByIdAndComparesValues) {
  domain::Entity a = capture_test::entity("a", "A");
  domain::Entity b = capture_test::entity("b", "B");
  b.fields.push_back(capture_test::field(b, "f-b", "seats", 1));
  domain::Entity c = capture_test::entity("c", "C");
  domain::Entity b_double = b;
  b_double.fields[0].value = 1.0;  // the same number to a reader, not the same value
  domain::Entity d = capture_test::entity("d", "D");

  // Every outcome once: a is in both lists unchanged, b is in both with another value, c is in the
  // first only and d in the second only. The second list is also in another order, so a moves from
  // first to last place and must still count as unchanged.
  const std::vector<domain::Entity> before = {a, b, c};
  const std::vector<domain::Entity> after = {d, b_double, a};
  auto got = capture::changed_records(std::span(before), std::span(after));
  ASSERT_TRUE(got) << got.error();
  // Each side keeps the order of its own input list, so d comes ahead of b on the after side.
  EXPECT_EQ(ids(got->before), (Ids{"b", "c"}));
  EXPECT_EQ(ids(got->after), (Ids{"d", "b"}));
  EXPECT_EQ(got->after[1].fields[0].value.is_number_float(), true) << "copies of the after records";
}

TEST(ChangedRecords, EqualValuesOfDifferentTextAreUnchanged) {
  // 0.0 and -0.0 are written differently but are the same value.
  domain::Entity a = capture_test::entity("a", "A");
  a.fields.push_back(capture_test::field(a, "f-a", "balance", 0.0));
  domain::Entity negative = a;
  negative.fields[0].value = -0.0;
  // Guards the premise: if both were written alike, a comparison by text would pass this test too.
  ASSERT_NE(base::json::to_compact(a), base::json::to_compact(negative));
  const std::vector<domain::Entity> before = {a}, after = {negative};
  auto got = capture::changed_records(std::span(before), std::span(after));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->before.empty() && got->after.empty());
}

TEST(ChangedRecords, RelationsAndEvents) {
  auto r1 = capture_test::relation("r1", "a", "USES", "b");
  auto r2 = capture_test::relation("r2", "a", "USES", "c");
  auto r2_noted = r2;
  r2_noted.note = "";  // an empty note is not an absent one
  // r1 stands in both lists with equal values and must drop out, which leaves r2 on both sides.
  const std::vector<domain::Relation> rb = {r1, r2}, ra = {r1, r2_noted};
  auto relations = capture::changed_records(std::span(rb), std::span(ra));
  ASSERT_TRUE(relations);
  EXPECT_EQ(ids(relations->before), (Ids{"r2"}));
  EXPECT_EQ(ids(relations->after), (Ids{"r2"}));

  // Two absent optional values must compare as equal, or an untouched event would be reported as
  // changed.
  auto v1 = capture_test::event("v1", "a", "REVIEW", std::nullopt, std::nullopt);
  const std::vector<domain::Event> eb = {v1}, ea = {v1};
  auto events = capture::changed_records(std::span(eb), std::span(ea));
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->before.empty() && events->after.empty());
}

// ------------------------------------------------------------ the golden scenario

TEST(ConfirmUndo, CreateUpdateDelete) {
  // Holds the wall clock at kNow for the whole test, so that the updated_at written by the confirm
  // can be compared exactly.
  base::ScopedWallClock clock(golden::fixed_time);
  // The expected new-1 (entity) and new-3 (relation) depend on the order in which applying a
  // proposal draws its ids; a change to that order shows up here.
  capture_test::Ids new_ids;
  const domain::Snapshot s = staged();
  const std::string input = base::json::to_compact(s);

  auto confirmed = capture::confirm(s, "p1", content(s), new_ids.source());
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(base::json::to_compact(s), input) << "the input changed";
  EXPECT_TRUE(confirmed->save);
  EXPECT_EQ(confirmed->unlink_ids, (Ids{"e-old"}));

  const domain::Snapshot& n = confirmed->snapshot;
  EXPECT_EQ(n.revision, 7u) << "the save raises the revision, not the confirm";
  // e-old is gone, and the created entity stands after the ones that were kept.
  EXPECT_EQ(ids(n.entities), (Ids{"e-acme", "e-mail", "new-1"}));
  const capture::ProposalRecord& r = n.proposals.front();
  EXPECT_EQ(r.status, "CONFIRMED");
  EXPECT_EQ(base::json::to_compact(r.content), base::json::to_compact(content(s)));
  // Names the updated, the deleted and the created entity, although e-old can no longer be found
  // in the memory.
  EXPECT_EQ(r.entity_ids, (Ids{"e-acme", "e-old", "new-1"}));
  EXPECT_EQ(r.base_revision, 7u);
  EXPECT_EQ(n.captures.front().status, "CONFIRMED");

  // E after only, F in both, G with its relation and event before only.
  ASSERT_TRUE(r.undo);
  const capture::ProposalUndo& u = *r.undo;
  // One above the revision confirmed on, 7 + 1 = 8, the number the memory has once this confirm is
  // saved.
  EXPECT_EQ(u.applied_revision, 8u);
  EXPECT_EQ(ids(u.before.entities), (Ids{"e-acme", "e-old"}));
  EXPECT_EQ(ids(u.after.entities), (Ids{"e-acme", "new-1"}));
  // r-acme-mail is missing on both sides although its entity e-acme was updated: a relation is
  // kept only if it changed itself.
  EXPECT_EQ(ids(u.before.relations), (Ids{"r-old"}));
  EXPECT_EQ(ids(u.after.relations), (Ids{"new-3"}));
  EXPECT_EQ(ids(u.before.events), (Ids{"v-old"}));
  EXPECT_TRUE(u.after.events.empty());
  // The undo data holds whole records, timestamps included, so undo can bring back the old
  // updated_at and not just the old fields.
  EXPECT_EQ(u.before.entities[0].updated_at, capture_test::kStamp);
  EXPECT_EQ(u.after.entities[0].updated_at, golden::kNow);

  // The save that stores the confirm raises the revision to 8.
  domain::Snapshot saved = n;
  saved.revision = 8;
  auto undone = capture::undo(saved, "p1");
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_TRUE(undone->save);
  // The mirror image of the confirm: now the entity it created is the one that goes away.
  EXPECT_EQ(undone->unlink_ids, (Ids{"new-1"}));
  const domain::Snapshot& back = undone->snapshot;
  // Compared through memory_of, which sorts by id, because undo restores the contents but not the
  // order of the lists.
  EXPECT_EQ(golden::memory_of(back), golden::memory_of(s)) << "the memory as before the confirm";
  // Restored records stand at the end of their lists.
  EXPECT_EQ(ids(back.entities), (Ids{"e-mail", "e-acme", "e-old"}));
  EXPECT_EQ(ids(back.relations), (Ids{"r-acme-mail", "r-old"}));
  const capture::ProposalRecord& pending = back.proposals.front();
  EXPECT_EQ(pending.status, "PENDING");
  EXPECT_TRUE(pending.entity_ids.empty());
  EXPECT_FALSE(pending.undo);
  // The undo is itself saved, which takes the memory from 8 to 9. The base revision is set ahead
  // to that number, or the removal in this proposal would be refused as out of date.
  EXPECT_EQ(pending.base_revision, 9u);
  EXPECT_EQ(base::json::to_compact(pending.content), base::json::to_compact(content(s)));
  EXPECT_EQ(back.captures.front().status, "PENDING");

  // Saved as revision 9, the same proposal, removal and all, confirms again.
  domain::Snapshot again = back;
  again.revision = 9;
  // The versions stamped at staging still fit, because the undo put the old updated_at back on
  // e-acme and e-old.
  auto reconfirmed = capture::confirm(again, "p1", content(s), new_ids.source());
  ASSERT_TRUE(reconfirmed) << reconfirmed.error();
  EXPECT_EQ(reconfirmed->snapshot.proposals.front().undo->applied_revision, 10u);
}

TEST(Confirm, TwiceChangesNothingAndAsksForNoSave) {
  domain::Snapshot s = staged();
  // Draws its ids from the default source. Their values don't matter, as the second confirm is
  // compared with this one's own result.
  auto first = capture::confirm(s, "p1", content(s));
  ASSERT_TRUE(first) << first.error();
  domain::Snapshot saved = first->snapshot;
  saved.revision = 8;
  // Even a different reviewed version is ignored once confirmed.
  auto second = capture::confirm(saved, "p1", Proposal{});
  ASSERT_TRUE(second) << second.error();
  // A repeated request succeeds but must not be stored, since another save would raise the
  // revision to 9 and end the chance to undo.
  EXPECT_FALSE(second->save);
  EXPECT_TRUE(second->unlink_ids.empty());
  EXPECT_EQ(base::json::to_compact(second->snapshot), base::json::to_compact(saved));
}

TEST(Confirm, Refusals) {
  // Each case starts from a memory that would confirm and breaks one thing, either in the memory
  // or in the reviewed proposal, which is handed over separately and may differ from the stored
  // one.
  struct Case {
    const char* name;
    void (*change)(domain::Snapshot&, Proposal&);
    const char* id;
    const char* message;
  };
  const Case cases[] = {
      {"no such record", [](domain::Snapshot&, Proposal&) {}, "p9", "提案不存在"},
      {"dismissed record", [](domain::Snapshot& s, Proposal&) { s.proposals[0].status = "DISMISSED"; }, "p1",
       "提案已撤回"},
      {"unknown status", [](domain::Snapshot& s, Proposal&) { s.proposals[0].status = "pending"; }, "p1",
       "提案已撤回"},
      {"removal after another save", [](domain::Snapshot& s, Proposal&) { s.revision = 8; }, "p1",
       "记忆库已变化，请重新解析后确认删除"},
      {"update not staged",
       [](domain::Snapshot& s, Proposal& p) {
         // entities[1] is e-mail, while the staged proposal updates e-acme alone, so the review
         // brings in a target that was never staged.
         p.entities_to_update.push_back(capture_test::update(s.entities[1], "Email", "Acme"));
       },
       "p1", "修改目标已变化，请重新解析"},
      {"capture dismissed", [](domain::Snapshot& s, Proposal&) { s.captures[0].status = "DISMISSED"; }, "p1",
       "原文已处理"},
      {"capture gone", [](domain::Snapshot& s, Proposal&) { s.captures[0].id = "c2"; }, "p1", "原文已处理"},
      {"evidence not in the text",
       [](domain::Snapshot&, Proposal& p) { p.entities_to_create[0].evidence = "新建 Gamma"; }, "p1",
       "提案缺少原文依据"},
      // The applied memory breaks a memory rule: the one validation of the
      // confirm answers it as applying would.
      {"a credential in a new attribute",
       [](domain::Snapshot&, Proposal& p) { p.entities_to_create[0].attributes["token"] = "ghp_0123456789"; }, "p1",
       "检测到凭据，请改用 Vaultwarden 引用"},
      // Applying compares the update with the entity as it is now.
      {"entity edited since staging", [](domain::Snapshot& s, Proposal&) { s.entities[0].updated_at = golden::kNow; },
       "p1", "记忆已变化，请重新解析后确认"},
  };
  for (const Case& c : cases) {
    domain::Snapshot s = staged();
    Proposal p = content(s);
    c.change(s, p);
    // Taken after the change, because the case itself edits the memory; what must stay the same is
    // the snapshot that confirm receives.
    const std::string input = base::json::to_compact(s);
    auto got = capture::confirm(s, c.id, p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
    EXPECT_EQ(base::json::to_compact(s), input) << c.name;
  }
}

TEST(Confirm, OnlyTheLatestConfirmKeepsUndoData) {
  domain::Snapshot s = staged();
  // An earlier confirmed proposal of another capture, with its undo data.
  s.captures.push_back(capture::Capture{"c0", "旧的输入", "text", capture_test::kStamp, "CONFIRMED"});
  // Its applied revision is 7, the memory's current one, so this record could still be undone
  // until p1 is confirmed.
  capture::ProposalRecord earlier{"p0", "c0", "CONFIRMED", {}, "qwen", capture_test::kStamp, {"e-mail"}, 5,
                                  capture::ProposalUndo{7, {}, {}}};
  // Goes in front, which moves p1 to index 1 in the lines below.
  s.proposals.insert(s.proposals.begin(), earlier);

  auto got = capture::confirm(s, "p1", s.proposals[1].content);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->snapshot.proposals[0].undo);
  EXPECT_EQ(got->snapshot.proposals[0].entity_ids, (Ids{"e-mail"})) << "the rest of the earlier record stays";
  EXPECT_TRUE(got->snapshot.proposals[1].undo);

  domain::Snapshot saved = got->snapshot;
  saved.revision = 8;
  auto undo_earlier = capture::undo(saved, "p0");
  ASSERT_FALSE(undo_earlier);
  // The answer for missing undo data, not the one for a memory that has been saved since.
  EXPECT_EQ(undo_earlier.error(), "这次变更不能撤销");
}

TEST(Confirm, UndoDataOverTheLimitFailsTheWholeConfirm) {
  const domain::Snapshot s = golden::oversized_undo();
  const Proposal& p = s.proposals.front().content;

  // Three updates keep 3 x 2 x 90,000 = 540,000 bytes of field text, above the limit of 524,288.
  // The confirm fails as a whole instead of going through without undo data.
  auto three = capture::confirm(s, "p1", p);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "变更过大，无法保留撤销记录，请拆分输入");

  // A reviewed proposal may leave out a staged update. Two updates need 2 x 2 x 90,000 = 360,000
  // bytes plus the rest of the records, which fits.
  Proposal two = p;
  two.entities_to_update.pop_back();
  auto fits = capture::confirm(s, "p1", two);
  ASSERT_TRUE(fits) << fits.error();
  // The lower bound shows that all four copies of the large field are really in the undo data.
  EXPECT_GT(base::json::compact_size_of(*fits->snapshot.proposals[0].undo), 360000u);
}

// ------------------------------------------------------------ undo

TEST(Undo, Refusals) {
  struct Case {
    const char* name;
    void (*change)(domain::Snapshot&);
    const char* id;
    const char* message;
  };
  // The revision must match exactly: with an applied revision of 8, both 9 and 7 are refused, and
  // with the same message.
  const Case cases[] = {
      {"no such record", [](domain::Snapshot&) {}, "p9", "这次变更不能撤销"},
      {"record pending", [](domain::Snapshot& s) { s.proposals[0].status = "PENDING"; }, "p1", "这次变更不能撤销"},
      {"no undo data", [](domain::Snapshot& s) { s.proposals[0].undo.reset(); }, "p1", "这次变更不能撤销"},
      {"saved since the confirm", [](domain::Snapshot& s) { s.revision = 9; }, "p1",
       "记忆库已有新的操作，不能覆盖后续变更；请用新提案修正"},
      {"not yet saved", [](domain::Snapshot& s) { s.revision = 7; }, "p1",
       "记忆库已有新的操作，不能覆盖后续变更；请用新提案修正"},
      {"capture gone", [](domain::Snapshot& s) { s.captures[0].id = "c2"; }, "p1", "原文缺失"},
  };
  domain::Snapshot staged_memory = staged();
  auto confirmed = capture::confirm(staged_memory, "p1", content(staged_memory));
  ASSERT_TRUE(confirmed) << confirmed.error();
  for (const Case& c : cases) {
    domain::Snapshot s = confirmed->snapshot;
    // Set before the change, so that the two cases about the revision can overwrite it.
    s.revision = 8;
    c.change(s);
    const std::string input = base::json::to_compact(s);
    auto got = capture::undo(s, c.id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
    EXPECT_EQ(base::json::to_compact(s), input) << c.name;
  }
}

TEST(Undo, ConfirmThatChangedNothing) {
  // Linking two entities that are already linked changes no record.
  domain::Snapshot s = golden::memory(3);
  const std::string raw = "Acme 用 main@example.com 注册";
  Proposal p;
  // The golden memory already holds this link as r-acme-mail, so applying it creates nothing.
  p.relations_to_create = {capture::ProposedRelation{"e-acme", "e-mail", "REGISTERED_WITH", "", "注册"}};
  s.captures = {capture::Capture{"c1", raw, "text", capture_test::kStamp, "PENDING"}};
  s.proposals = {capture::ProposalRecord{"p1", "c1", "PENDING", p, "qwen", capture_test::kStamp, {}, 3, {}}};

  auto confirmed = capture::confirm(s, "p1", p);
  ASSERT_TRUE(confirmed) << confirmed.error();
  // Undo data with empty lists is still undo data. If it were left out here, the undo below would
  // be refused.
  const capture::ProposalUndo& u = *confirmed->snapshot.proposals[0].undo;
  EXPECT_EQ(base::json::to_compact(u.before), R"({"entities":[],"relations":[],"events":[]})");
  EXPECT_EQ(base::json::to_compact(u.after), R"({"entities":[],"relations":[],"events":[]})");
  // Both ends of the link are listed, although neither record changed.
  EXPECT_EQ(confirmed->snapshot.proposals[0].entity_ids, (Ids{"e-acme", "e-mail"}));

  domain::Snapshot saved = confirmed->snapshot;
  saved.revision = 4;
  auto undone = capture::undo(saved, "p1");
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_TRUE(undone->unlink_ids.empty());
  // Compared without sorting: nothing was taken out and put back, so even the order of the lists
  // must be the same.
  EXPECT_EQ(base::json::to_compact(undone->snapshot.entities), base::json::to_compact(s.entities));
  EXPECT_EQ(base::json::to_compact(undone->snapshot.relations), base::json::to_compact(s.relations));
  EXPECT_EQ(undone->snapshot.proposals[0].status, "PENDING");
  EXPECT_EQ(undone->snapshot.captures[0].status, "PENDING");
}

}  // namespace
