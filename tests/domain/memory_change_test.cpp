// A change to a valid memory, checked only where it brings something in,
// against the full validation of the memory it builds: for every rule that
// ties records together a change that breaks it, and a seeded run of random
// changes, each judged both ways.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "domain/memory_change.h"
#include "domain/snapshot.h"

namespace memory_change_test {

using domain::MemoryChange;
using domain::Snapshot;

// Serves as both dates of an entity and as the date of relations and captures; events are built
// without one.
constexpr const char* kTime = "2024-05-01T08:00:00+00:00";

// `prefix` and a number, appended (g++ 12 at -O3 warns wrongly about
// "text" + std::string).
std::string numbered(std::string prefix, std::size_t n) {
  prefix += std::to_string(n);
  return prefix;
}

// An entity uses up two ids: its own and, for its one field, the same with "-f" added. So
// entity("e1", ...) also claims "e1-f", while entity("e2-f", ...) claims "e2-f" and "e2-f-f". The
// cases below count on this when they aim at a single clash.
domain::Entity entity(std::string id, std::string name) {
  domain::Entity e{std::move(id), std::move(name), std::nullopt, "Server", "ACTIVE", "PRIVATE", {}, {}, kTime, kTime};
  // Taken from e.id, because `id` has already been moved from.
  std::string field_id = e.id;
  field_id += "-f";
  e.fields.push_back({field_id, e.id, "host", "text", "example", "PRIVATE", true, std::nullopt});
  return e;
}

// The members are filled by position, with the type between the two ends, while the parameters
// name both ends first. All of them are strings, so a mix-up of the order would still compile.
domain::Relation relation(std::string id, std::string source, std::string target, std::string type = "USES") {
  return {std::move(id), std::move(source), std::move(type), std::move(target), std::nullopt, "PRIVATE", kTime};
}

domain::Event event(std::string id, std::string entity_id) {
  return {std::move(id), std::move(entity_id), "REVIEW", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          "DONE", std::nullopt};
}

// Four entities e0..e3 (fields e0-f..e3-f), relations e0->e1 and e1->e2,
// events on e0 and e3, and a capture.
Snapshot base() {
  Snapshot s;
  s.revision = 3;
  // The number in an id is also the entity's position in the list, which is what replaced_entities
  // goes by: position 1 is e1.
  for (int i = 0; i < 4; ++i) s.entities.push_back(entity(numbered("e", i), numbered("host ", i)));
  // The ties differ so that a removal can break one rule alone: e2 is a relation's end but owns no
  // event, e3 owns an event but is no relation's end, and e0 is both.
  s.relations = {relation("r0", "e0", "e1"), relation("r1", "e1", "e2")};
  s.events = {event("v0", "e0"), event("v3", "e3")};
  s.captures.push_back({"c-1", "记下", "text", kTime, "PENDING"});
  return s;
}

// The verdict of the change's own check and of the full validation of what
// it builds, and the latter's message.
struct Verdicts {
  bool change;
  bool full;
  std::string message;
};

// Builds the changed memory even for a bad change, so that the full validation can serve as the
// yardstick for the quick check. The message stays empty when that validation passes.
Verdicts judge(const Snapshot& s, const MemoryChange& c) {
  auto full = Snapshot::validate(domain::changed_memory(s, c));
  return {domain::change_keeps_rules(s, c), full.has_value(), full ? "" : full.error()};
}

struct ChangeCase {
  const char* name;
  std::function<void(MemoryChange&)> change;
  std::string message;  // of the full validation; "" when the result passes
};

// The message expected in a case comes from the full validation alone; the change's own check
// gives just yes or no. A case therefore has to break one rule only, or the message would depend
// on which rule is looked at first.
TEST(MemoryChange, EveryRuleBetweenRecordsIsHeldAgainstTheNewOnes) {
  const std::string id(domain::msg::id), end(domain::msg::relation_end), owner(domain::msg::event_entity),
      twice(domain::msg::duplicate_relation), count(domain::msg::count);
  const std::vector<ChangeCase> cases = {
      {"nothing", [](MemoryChange&) {}, ""},
      {"a new entity", [](MemoryChange& c) { c.added_entities.push_back(entity("e9", "new")); }, ""},
      {"a new entity with a kept entity's id", [](MemoryChange& c) { c.added_entities.push_back(entity("e1", "x")); },
       id},
      {"a new entity with a kept field's id", [](MemoryChange& c) { c.added_entities.push_back(entity("e2-f", "x")); },
       id},
      {"a new field with a kept relation's id",
       [](MemoryChange& c) {
         // The entity id e9 is free, so the field is the only thing that clashes. Ids are shared
         // by all kinds of record, hence a field cannot take a relation's.
         domain::Entity e = entity("e9", "x");
         e.fields[0].id = "r1";
         c.added_entities.push_back(e);
       },
       id},
      {"a new relation with a kept entity's id",
       [](MemoryChange& c) { c.added_relations.push_back(relation("e3", "e0", "e3")); }, id},
      {"a new relation with a kept event's id",
       [](MemoryChange& c) { c.added_relations.push_back(relation("v0", "e0", "e3")); }, id},
      {"a new event with a kept field's id",
       [](MemoryChange& c) { c.added_events.push_back(event("e0-f", "e1")); }, id},
      {"two new records with one id",
       [](MemoryChange& c) {
         // Neither id is in the base memory, so comparing new records with kept ones is not
         // enough; they must be compared with each other too.
         c.added_events.push_back(event("v9", "e1"));
         c.added_relations.push_back(relation("v9", "e0", "e3"));
       },
       id},
      {"a replaced entity with a new field of a kept id",
       [](MemoryChange& c) {
         // The replacement keeps its own id and its field e1-f, which is no clash with the entity
         // it replaces. The second field takes e3-f, still held by e3.
         domain::Entity e = entity("e1", "host 1");
         e.fields.push_back({"e3-f", "e1", "more", "text", "x", "PRIVATE", true, std::nullopt});
         c.replaced_entities.emplace_back(1, e);
       },
       id},
      {"a replaced entity under a kept entity's id",
       [](MemoryChange& c) { c.replaced_entities.emplace_back(3, entity("e0", "x")); }, id},
      {"a removed entity still a kept relation's end", [](MemoryChange& c) { c.removed_entities.insert("e2"); }, end},
      {"a removed entity still owning a kept event", [](MemoryChange& c) { c.removed_entities.insert("e3"); }, owner},
      {"a removed entity and its relations and events",
       [](MemoryChange& c) {
         // r0 starts at e0 and v0 belongs to it, so both must go along with the entity; leaving
         // either would give one of the two refusals above.
         c.removed_entities.insert("e0");
         c.removed_relations.insert("r0");
         c.removed_events.insert("v0");
       },
       ""},
      {"a removed entity back under the same id",
       [](MemoryChange& c) {
         // The removal frees the id, so the new e2 is no duplicate, and the kept relation r1 finds
         // its end again.
         c.removed_entities.insert("e2");
         c.added_entities.push_back(entity("e2", "again"));
       },
       ""},
      {"a replaced entity that leaves its id behind",
       [](MemoryChange& c) { c.replaced_entities.emplace_back(2, entity("e7", "renamed")); }, end},
      {"a replaced entity at a removed position keeps nothing",
       [](MemoryChange& c) {
         c.removed_entities.insert("e3");
         c.removed_events.insert("v3");
         c.replaced_entities.emplace_back(3, entity("e3", "x"));
       },
       ""},
      {"a new relation to a removed entity",
       [](MemoryChange& c) {
         // Removing v3 as well leaves the new relation as the one record that still names e3.
         c.removed_entities.insert("e3");
         c.removed_events.insert("v3");
         c.added_relations.push_back(relation("r9", "e0", "e3"));
       },
       end},
      {"a new relation to a new entity",
       [](MemoryChange& c) {
         // The source exists only in this same change and the target only in the kept memory, so
         // ends must be looked up in both.
         c.added_entities.push_back(entity("e9", "new"));
         c.added_relations.push_back(relation("r9", "e9", "e3"));
       },
       ""},
      {"a new relation to nothing", [](MemoryChange& c) { c.added_relations.push_back(relation("r9", "e0", "zz")); },
       end},
      {"a new event of nothing", [](MemoryChange& c) { c.added_events.push_back(event("v9", "zz")); }, owner},
      {"a new relation the same as a kept one",
       [](MemoryChange& c) { c.added_relations.push_back(relation("r9", "e1", "e2")); }, twice},
      {"a kept relation's link made again after it was removed",
       [](MemoryChange& c) {
         // With r1 gone, e1 USES e2 is free again. Without this removal the case would be the same
         // as the refused one above.
         c.removed_relations.insert("r1");
         c.added_relations.push_back(relation("r9", "e1", "e2"));
       },
       ""},
      {"two new relations alike",
       [](MemoryChange& c) {
         c.added_relations.push_back(relation("r8", "e2", "e3"));
         c.added_relations.push_back(relation("r9", "e2", "e3"));
       },
       twice},
      {"a new entity that breaks a rule of its own",
       [](MemoryChange& c) { c.added_entities.push_back(entity("e9", "ghp_abcdef")); },
       "检测到凭据，请改用 Vaultwarden 引用"},
      {"a replaced entity that breaks a rule of its own",
       [](MemoryChange& c) {
         // The field sits inside e1 but names e0 as its owner. Both entities exist, so only the
         // check of the record itself can notice it.
         domain::Entity e = entity("e1", "host 1");
         e.fields[0].entity_id = "e0";
         c.replaced_entities.emplace_back(1, e);
       },
       std::string(domain::msg::owner)},
  };
  const Snapshot s = base();
  // The change's check looks just at what a change brings in and takes the starting memory as
  // valid, so its verdicts mean nothing unless this holds.
  ASSERT_TRUE(Snapshot::validate(s));
  for (const ChangeCase& k : cases) {
    MemoryChange c;
    k.change(c);
    const Verdicts v = judge(s, c);
    EXPECT_EQ(v.message, k.message) << k.name;
    EXPECT_EQ(v.change, v.full) << k.name;
  }
}

// A memory filled exactly to max_entities is still valid; one more entity is refused.
TEST(MemoryChange, CountsOverTheCapsAreRefused) {
  Snapshot s;
  for (std::size_t i = 0; i < domain::max_entities; ++i)
    s.entities.push_back(entity(numbered("n", i), "x"));
  ASSERT_TRUE(Snapshot::validate(s));
  MemoryChange more;
  more.added_entities.push_back(entity("m", "x"));
  EXPECT_EQ(judge(s, more).message, domain::msg::count);
  EXPECT_FALSE(judge(s, more).change);
  // Added to the same change: one out and one in gives max_entities again, so the cap has to be
  // held against the resulting count, not against the additions.
  more.removed_entities.insert("n5");
  EXPECT_TRUE(judge(s, more).change) << "one out, one in";
  EXPECT_TRUE(judge(s, more).full);
}

// Kept records hold their order, a replacement stays in its place and new records go to the end.
TEST(MemoryChange, BuildsTheListsInOrder) {
  const Snapshot s = base();
  MemoryChange c;
  c.removed_entities.insert("e0");
  c.removed_relations.insert("r0");
  c.removed_events.insert("v0");
  // The position is counted in the old list. e2 is at 2 there, and at 1 in the result because e0
  // is removed.
  c.replaced_entities.emplace_back(2, entity("e2", "renamed"));
  c.added_entities.push_back(entity("e9", "new"));
  c.added_relations.push_back(relation("r9", "e9", "e1"));
  c.added_events.push_back(event("v9", "e9"));
  const Snapshot n = domain::changed_memory(s, c);
  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(n.entities), (std::vector<std::string>{"e1", "e2", "e3", "e9"}));
  EXPECT_EQ(n.entities[1].name, "renamed");
  EXPECT_EQ(ids(n.relations), (std::vector<std::string>{"r1", "r9"}));
  EXPECT_EQ(ids(n.events), (std::vector<std::string>{"v3", "v9"}));
  // Building the changed memory does not count the revision up.
  EXPECT_EQ(n.revision, s.revision);
  EXPECT_EQ(base::json::to_compact(n.captures), base::json::to_compact(s.captures));
}

