/*
 * Checks the reading of exported files, the exact text of such a file, and the merging of a read
 * snapshot into an existing memory. The tests start from the small memory() and alter a copy, then
 * compare error messages through outcome() and contents through compact JSON text. Merging is
 * tested twice over: first by hand-written cases, then by random pairs of snapshots on which
 * Snapshot::merge must give the same result as reference_merge, a plain version built from linear
 * scans. The random pairs are drawn so that both sides are mostly valid and overlap, since
 * otherwise few trials would get as far as the comparison of records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "domain/portable.h"
#include "portable_fixture.h"

namespace {

using domain::Snapshot;
using fixture::outcome;

// The messages are spelled out here and compared whole, so a change of wording in the domain code
// fails these tests.
const std::string too_large = "导入文件超过 32 MiB";
const std::string not_nivar = "不是有效 Nivar JSON；请检查文件格式";
const std::string unsupported = "不支持的 Nivar 文件版本";
const std::string entity_conflict = "导入 ID 与现有数据冲突；请先备份或导入空库";
const std::string relation_conflict = "导入关系 ID 冲突";
const std::string event_conflict = "导入事件 ID 冲突";
const std::string bad_id = "缺失或重复 ID";

// Three entities, two relations and two events: a memory small enough to read
// in a failure message.
Snapshot memory() {
  Snapshot s;
  s.revision = 4;
  auto mail = fixture::entity("mail", "me@example.com", "PUBLIC");
  fixture::field(mail, "mail-count", "count", "number", base::json::number(1));
  auto host = fixture::entity("host", "vps-1");
  fixture::field(host, "host-ip", "ip", "text", "203.0.113.9");
  // The cases below change records by position: entities are 0 mail, 1 host, 2 bank; relations 0
  // r-uses, 1 r-pays; events 0 v-renew, 1 v-done. A reordering here would silently redirect them.
  s.entities = {mail, host, fixture::entity("bank", "Bank")};
  s.relations = {fixture::relation("r-uses", "host", "mail", "PRIVATE", "billing contact"),
                 fixture::relation("r-pays", "host", "bank", "PRIVATE", std::nullopt, "PAID_BY")};
  s.events = {fixture::event("v-renew", "host", "UPCOMING"), fixture::event("v-done", "bank")};
  return s;
}

// The text an export would hold for `s`, with the format tag and version that NivarFile has by
// default.
std::string file_text(const Snapshot& s) { return domain::pretty_text(domain::NivarFile{.snapshot = s}); }

std::string compact(const Snapshot& s) { return base::json::to_compact(s); }

// The refusals come in layers. Text of the wrong shape, including a version that is not a
// non-negative integer such as 1.0 or -1, is no Nivar file at all. A well-formed file with another
// tag or with version 0 or 2 is unsupported. Only then do the snapshot's own rules give their
// messages.
TEST(ParseImport, ReadsOnlyNivarFiles) {
  const std::string file = file_text(memory());
  // Spliced into hand-written wrappers, so that a case varies the outer object alone while the
  // snapshot inside stays valid.
  const std::string snapshot = base::json::to_compact(memory());
  Snapshot dangling = memory();
  dangling.entities.pop_back();  // "r-pays" now names an entity the file lacks
  Snapshot bad_privacy = memory();
  // Privacy levels are fixed words such as PRIVATE and PUBLIC; this one is none of them.
  bad_privacy.entities[1].privacy = "secret";

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"pretty file", file, ""},
      {"compact file", R"({"format":"pemko-nivar","version":1,"snapshot":)" + snapshot + "}", ""},
      {"array form", R"(["pemko-nivar",1,)" + snapshot + "]", ""},
      {"white space after", file + " \t\r\n ", ""},
      {"other character after", file + "x", not_nivar},
      {"second value after", file + "{}", not_nivar},
      {"byte-order mark", "\xEF\xBB\xBF" + file, not_nivar},
      {"not JSON", "format: pemko-nivar", not_nivar},
      {"empty text", "", not_nivar},
      {"extra top-level key", R"({"format":"pemko-nivar","version":1,"snapshot":)" + snapshot + R"(,"x":1})",
       not_nivar},
      {"repeated key", R"({"format":"pemko-nivar","format":"pemko-nivar","version":1,"snapshot":)" + snapshot + "}",
       not_nivar},
      {"missing snapshot", R"({"format":"pemko-nivar","version":1})", not_nivar},
      {"missing version", R"({"format":"pemko-nivar","snapshot":)" + snapshot + "}", not_nivar},
      {"version 1.0", R"({"format":"pemko-nivar","version":1.0,"snapshot":)" + snapshot + "}", not_nivar},
      {"version -1", R"({"format":"pemko-nivar","version":-1,"snapshot":)" + snapshot + "}", not_nivar},
      {"version as text", R"({"format":"pemko-nivar","version":"1","snapshot":)" + snapshot + "}", not_nivar},
      {"snapshot with a cloud session",
       R"({"format":"pemko-nivar","version":1,"snapshot":{"entities":[],"relations":[],"events":[],"cloudSession":null}})",
       not_nivar},
      {"version 2", R"({"format":"pemko-nivar","version":2,"snapshot":)" + snapshot + "}", unsupported},
      {"version 0", R"({"format":"pemko-nivar","version":0,"snapshot":)" + snapshot + "}", unsupported},
      {"other format tag", R"({"format":"nivar","version":1,"snapshot":)" + snapshot + "}", unsupported},
      {"format tag in capitals", R"({"format":"PEMKO-NIVAR","version":1,"snapshot":)" + snapshot + "}", unsupported},
      {"relation to an entity the file lacks", file_text(dangling), "关系引用了不存在的实体"},
      {"snapshot breaking a rule", file_text(bad_privacy), "未知隐私级别"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(domain::parse_import(c.text)), c.expected) << c.name;
}

TEST(ParseImport, RefusesTextOverThirtyTwoMebibytesBeforeParsing) {
  // A valid file padded with white space to the limit is read; one byte more
  // is refused by size, and so is text over the limit that is not even JSON,
  // which shows that nothing was parsed.
  std::string file = file_text(memory());
  file.resize(domain::max_import_bytes, ' ');
  // 32 * 1024 * 1024 = 33554432. Written as a number so that a changed constant is noticed here,
  // as the message names the size too.
  EXPECT_EQ(file.size(), 33554432u);
  EXPECT_EQ(outcome(domain::parse_import(file)), "");
  file.push_back(' ');
  EXPECT_EQ(outcome(domain::parse_import(file)), too_large);
  EXPECT_EQ(outcome(domain::parse_import(std::string(domain::max_import_bytes + 1, '{'))), too_large);
}

// Parsing hands over the revision, captures and AI settings of the file unchanged; leaving them
// out is left to the merge. No cloud session is set, because a snapshot that has one is refused on
// reading.
TEST(ParseImport, ReturnsTheSnapshotAsRead) {
  Snapshot s = memory();
  s.revision = 99;
  s.captures = {{"c1", "我在 example.com 注册了账号", "text", fixture::t0, "PENDING"}};
  s.ai_config = ai::AiConfig::default_();
  auto read = domain::parse_import(file_text(s));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(compact(*read), compact(s));
}

// Pins the layout byte by byte: two spaces for each level, empty lists on one line, no line break
// at the end, and no keys for captures or AI settings when there are none.
TEST(ParseImport, PrettyFileOfAnEmptySnapshotIsExact) {
  Snapshot empty;
  empty.revision = 7;
  EXPECT_EQ(file_text(empty),
            "{\n"
            "  \"format\": \"pemko-nivar\",\n"
            "  \"version\": 1,\n"
            "  \"snapshot\": {\n"
            "    \"revision\": 7,\n"
            "    \"entities\": [],\n"
            "    \"relations\": [],\n"
            "    \"events\": []\n"
            "  }\n"
            "}");
}

// Only entities, relations and events are taken from the incoming side. Its revision 900 and its
// capture c9 must not show up, while the current revision 12, capture, AI settings and session
// stay.
TEST(Merge, IntoAnEmptyMemoryKeepsTheMemorysOwnParts) {
  Snapshot current;
  current.revision = 12;
  current.captures = {{"c1", "记一下", "text", fixture::t0, "PENDING"}};
  current.ai_config = ai::AiConfig::default_();
  current.cloud_session = cloud::CloudSession("session-token-0123456789", "me@example.com", 1700000000000);
  Snapshot incoming = memory();
  incoming.revision = 900;
  incoming.captures = {{"c9", "别的", "voice", fixture::t0, "DISMISSED"}};

  auto merged = Snapshot::merge(current, incoming);
  ASSERT_TRUE(merged) << merged.error();
  // Starts from the incoming records and takes the remaining parts from the current memory.
  Snapshot expected = memory();
  expected.revision = 12;
  expected.captures = current.captures;
  expected.ai_config = current.ai_config;
  EXPECT_EQ(compact(*merged), compact(expected));
  // `expected` has no session, yet its JSON must equal that of the merged snapshot, so the text
  // cannot show whether the session survived. It is looked at directly.
  ASSERT_TRUE(merged->cloud_session.has_value());
  EXPECT_EQ(merged->cloud_session->email, "me@example.com");
}

TEST(Merge, ImportingTheSameFileTwiceAddsNothing) {
  Snapshot current = memory();
  // The file lacks this entity. A merge only adds, so it must still be there afterwards.
  current.entities.push_back(fixture::entity("own", "mine only"));
  auto incoming = domain::parse_import(file_text(memory()));
  ASSERT_TRUE(incoming) << incoming.error();
  // The first import goes into an empty memory and the second on top of its result. Comparing the
  // whole text also shows that the order of the records did not move.
  auto once = Snapshot::merge(Snapshot{}, *incoming);
  ASSERT_TRUE(once) << once.error();
  auto twice = Snapshot::merge(*once, *incoming);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(compact(*twice), compact(*once));
  auto into_own = Snapshot::merge(current, *incoming);
  ASSERT_TRUE(into_own) << into_own.error();
  EXPECT_EQ(compact(*into_own), compact(current));
}

TEST(Merge, KnownIdsMustCarryTheSameRecord) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;  // applied to a copy of the memory
    std::string expected;
    // The list sizes of the merged snapshot, read only when the merge succeeds; a case that
    // expects a message leaves them at zero.
    std::size_t entities = 0, relations = 0, events = 0;  // on success
  };
  // Two records with one id must agree in full, down to how a number is held: 1.0 against 1 is a
  // conflict, and so is an empty template id against none. Relations have a second identity, the
  // link made of source, type and target, which counts when the id is new.
  const Case cases[] = {
      {"identical records", [](Snapshot&) {}, "", 3, 2, 2},
      {"entity with another updatedAt", [](Snapshot& s) { s.entities[0].updated_at = "2024-02-02T00:00:00+00:00"; },
       entity_conflict},
      {"entity whose field holds 1.0 for 1", [](Snapshot& s) { s.entities[0].fields[0].value = 1.0; },
       entity_conflict},
      {"entity with a tag more", [](Snapshot& s) { s.entities[2].tags.push_back("x"); }, entity_conflict},
      {"entity with templateId \"\" for none", [](Snapshot& s) { s.entities[2].template_id = ""; }, entity_conflict},
      {"entity with a source of truth more",
       [](Snapshot& s) { s.entities[1].fields[0].source_of_truth = domain::SourceOfTruth{"NIVAR", {}, {}}; },
       entity_conflict},
      {"relation with another note", [](Snapshot& s) { s.relations[0].note = "other"; }, relation_conflict},
      {"relation with the note removed", [](Snapshot& s) { s.relations[0].note.reset(); }, relation_conflict},
      {"relation id on another link", [](Snapshot& s) {
         // Turns r-pays into host MANAGES mail. That link is new, but the id is known, and a known
         // id is compared before any link is looked up.
         s.relations[1].target_id = "mail";
         s.relations[1].type = "MANAGES";
       },
       relation_conflict},
      {"event with another status", [](Snapshot& s) { s.events[1].status = "DISMISSED"; }, event_conflict},
      {"event with a due precision more", [](Snapshot& s) { s.events[0].due_precision = "day"; }, event_conflict},
      {"known link under a new id", [](Snapshot& s) {
         // host USES mail already exists, so the incoming relation is dropped without a conflict
         // although its note and privacy differ. The count stays at 2.
         s.relations[0].id = "r-new";
         s.relations[0].note = "another note";
         s.relations[0].privacy = "PUBLIC";
       },
       "", 3, 2, 2},
      {"same ends, other type", [](Snapshot& s) { s.relations[0].id = "r-new"; s.relations[0].type = "MANAGES"; },
       "", 3, 3, 2},
      {"reverse link under a new id", [](Snapshot& s) {
         // mail USES host is another link than host USES mail, since direction counts; so 2 + 1 =
         // 3 relations.
         s.relations[0].id = "r-new";
         std::swap(s.relations[0].source_id, s.relations[0].target_id);
       },
       "", 3, 3, 2},
      {"new entity reusing a known field id", [](Snapshot& s) {
         // Field ids are not looked up during the merge, so the clash with host's field surfaces
         // only when the result is validated. The snapshot is emptied first, or it would hold the
         // id twice itself and fail as incoming data.
         auto e = fixture::entity("new", "new one");
         fixture::field(e, "host-ip", "ip", "text", "198.51.100.1");
         s = Snapshot{};
         s.entities.push_back(e);
       },
       bad_id},
      {"new entity with a known relation's id", [](Snapshot& s) {
         // Entities are matched against entities only, so this one counts as new. Its clash with
         // the relation is again found in the result.
         s = Snapshot{};
         s.entities.push_back(fixture::entity("r-uses", "x"));
       },
       bad_id},
      {"new records before a conflict", [](Snapshot& s) {
         // The additions are fine by themselves; the changed v-done still refuses the import as a
         // whole.
         s.entities.push_back(fixture::entity("new", "new one"));
         s.events.push_back(fixture::event("v-new", "new"));
         s.events[1].note = "changed";
       },
       event_conflict},
      {"entity conflict wins over a relation conflict", [](Snapshot& s) {
         // Both records conflict, and entities are compared before relations, which decides the
         // message.
         s.relations[0].note = "other";
         s.entities[2].name = "Other bank";
       },
       entity_conflict},
      {"new records", [](Snapshot& s) {
         s.entities.push_back(fixture::entity("new", "new one"));
         s.relations.push_back(fixture::relation("r-new", "new", "mail"));
         s.events.push_back(fixture::event("v-new", "new"));
       },
       "", 4, 3, 3},
  };
  const Snapshot current = memory();
  // Compared again after the loop, to show that no merge, successful or refused, altered the
  // memory it was given.
  const std::string before = compact(current);
  for (const Case& c : cases) {
    Snapshot incoming = memory();
    c.change(incoming);
    // An invalid incoming snapshot would be refused before any record is compared, and the case
    // would then test the wrong thing.
    ASSERT_TRUE(Snapshot::validate(incoming)) << c.name << ": the incoming fixture itself is invalid";
    auto merged = Snapshot::merge(current, incoming);
    EXPECT_EQ(outcome(merged), c.expected) << c.name;
    if (merged) {
      EXPECT_EQ(merged->entities.size(), c.entities) << c.name;
      EXPECT_EQ(merged->relations.size(), c.relations) << c.name;
      EXPECT_EQ(merged->events.size(), c.events) << c.name;
      EXPECT_EQ(merged->revision, current.revision) << c.name;
    }
  }
  EXPECT_EQ(compact(current), before);
}

// The incoming snapshot is validated on its own before anything is merged, so a relation to an
// unknown entity gives the validation's message. The capture's text is only white space, which is
// not allowed.
TEST(Merge, ChecksTheIncomingSnapshotFirst) {
  Snapshot incoming = memory();
  incoming.relations.push_back(fixture::relation("r-x", "mail", "elsewhere"));
  EXPECT_EQ(outcome(Snapshot::merge(memory(), incoming)), "关系引用了不存在的实体");
  incoming = memory();
  incoming.captures = {{"c1", "  ", "text", fixture::t0, "PENDING"}};  // dropped by the merge, checked all the same
  EXPECT_NE(outcome(Snapshot::merge(memory(), incoming)), "");
}

TEST(Merge, ChecksTheCapsOnTheResult) {
  Snapshot current;
  // Ids "0" to "19999" fill the memory exactly to the cap, so one new entity makes 20001.
  for (int i = 0; i < 20000; ++i) current.entities.push_back(fixture::entity(std::to_string(i), "n"));
  Snapshot incoming;
  incoming.entities.push_back(fixture::entity("one-more", "n"));
  EXPECT_EQ(outcome(Snapshot::merge(current, incoming)), "清单超过 V0.1 容量限制");
  // Now the same record as the last one in the memory. Nothing is added and the merge passes,
  // although the two lists together have 20001 entries: the cap applies to the result, not to the
  // sum.
  incoming.entities[0].id = "19999";
  EXPECT_EQ(outcome(Snapshot::merge(current, incoming)), "");
}

// ------------------------------------------------------------ reference

// The merge exactly as worded: every lookup a scan of the copy's lists in
// order, every comparison through JSON values.
std::expected<Snapshot, std::string> reference_merge(const Snapshot& current, const Snapshot& incoming) {
  if (auto r = Snapshot::validate(incoming); !r) return std::unexpected(r.error());
  Snapshot copy = current;
  auto same = [](const auto& a, const auto& b) {
    return base::json::equal(base::json::to_value(a), base::json::to_value(b));
  };
  // The order of the three loops is part of the result: the first conflict met is returned, so
  // entities win over relations and relations over events.
  for (const auto& e : incoming.entities) {
    auto it = std::find_if(copy.entities.begin(), copy.entities.end(), [&](const auto& x) { return x.id == e.id; });
    if (it == copy.entities.end()) copy.entities.push_back(e);
    else if (!same(*it, e)) return std::unexpected(entity_conflict);
  }
  for (const auto& r : incoming.relations) {
    auto it = std::find_if(copy.relations.begin(), copy.relations.end(), [&](const auto& x) { return x.id == r.id; });
    // A known id settles the matter: the same record is skipped and any difference is a conflict.
    // Only an unknown id goes on to the search by link.
    if (it != copy.relations.end()) {
      if (!same(*it, r)) return std::unexpected(relation_conflict);
      continue;
    }
    auto t = std::find_if(copy.relations.begin(), copy.relations.end(), [&](const auto& x) {
      return x.source_id == r.source_id && x.type == r.type && x.target_id == r.target_id;
    });
    // A link that is already there is dropped silently, whatever its note or privacy.
    if (t == copy.relations.end()) copy.relations.push_back(r);
  }
  for (const auto& e : incoming.events) {
    auto it = std::find_if(copy.events.begin(), copy.events.end(), [&](const auto& x) { return x.id == e.id; });
    if (it == copy.events.end()) copy.events.push_back(e);
    else if (!same(*it, e)) return std::unexpected(event_conflict);
  }
  // Catches what the loops do not look at, such as a field id used by two entities, an id shared
  // by records of different kinds, or a count over the caps.
  if (auto r = Snapshot::validate(copy); !r) return std::unexpected(r.error());
  return copy;
}

// Two snapshots drawn from one pool of records, so that ids, links and
// content overlap often, and differ now and then.
struct Pair {
  Snapshot current, incoming;
};

// Draws a pool of entities and gives each side its own share, then adds relations and events. The
// current side gets the records as drawn, while the incoming copies are sometimes altered. The
// standard distributions may give other values in another standard library, so a failing trial
// repeats only with the same one.
Pair random_pair(std::mt19937& rng) {
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  // The upper bound is included, so pick(n) gives 0 to n - 1; n must be at least 1, as 0 - 1 would
  // wrap round to the largest value.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const char* types[] = {"USES", "HOSTS", "MANAGES"};
  // 3 to 10 entities, few enough for both sides to meet often.
  const std::size_t entities = 3 + pick(8);

  std::vector<domain::Entity> pool;
  for (std::size_t i = 0; i < entities; ++i) {
    auto e = fixture::entity("e" + std::to_string(i), "entity " + std::to_string(i));
    for (std::size_t f = 0, n = pick(3); f < n; ++f)
      fixture::field(e, e.id + "-f" + std::to_string(f), "k", "number", base::json::number(static_cast<int>(f)));
    pool.push_back(e);
  }
  Pair p;
  // Which entities ended up on which side. Relations and events are added only where the entities
  // they name are present, so that neither side refers to something it lacks.
  std::map<std::string, bool> in_current, in_incoming;
  for (const auto& e : pool) {
    if (chance(0.6)) {
      p.current.entities.push_back(e);
      in_current[e.id] = true;
    }
    if (chance(0.6)) {
      // Changed as a copy, so that the pool and the current side keep the original and the
      // difference can show up as a conflict.
      auto copy = e;
      if (chance(0.04)) copy.updated_at = "2025-01-01T00:00:00+00:00";
      // 0.0 + turns the drawn 0 or 1 into a floating-point value, where the original holds an
      // integer.
      if (chance(0.03) && !copy.fields.empty()) copy.fields[0].value = 0.0 + pick(2);
      // Gives an entity that is new to the current side a field id already in use there, aiming at
      // the duplicate id message. For an entity known to both sides the extra field would be an
      // entity conflict instead.
      if (chance(0.03) && !in_current[e.id] && !p.current.entities.empty() &&
          !p.current.entities[0].fields.empty()) {
        fixture::field(copy, p.current.entities[0].fields[0].id, "k", "text", "reused");
      }
      p.incoming.entities.push_back(copy);
      in_incoming[e.id] = true;
    }
  }
  // Puts the incoming entities in another order than the current ones, so a merge that relied on
  // matching positions would be found out.
  std::shuffle(p.incoming.entities.begin(), p.incoming.entities.end(), rng);

  auto add_relation = [&](Snapshot& s, std::map<std::string, bool>& present, domain::Relation r) {
    if (!present[r.source_id] || !present[r.target_id]) return;
    // Skips a relation whose id or link the side already has; two draws of the same ends and type
    // would otherwise make the snapshot itself invalid.
    for (const auto& x : s.relations)
      if (x.id == r.id || (x.source_id == r.source_id && x.type == r.type && x.target_id == r.target_id)) return;
    s.relations.push_back(std::move(r));
  };
  for (std::size_t i = 0, n = pick(16); i < n; ++i) {
    std::size_t a = pick(entities), b = pick(entities);
    if (a == b) continue;
    auto r = fixture::relation("r" + std::to_string(i), pool[a].id, pool[b].id, "PRIVATE", std::nullopt,
                               types[pick(3)]);
    // Must come before the changes below, so that the current side holds the original note and id.
    if (chance(0.7)) add_relation(p.current, in_current, r);
    if (chance(0.7)) {
      if (chance(0.04)) r.note = "changed";
      if (chance(0.15)) r.id = "x" + std::to_string(i);  // a known link under a new id
      add_relation(p.incoming, in_incoming, r);
    }
  }
  for (std::size_t i = 0, n = pick(8); i < n; ++i) {
    auto v = fixture::event("v" + std::to_string(i), pool[pick(entities)].id);
    // Added before the status may change, for the same reason as with the relations.
    if (in_current[v.entity_id] && chance(0.7)) p.current.events.push_back(v);
    if (chance(0.04)) v.status = "DISMISSED";
    if (in_incoming[v.entity_id] && chance(0.7)) p.incoming.events.push_back(v);
  }
  return p;
}

TEST(Merge, AgreesWithAStraightforwardScanOnRandomSnapshots) {
  std::mt19937 rng(20240601);
  std::map<std::string, int> outcomes;
  for (int trial = 0; trial < 2000; ++trial) {
    Pair p = random_pair(rng);
    auto fast = Snapshot::merge(p.current, p.incoming);
    auto slow = reference_merge(p.current, p.incoming);
    // Counts the outcomes of the plain version, with "" for success, for the check after the loop.
    ++outcomes[outcome(slow)];
    // Compares refusals as well as successes, so both versions must also agree on which conflict
    // comes first. The two snapshots are printed so that a failure can be turned into a case of
    // its own.
    ASSERT_EQ(outcome(fast), outcome(slow)) << "trial " << trial << "\ncurrent: " << compact(p.current)
                                            << "\nincoming: " << compact(p.incoming);
    if (fast) {
      // The text includes the order of the lists, so new records must be appended in the same
      // order too.
      ASSERT_EQ(compact(*fast), compact(*slow)) << "trial " << trial;
    }
  }
  // The pool must actually reach every branch of the comparison.
  for (const std::string& m : {std::string(), entity_conflict, relation_conflict, event_conflict, bad_id})
    EXPECT_GT(outcomes[m], 10) << "outcome \"" << m << "\" barely drawn";
}

}  // namespace
