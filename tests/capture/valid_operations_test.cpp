// The operations given the vault's loaded memory (`capture::Valid`) against
// the same operations given a plain snapshot, whose outcome the save then
// holds to the snapshot rules: the same snapshot, ids and save, or the same
// message, also when the result breaks a rule that ties records together.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "capture/golden_fixture.h"
#include "capture/memory_fixture.h"
#include "capture/operations.h"
#include "capture/stage.h"

namespace valid_operations_test {

using capture::Outcome;
using Result = std::expected<Outcome, std::string>;

// What the shell ends with for a plain operation: its message, or the
// message of the rules the save runs, or the outcome.
void expect_same(const Result& plain, const Result& valid, const std::string& name) {
  if (!plain) {
    ASSERT_FALSE(valid) << name;
    EXPECT_EQ(valid.error(), plain.error()) << name;
    return;
  }
  if (plain->save && !plain->validated) {
    if (auto rules = domain::Snapshot::validate(plain->snapshot); !rules) {
      ASSERT_FALSE(valid) << name << ": passed what the save refuses with " << rules.error();
      EXPECT_EQ(valid.error(), rules.error()) << name;
      return;
    }
  }
  ASSERT_TRUE(valid) << name << ": " << valid.error();
  EXPECT_EQ(valid->save, plain->save) << name;
  EXPECT_TRUE(valid->validated || !valid->save) << name;
  EXPECT_EQ(valid->unlink_ids, plain->unlink_ids) << name;
  EXPECT_EQ(base::json::to_compact(valid->snapshot), base::json::to_compact(plain->snapshot)) << name;
}

// Runs `op` on the same snapshot both ways, each with ids "new-1", … .
void both_ways(const domain::Snapshot& s, const std::string& name,
               const std::function<Result(const domain::Snapshot&, capture::Valid*, const capture::NewId&)>& op) {
  ASSERT_TRUE(domain::Snapshot::validate(s)) << name << ": the loaded memory is valid";
  const std::string input = base::json::to_compact(s);
  capture_test::Ids plain_ids, valid_ids;
  const Result plain = op(s, nullptr, plain_ids.source());
  capture::Valid valid{s};
  const Result checked = op(s, &valid, valid_ids.source());
  EXPECT_EQ(base::json::to_compact(s), input) << name << ": the loaded memory changed";
  expect_same(plain, checked, name);
}

// The golden memory at revision 7, its capture pending, the proposal staged
// as "p1".
domain::Snapshot staged() {
  domain::Snapshot s = golden::memory(7);
  s.captures = {capture::Capture{"c1", golden::kText, "text", capture_test::kStamp, "PENDING"}};
  capture::Proposal p = golden::proposal();
  EXPECT_TRUE(capture::stage_versions(s, p));
  s.proposals = {capture::ProposalRecord{"p1", "c1", "PENDING", p, "qwen", capture_test::kStamp, {}, 7, {}}};
  return s;
}

// `s` with plain entities added up to the memory's cap.
void fill_entities(domain::Snapshot& s) {
  for (int i = 0; s.entities.size() < domain::max_entities; ++i)
    s.entities.push_back(capture_test::entity(capture_test::numbered("fill-", i), capture_test::numbered("填充 ", i)));
}

Result confirm(const domain::Snapshot& s, capture::Valid* valid, const capture::NewId& ids) {
  const capture::Proposal& p = s.proposals.front().content;
  return valid ? capture::confirm_proposal(*valid, "p1", p, ids) : capture::confirm_proposal(s, "p1", p, ids);
}

TEST(ValidOperations, ConfirmAsTheSaveWouldJudgeIt) {
  base::ScopedWallClock clock(golden::fixed_time);
  struct Case {
    const char* name;
    std::function<void(domain::Snapshot&)> change;
    std::string message;  // "" when the confirm is stored
  };
  const std::string id(domain::msg::id);
  const std::vector<Case> cases = {
      {"as staged", [](domain::Snapshot&) {}, ""},
      {"a new id that a field holds", [](domain::Snapshot& s) { s.entities[0].fields[0].id = "new-1"; }, id},
      {"a new id that a relation holds", [](domain::Snapshot& s) { s.relations[0].id = "new-2"; }, id},
      {"a new id that an event holds", [](domain::Snapshot& s) { s.events[0].id = "new-2"; }, id},
      {"a new id that a SECRET entity holds",
       [](domain::Snapshot& s) { s.entities.push_back(capture_test::entity("new-1", "藏起来", "Server", "SECRET")); },
       id},
      {"the entity cap, one entity created and none removed",
       [](domain::Snapshot& s) {
         fill_entities(s);
         s.proposals[0].content.entities_to_delete.clear();
       },
       std::string(domain::msg::count)},
      {"already confirmed", [](domain::Snapshot& s) { s.proposals[0].status = "CONFIRMED"; }, ""},
      {"a proposal that does not apply", [](domain::Snapshot& s) { s.entities[0].updated_at = golden::kNow; },
       "记忆已变化，请重新解析后确认"},
  };
  for (const Case& c : cases) {
    domain::Snapshot s = staged();
    c.change(s);
    both_ways(s, c.name, confirm);
    capture_test::Ids ids;
    capture::Valid loaded{s};
    auto result = confirm(s, &loaded, ids.source());
    EXPECT_EQ(result ? "" : result.error(), c.message) << c.name;
  }
}

TEST(ValidOperations, UndoDataOverItsLimitRefusedAlike) {
  // Three updates of entities that each carry 90,000 bytes pass the undo
  // data's 524288 bytes.
  const domain::Snapshot s = golden::oversized_undo();
  both_ways(s, "undo data over its limit", confirm);
  capture::Valid valid{s};
  auto refused = confirm(s, &valid, capture::NewId(domain::id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "变更过大，无法保留撤销记录，请拆分输入");
}

TEST(ValidOperations, UndoAsTheSaveWouldJudgeIt) {
  base::ScopedWallClock clock(golden::fixed_time);
  capture_test::Ids ids;
  const domain::Snapshot loaded = staged();
  auto confirmed = capture::confirm_proposal(loaded, "p1", loaded.proposals.front().content, ids.source());
  ASSERT_TRUE(confirmed) << confirmed.error();
  domain::Snapshot done = std::move(confirmed->snapshot);
  done.revision += 1;  // as its save leaves it
  auto undo = [](const domain::Snapshot& s, capture::Valid* valid, const capture::NewId&) {
    return valid ? capture::undo_proposal(*valid, "p1") : capture::undo_proposal(s, "p1");
  };
  both_ways(done, "after the confirm", undo);

  // A field of the memory now holds the id of a field of the removed
  // entity that undoing brings back.
  domain::Snapshot clash = done;
  auto mail = std::ranges::find_if(clash.entities, [](const domain::Entity& e) { return e.id == "e-mail"; });
  ASSERT_NE(mail, clash.entities.end()) << "untouched by the confirm";
  mail->fields.push_back(capture_test::field(*mail, "f-old-note", "note", "x"));
  auto& before = clash.proposals[0].undo->before.entities;
  auto removed = std::ranges::find_if(before, [](const domain::Entity& e) { return e.id == "e-old"; });
  ASSERT_NE(removed, before.end());
  removed->fields.push_back(capture_test::field(*removed, "f-old-note", "note", "y"));
  both_ways(clash, "a restored field id held elsewhere", undo);
  capture::Valid valid{clash};
  auto refused = capture::undo_proposal(valid, "p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), domain::msg::id);

  // The undo data names an entity the memory has since lost, and a relation
  // coming back points at it.
  domain::Snapshot orphan = done;
  std::erase_if(orphan.entities, [](const domain::Entity& e) { return e.id == "e-mail"; });
  std::erase_if(orphan.relations, [](const domain::Relation& r) { return r.target_id == "e-mail"; });
  orphan.proposals[0].undo->before.relations.push_back(
      capture_test::relation("r-back", "e-acme", "REGISTERED_WITH", "e-mail"));
  both_ways(orphan, "a restored relation to a lost entity", undo);
  domain::Snapshot lost_owner = orphan;
  lost_owner.proposals[0].undo->before.relations.clear();
  lost_owner.proposals[0].undo->before.events.push_back(
      capture_test::event("v-back", "e-mail", "REVIEW", std::nullopt, std::nullopt));
  both_ways(lost_owner, "a restored event of a lost entity", undo);

  // A link the memory holds under another id comes back.
  domain::Snapshot twice = done;
  twice.proposals[0].undo->before.relations.push_back(
      capture_test::relation("r-back", "e-acme", "REGISTERED_WITH", "e-mail"));
  both_ways(twice, "a restored relation the memory holds", undo);

  for (const auto& [name, s, message] : std::vector<std::tuple<std::string, domain::Snapshot, std::string_view>>{
           {"lost end", orphan, domain::msg::relation_end},
           {"lost owner", lost_owner, domain::msg::event_entity},
           {"twice", twice, domain::msg::duplicate_relation}}) {
    capture::Valid loaded{s};
    auto result = capture::undo_proposal(loaded, "p1");
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), message) << name;
  }
}

TEST(ValidOperations, StageReviseDismissAndBeginAsTheSaveWouldJudgeThem) {
  base::ScopedWallClock clock(golden::fixed_time);
  auto stage = [](const domain::Snapshot& s, capture::Valid* valid, const capture::NewId& ids) {
    return valid ? capture::stage_proposal(*valid, "c1", golden::proposal(), "qwen", ids)
                 : capture::stage_proposal(s, "c1", golden::proposal(), "qwen", ids);
  };
  auto revise = [](const domain::Snapshot& s, capture::Valid* valid, const capture::NewId&) {
    capture::Proposal p = s.proposals.front().content;
    p.uncertainty = {"Beta 是否已上线？"};
    return valid ? capture::revise_proposal(*valid, "p1", p) : capture::revise_proposal(s, "p1", p);
  };
  auto dismiss = [](const domain::Snapshot& s, capture::Valid* valid, const capture::NewId&) {
    return valid ? capture::dismiss_capture(*valid, "c1") : capture::dismiss_capture(s, "c1");
  };
  auto begin = [](const domain::Snapshot& s, capture::Valid* valid, const capture::NewId& ids) {
    return valid ? capture::begin_text_capture(*valid, "记下 Beta", std::nullopt, ids)
                 : capture::begin_text_capture(s, "记下 Beta", std::nullopt, ids);
  };
  domain::Snapshot capped = staged();
  fill_entities(capped);
  domain::Snapshot clash = staged();
  clash.entities[0].fields[0].id = "new-1";
  for (const auto& [name, s] : std::vector<std::pair<std::string, domain::Snapshot>>{
           {"as staged", staged()}, {"the entity cap", capped}, {"a new id held", clash}}) {
    both_ways(s, "stage, " + name, stage);
    both_ways(s, "revise, " + name, revise);
    both_ways(s, "dismiss, " + name, dismiss);
    both_ways(s, "begin, " + name, begin);
  }
  // A record the ledger's rules refuse: staged without a provider.
  both_ways(staged(), "stage without a provider", [](const domain::Snapshot& s, capture::Valid* valid,
                                                      const capture::NewId& ids) {
    return valid ? capture::stage_proposal(*valid, "c1", golden::proposal(), "", ids)
                 : capture::stage_proposal(s, "c1", golden::proposal(), "", ids);
  });
}

}  // namespace valid_operations_test
