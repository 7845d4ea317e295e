// The three-way merge: the decision table for both strategies, the order of
// the result, the conflict labels and the fallback when a merge breaks the
// snapshot rules; and the portable form and equality it rests on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json_record.h"
#include "sync/merge.h"
#include "vault/service_support.h"

using namespace vellamor;
using vault_test::entity;
using vault_test::relation;

namespace {

// One side holding at most the entity "e-x" in the version `name`.
domain::Snapshot side(std::optional<std::string> name) {
  domain::Snapshot s;
  if (name) s.entities.push_back(entity("e-x", *name));
  return s;
}

// What a merge kept of "e-x" ("-" for nothing) and its conflict labels.
std::string outcome(const std::optional<std::string>& b, const std::optional<std::string>& l,
                    const std::optional<std::string>& r, const std::optional<std::string>& strategy) {
  auto merged = sync::merge(side(b), side(l), side(r), strategy);
  if (!merged) return merged.error();
  std::string out = merged->snapshot.entities.empty() ? "-" : merged->snapshot.entities[0].name;
  for (const auto& label : merged->conflicts) out += " !" + label;
  return out;
}

std::vector<std::string> ids_of(const std::vector<domain::Entity>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

TEST(Merge, DecisionTableForEachStrategy) {
  const std::nullopt_t no = std::nullopt;
  struct Row {
    std::optional<std::string> l, r, b;
    std::string local;   // with no strategy or "local"
    std::string remote;  // with "remote"
  };
  const Row rows[] = {
      {no, no, "v1", "-", "-"},                      // deleted on both sides
      {"v1", no, no, "v1", "v1"},                    // new locally
      {"v1", no, "v1", "-", "-"},                    // deleted remotely, unchanged locally
      {"v2", no, "v1", "v2 !v2", "- !v2"},           // deleted remotely, changed locally
      {no, "v1", no, "v1", "v1"},                    // new remotely
      {no, "v1", "v1", "-", "-"},                    // deleted locally, unchanged remotely
      {no, "v2", "v1", "- !v2", "v2 !v2"},           // deleted locally, changed remotely
      {"v1", "v1", "v2", "v1", "v1"},                // the same on both sides
      {"v1", "v2", no, "v1 !v1", "v2 !v1"},          // created differently on both sides
      {"v1", "v2", "v1", "v2", "v2"},                // changed remotely only
      {"v2", "v1", "v1", "v2", "v2"},                // changed locally only
      {"v2", "v3", "v1", "v2 !v2", "v3 !v2"},        // changed on both sides
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_EQ(outcome(row.b, row.l, row.r, std::nullopt), row.local);
    EXPECT_EQ(outcome(row.b, row.l, row.r, "local"), row.local);
    EXPECT_EQ(outcome(row.b, row.l, row.r, "remote"), row.remote);
    // Only the exact text selects the remote side.
    EXPECT_EQ(outcome(row.b, row.l, row.r, "Remote"), row.local);
  }
}

TEST(Merge, EqualSidesComeOutInIdOrderAndDifferFromTheirUnsortedSelves) {
  domain::Snapshot s;
  s.revision = 41;
  s.entities = {entity("e-c", "C"), entity("e-a", "A"), entity("e-b", "B")};
  s.relations = {relation("r-2", "e-a", "e-b"), relation("r-1", "e-c", "e-a")};
  s.ai_config = ai::AiConfig("ollama", "http://localhost:11434", "m", "", "json_object");
  auto merged = sync::merge(s, s, s, std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_TRUE(merged->conflicts.empty());
  EXPECT_EQ(ids_of(merged->snapshot.entities), (std::vector<std::string>{"e-a", "e-b", "e-c"}));
  EXPECT_EQ(merged->snapshot.relations[0].id, "r-1");
  EXPECT_EQ(merged->snapshot.revision, 0u);
  EXPECT_FALSE(merged->snapshot.ai_config);
  EXPECT_EQ(sync::equal(s, merged->snapshot), false);

  // Revision, model configuration and cloud session never count.
  domain::Snapshot sorted = merged->snapshot;
  sorted.revision = 7;
  sorted.ai_config = s.ai_config;
  sorted.cloud_session = cloud::CloudSession{};
  EXPECT_EQ(sync::equal(sorted, merged->snapshot), true);
  const domain::Snapshot plain = sync::portable(sorted);
  EXPECT_EQ(plain.revision, 0u);
  EXPECT_FALSE(plain.ai_config);
  EXPECT_FALSE(plain.cloud_session);
}

// A memory of one record whose one number field holds `value`.
domain::Snapshot with_value(base::json::Value value) {
  domain::Snapshot s;
  s.entities = {entity("e-1", "N")};
  s.entities[0].fields = {vault_test::text_field(s.entities[0], "f-1", "seats", "")};
  s.entities[0].fields[0].value_type = "number";
  s.entities[0].fields[0].value = std::move(value);
  return s;
}

TEST(Merge, EqualityIsJsonEquality) {
  // Written differently, equal as values.
  EXPECT_EQ(sync::equal(with_value(-0.0), with_value(0.0)), true);
  // Written alike, never equal as values: an integer is not a double.
  EXPECT_EQ(sync::equal(with_value(std::uint64_t{1}), with_value(1.0)), false);
  EXPECT_EQ(sync::equal(with_value(std::uint64_t{1}), with_value(std::uint64_t{1})), true);
  EXPECT_EQ(sync::equal(with_value(std::uint64_t{1}), with_value(std::uint64_t{2})), false);
}

// The merge decides on the same equality: a field value rewritten from 1 to
// 1.0 is a change, one rewritten from 0.0 to -0.0 is none.
TEST(Merge, DecidesByJsonEquality) {
  using base::json::Value;
  struct Row {
    Value b, l, r;
    std::string kept;  // the merged value's compact text
    std::size_t conflicts;
  };
  const Row rows[] = {
      {std::uint64_t{1}, 1.0, std::uint64_t{1}, "1.0", 0},                // changed locally only
      {std::uint64_t{1}, std::uint64_t{1}, 1.0, "1.0", 0},                // changed remotely only
      {std::uint64_t{1}, 1.0, std::uint64_t{2}, "1.0", 1},                // changed on both sides
      {0.0, -0.0, std::uint64_t{5}, "5", 0},                              // -0.0 is 0.0: remote change only
      {std::uint64_t{1}, std::int64_t{1}, std::uint64_t{2}, "2", 0},      // 1 however held
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const Row& row = rows[i];
    auto merged = sync::merge(with_value(row.b), with_value(row.l), with_value(row.r), std::nullopt);
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->snapshot.entities.size(), 1u);
    EXPECT_EQ(base::json::compact(merged->snapshot.entities[0].fields[0].value), row.kept);
    EXPECT_EQ(merged->conflicts.size(), row.conflicts);
  }
}

TEST(Merge, AdditionsOnBothSidesAreKeptAndTheLaterDuplicateWins) {
  domain::Snapshot local;
  local.entities = {entity("e-1", "first"), entity("e-1", "second"), entity("e-l", "L")};
  domain::Snapshot remote;
  remote.entities = {entity("e-r", "R")};
  auto merged = sync::merge({}, local, remote, std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(ids_of(merged->snapshot.entities), (std::vector<std::string>{"e-1", "e-l", "e-r"}));
  EXPECT_EQ(merged->snapshot.entities[0].name, "second");
  EXPECT_TRUE(merged->conflicts.empty());
}

TEST(Merge, ConflictLabels) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i < 80 ? "记" : "忆");
  domain::Snapshot base;
  base.entities = {entity("e-long", "old"), entity("e-a", "A"), entity("e-b", "B")};
  base.relations = {relation("r-1", "e-a", "e-b")};
  capture::Capture capture{"c-1", "原文", "text", "2024-01-01T00:00:00+00:00", "PENDING"};
  base.captures = {capture};

  domain::Snapshot local = base;
  local.entities[0].name = hundred;
  local.relations[0].note = "local";
  local.captures[0].raw_text = "本机的原文";
  domain::Snapshot remote = base;
  remote.entities[0].name = "remote";
  remote.relations[0].note = "remote";
  remote.captures[0].raw_text = "远端的原文";

  auto merged = sync::merge(base, local, remote, std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  // Collections in order, the local record naming each conflict.
  EXPECT_EQ(merged->conflicts, (std::vector<std::string>{hundred.substr(0, 80 * 3), "r-1", "本机的原文"}));

  // A record the local side deleted is named by its remote version.
  local.entities.erase(local.entities.begin());
  merged = sync::merge(base, local, remote, std::nullopt);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->conflicts.front(), "remote");
}

TEST(Merge, ABrokenMergeFallsBackToTheWholeChosenSide) {
  domain::Snapshot base;
  base.entities = {entity("e-a", "A"), entity("e-b", "B")};
  domain::Snapshot local = base;
  local.entities.pop_back();  // e-b deleted here
  local.entities.push_back(entity("e-new", "only here"));
  domain::Snapshot remote = base;
  remote.relations = {relation("r-1", "e-a", "e-b")};  // linked there, e-b unchanged

  for (std::optional<std::string> strategy : {std::optional<std::string>{}, std::optional<std::string>{"remote"}}) {
    auto merged = sync::merge(base, local, remote, strategy);
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->conflicts.size(), 1u);
    EXPECT_EQ(merged->conflicts[0], "关联或提案冲突：关系引用了不存在的实体");
    const domain::Snapshot& chosen = strategy ? remote : local;
    EXPECT_EQ(base::json::to_compact(merged->snapshot), base::json::to_compact(chosen));
  }
}

}  // namespace