// Random changes drawn from ids that often meet: whatever they break, the
// change's check passes only what the full validation passes.
TEST(MemoryChange, RandomChangesAreJudgedAsTheFullValidationJudges) {
  // The fixed seed lets the same build repeat a failing round by its number.
  std::mt19937 rng(20260101);
  const Snapshot s = base();
  auto pick = [&](std::vector<std::string> from) { return from[rng() % from.size()]; };
  // e8 and e9 are not in the base memory, so removals may hit nothing and relations may point
  // nowhere, unless an earlier or later step adds them.
  const std::vector<std::string> entity_ids = {"e0", "e1", "e2", "e3", "e8", "e9"};
  // Mixes ids of entities, fields, relations and events, so that new records also clash across
  // kinds.
  const std::vector<std::string> any_ids = {"e0", "e1", "e2", "e3", "e8", "e9", "e0-f", "e3-f", "r0",
                                            "r1", "r8", "r9", "v0", "v3", "v8", "v9"};
  int passed = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    MemoryChange c;
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < steps; ++k) {
      switch (rng() % 7) {
        case 0: c.removed_entities.insert(pick(entity_ids)); break;
        case 1: c.removed_relations.insert(pick({"r0", "r1"})); break;
        case 2: c.removed_events.insert(pick({"v0", "v3"})); break;
        case 3: {
          const std::size_t at = rng() % s.entities.size();
          // Keeps one replacement for a position; a second draw of the same position drops the
          // step. With the sort below, the list stays in ascending order of position.
          if (std::ranges::any_of(c.replaced_entities, [&](const auto& r) { return r.first == at; })) break;
          // Three times in four the entity keeps its id; otherwise it may leave the id behind and
          // strand relations or events.
          domain::Entity e = entity(rng() % 4 ? s.entities[at].id : pick(entity_ids), "changed");
          if (rng() % 3 == 0) e.fields[0].id = pick(any_ids);
          c.replaced_entities.emplace_back(at, e);
          // Sorts by position alone, so entities need no order of their own.
          std::ranges::sort(c.replaced_entities, {}, &std::pair<std::size_t, domain::Entity>::first);
          break;
        }
        case 4: {
          domain::Entity e = entity(pick(any_ids), "added");
          if (rng() % 3 == 0) e.fields[0].id = pick(any_ids);
          c.added_entities.push_back(e);
          break;
        }
        case 5:
          c.added_relations.push_back(
              relation(pick(any_ids), pick(entity_ids), pick(entity_ids), rng() % 2 ? "USES" : "HOSTS"));
          break;
        default: c.added_events.push_back(event(pick(any_ids), pick(entity_ids))); break;
      }
    }
    const Verdicts v = judge(s, c);
    // Letting a bad change through is the worse error, so it ends the run and names the broken
    // rule. The next line also reports a valid change that was refused, but goes on.
    ASSERT_FALSE(v.change && !v.full) << "round " << round << " passed a change that breaks: " << v.message;
    EXPECT_EQ(v.change, v.full) << "round " << round;
    (v.full ? passed : refused) += 1;
  }
  // The draws reach both sides often.
  EXPECT_GT(passed, 300);
  EXPECT_GT(refused, 300);
}

}  // namespace memory_change_test
