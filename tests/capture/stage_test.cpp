#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture/golden_fixture.h"
#include "capture/memory_fixture.h"
#include "capture/stage.h"

namespace {

using capture::Proposal;
using capture::ProposedEntity;
using capture::ProposedRemoval;

const std::string kOld = "2025-12-31T00:00:00+00:00";

// Acme and the old server at the fixture's stamp, and a SECRET entity.
domain::Snapshot memory() {
  domain::Snapshot s = golden::memory(5);
  s.entities.push_back(capture_test::entity("e-hidden", "Hidden", "Server", "SECRET"));
  return s;
}

ProposedEntity update_of(std::optional<std::string> id, std::optional<std::string> version = std::nullopt) {
  ProposedEntity u;
  u.id = std::move(id);
  u.expected_updated_at = std::move(version);
  u.name = "Acme";
  u.type = "Service";
  u.status = "ACTIVE";
  u.evidence = "Acme";
  return u;
}

ProposedRemoval removal_of(std::string id, std::optional<std::string> version = std::nullopt) {
  return ProposedRemoval{std::move(id), std::move(version), "删除"};
}

// A proposal of updates and removals only.
Proposal changes(std::vector<ProposedEntity> updates, std::vector<ProposedRemoval> entities = {},
                 std::vector<ProposedRemoval> relations = {}, std::vector<ProposedRemoval> events = {}) {
  Proposal p;
  p.entities_to_update = std::move(updates);
  p.entities_to_delete = std::move(entities);
  p.relations_to_delete = std::move(relations);
  p.events_to_delete = std::move(events);
  return p;
}

// ------------------------------------------------------------ stamping

TEST(StageVersions, Refusals) {
  struct Case {
    const char* name;
    Proposal proposal;
    const char* message;
  };
  const Case cases[] = {
      {"update without id", changes({update_of(std::nullopt)}), "待更新实体不存在"},
      {"update of an unknown id", changes({update_of("e-none")}), "待更新实体不存在"},
      {"update of a SECRET entity", changes({update_of("e-hidden")}), "待更新实体不存在"},
      {"stale update", changes({update_of("e-acme", kOld)}), "记忆已变化，请重新解析"},
      {"removal of an unknown id", changes({}, {removal_of("e-none")}), "待删除实体不存在"},
      {"removal of a SECRET entity", changes({}, {removal_of("e-hidden")}), "待删除实体不存在"},
      {"stale removal", changes({}, {removal_of("e-old", kOld)}), "待删除记忆已变化，请重新解析"},
      // Updates come first, whatever the removals say.
      {"updates before removals",
       changes({update_of("e-none")}, {removal_of("e-none")}),
       "待更新实体不存在"},
      {"second update fails after the first",
       changes({update_of("e-acme"), update_of("e-acme", kOld)}),
       "记忆已变化，请重新解析"},
  };
  const domain::Snapshot s = memory();
  for (const Case& c : cases) {
    Proposal p = c.proposal;
    auto got = capture::stage_versions(s, p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
}

TEST(StageVersions, StampsUpdatesAndEntityRemovalsOnly) {
  domain::Snapshot s = memory();
  s.entities[0].updated_at = "2026-02-03T04:05:06.789+00:00";
  Proposal p;
  p.entities_to_update = {update_of("e-acme"), update_of("e-mail", capture_test::kStamp)};
  p.entities_to_delete = {removal_of("e-old")};
  p.relations_to_delete = {removal_of("r-acme-mail")};
  p.events_to_delete = {removal_of("v-old", "any text")};
  Proposal expected = p;

  ASSERT_TRUE(capture::stage_versions(s, p));
  expected.entities_to_update[0].expected_updated_at = "2026-02-03T04:05:06.789+00:00";
  expected.entities_to_delete[0].expected_updated_at = capture_test::kStamp;
  // A version already right stays; relation and event removals come back
  // exactly as they went in.
  EXPECT_EQ(base::json::to_compact(p), base::json::to_compact(expected));
}

TEST(StageVersions, SecretNamesakeIsPassedOver) {
  // The first accessible entity with the id counts, not the first of all.
  domain::Snapshot s = memory();
  domain::Entity hidden = capture_test::entity("e-acme", "Acme", "Service", "SECRET");
  hidden.updated_at = kOld;
  s.entities.insert(s.entities.begin(), hidden);
  Proposal p;
  p.entities_to_update = {update_of("e-acme")};
  ASSERT_TRUE(capture::stage_versions(s, p));
  EXPECT_EQ(p.entities_to_update[0].expected_updated_at, capture_test::kStamp);
}

// ------------------------------------------------------------ holding to the staged record

// A record staged at revision 5 with updates of Acme and the mail address, the
// removal of the old server and of one relation.
capture::ProposalRecord staged_record() {
  capture::ProposalRecord r;
  r.id = "p1";
  r.capture_id = "c1";
  r.status = "PENDING";
  r.content.entities_to_update = {update_of("e-acme", capture_test::kStamp),
                                  update_of("e-mail", capture_test::kStamp), update_of(std::nullopt)};
  r.content.entities_to_delete = {removal_of("e-old", capture_test::kStamp)};
  r.content.relations_to_delete = {removal_of("r-acme-mail")};
  r.base_revision = 5;
  return r;
}

TEST(GuardStaged, Table) {
  struct Case {
    const char* name;
    std::uint64_t revision;                     // the snapshot's
    std::optional<std::uint64_t> base_revision;  // the record's
    Proposal proposal;
    const char* message;  // nullptr: accepted
    bool nothing_staged = false;  // the record staged no update
  };
  const auto acme = update_of("e-acme", capture_test::kStamp);
  ProposedEntity acme_dropping = acme;
  acme_dropping.attributes_to_remove = {"plan"};
  ProposedEntity acme_renamed = acme;
  acme_renamed.name = "Acme 国际";
  acme_renamed.attributes = {{"seats", 5}};
  const auto old = removal_of("e-old", capture_test::kStamp);
  const auto link = removal_of("r-acme-mail");
  Proposal everything = staged_record().content;
  Proposal creates_only;
  creates_only.entities_to_create = {capture_test::create("n", "New", "Server", "new")};

  const Case cases[] = {
      {"as staged", 5, 5, everything, nullptr},
      {"an update dropped, another edited", 5, 5, changes({acme_renamed}), nullptr},
      {"creates are not compared", 6, 5, creates_only, nullptr},
      {"no removal after another save", 6, 5, changes({acme}), nullptr},
      {"no removal and no base revision", 5, std::nullopt, changes({acme}), nullptr},
      {"update without id meets the staged one", 5, 5, changes({update_of(std::nullopt)}), nullptr},
      {"removal after another save", 6, 5, changes({}, {old}), "记忆库已变化，请重新解析后确认删除"},
      {"relation removal after another save", 6, 5, changes({}, {}, {link}),
       "记忆库已变化，请重新解析后确认删除"},
      {"attribute removal counts as a removal", 6, 5, changes({acme_dropping}),
       "记忆库已变化，请重新解析后确认删除"},
      {"removal without base revision", 5, std::nullopt, changes({}, {old}),
       "记忆库已变化，请重新解析后确认删除"},
      // The revision check comes before the comparison with the staged items.
      {"revision first", 6, 5, changes({update_of("e-new")}, {old}),
       "记忆库已变化，请重新解析后确认删除"},
      {"added update", 5, 5, changes({update_of("e-old", capture_test::kStamp)}),
       "修改目标已变化，请重新解析"},
      {"update against an empty staged list", 5, 5, changes({acme}), "修改目标已变化，请重新解析", true},
      {"changed version", 5, 5, changes({update_of("e-acme", kOld)}), "提案版本已变化，请重新解析"},
      {"version dropped", 5, 5, changes({update_of("e-acme")}), "提案版本已变化，请重新解析"},
      {"added entity removal", 5, 5, changes({}, {old, removal_of("e-mail", capture_test::kStamp)}),
       "删除目标或版本已变化，请重新解析"},
      {"entity removal of another version", 5, 5, changes({}, {removal_of("e-old", kOld)}),
       "删除目标或版本已变化，请重新解析"},
      {"entity removal without its version", 5, 5, changes({}, {removal_of("e-old")}),
       "删除目标或版本已变化，请重新解析"},
      {"relation removal given a version", 5, 5, changes({}, {}, {removal_of("r-acme-mail", kOld)}),
       "删除目标或版本已变化，请重新解析"},
      {"event removal not staged", 5, 5, changes({}, {}, {}, {removal_of("v-old")}),
       "删除目标或版本已变化，请重新解析"},
      // Each removal list is held to its own staged list.
      {"relation id in the entity list", 5, 5, changes({}, {link}), "删除目标或版本已变化，请重新解析"},
  };
  for (const Case& c : cases) {
    domain::Snapshot s = memory();
    s.revision = c.revision;
    capture::ProposalRecord r = staged_record();
    r.base_revision = c.base_revision;
    if (c.nothing_staged) r.content.entities_to_update.clear();
    auto got = capture::guard_staged(s, r, c.proposal);
    if (!c.message) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.message) << c.name;
    }
  }
}

TEST(GuardStaged, SecondStagedItemOfTheSameIdIsNotConsulted) {
  // An update is held to the first staged update with its id only.
  domain::Snapshot s = memory();
  capture::ProposalRecord r = staged_record();
  r.content.entities_to_update = {update_of("e-acme", capture_test::kStamp), update_of("e-acme", kOld)};
  Proposal p;
  p.entities_to_update = {update_of("e-acme", kOld)};
  auto got = capture::guard_staged(s, r, p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "提案版本已变化，请重新解析");
}

TEST(RemovesSomething, Lists) {
  ProposedEntity dropping = update_of("e-acme");
  dropping.attributes_to_remove = {"plan"};
  EXPECT_FALSE(capture::removes_something(Proposal{}));
  EXPECT_FALSE(capture::removes_something(changes({update_of("e-acme")})));
  EXPECT_TRUE(capture::removes_something(changes({update_of("e-acme"), dropping})));
  EXPECT_TRUE(capture::removes_something(changes({}, {removal_of("e")})));
  EXPECT_TRUE(capture::removes_something(changes({}, {}, {removal_of("r")})));
  EXPECT_TRUE(capture::removes_something(changes({}, {}, {}, {removal_of("v")})));
}

}  // namespace
