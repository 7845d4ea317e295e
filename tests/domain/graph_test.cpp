#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "domain/graph.h"
#include "portable_fixture.h"

namespace {

using domain::Snapshot;
namespace graph = domain::GraphService;
using Ids = std::vector<std::string>;

// far - sec - srv - mail, lonely -(SECRET)- mail, quiet alone.
Snapshot searchable_memory() {
  Snapshot s;
  auto far = fixture::entity("far", "far away");
  auto sec = fixture::entity("sec", "vps-secret", "SECRET");
  auto mail = fixture::entity("mail", "Me@Example.com", "PUBLIC");
  mail.category = "Email";
  mail.tags = {"Work"};
  fixture::field(mail, "mail-recovery", "recovery", "text", "backup@example.org");
  auto srv = fixture::entity("srv", "vps-1.example.com");
  fixture::field(srv, "srv-port", "port", "number", base::json::number(42));
  fixture::field(srv, "srv-hint", "hint", "text", "zzz-nonsearch", "PRIVATE", false);
  fixture::field(srv, "srv-secret", "secret", "text", "zzz-secret", "SECRET", true);
  auto lonely = fixture::entity("lonely", "lonely one");
  auto quiet = fixture::entity("quiet", "οδος");  // ends in a final sigma
  quiet.tags = {"alpha", "beta"};
  fixture::field(quiet, "quiet-active", "active", "boolean", true, "PUBLIC");
  s.entities = {far, sec, mail, srv, lonely, quiet};
  s.relations = {fixture::relation("r1", "srv", "mail"), fixture::relation("r2", "sec", "srv"),
                 fixture::relation("r3", "far", "sec"), fixture::relation("r4", "lonely", "mail", "SECRET")};
  return s;
}

TEST(Search, MatchesOwnTextAndAddsDirectNeighbours) {
  const Snapshot s = searchable_memory();
  struct Case {
    const char* name;
    std::string query;
    Ids expected;
  };
  const Case cases[] = {
      {"name; a SECRET entity linked by a PRIVATE relation is kept", "vps", {"sec", "mail", "srv"}},
      {"case and surrounding white space ignored", " \t VPS-1\u3000\n", {"sec", "mail", "srv"}},
      {"empty query: everything not SECRET and what links to it", "", {"far", "sec", "mail", "srv", "lonely", "quiet"}},
      {"white space only", "  \u00a0 ", {"far", "sec", "mail", "srv", "lonely", "quiet"}},
      {"category", "EMAIL", {"mail", "srv"}},
      {"tag", "work", {"mail", "srv"}},
      {"no match across two tags", "alpha beta", {}},
      {"number value as written", "42", {"sec", "mail", "srv"}},
      {"field key", "port", {"sec", "mail", "srv"}},
      {"key, space and value", "active true", {"quiet"}},
      {"text value inside its quotes", "\"backup@", {"mail", "srv"}},
      {"neighbour of a match that matches too is listed once", "example", {"sec", "mail", "srv"}},
      {"full lower-case mapping (final sigma)", "ΟΔΟΣ", {"quiet"}},
      {"a non-searchable field never matches", "zzz-nonsearch", {}},
      {"a SECRET field never matches", "zzz-secret", {}},
      {"a SECRET entity never matches by its name", "vps-secret", {}},
      {"linked only by a SECRET relation", "lonely", {"lonely"}},
      {"two steps away is not a neighbour", "far away", {"far", "sec"}},
      {"nothing matches", "nothing", {}},
      {"the id is not searched", "srv", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(graph::search(s, c.query), c.expected) << c.name;
}

TEST(Search, ResultFollowsEntityOrderWhateverTheRelationOrder) {
  Snapshot s = searchable_memory();
  const Ids before = graph::search(s, "vps");
  std::reverse(s.relations.begin(), s.relations.end());
  EXPECT_EQ(graph::search(s, "vps"), before);
  std::reverse(s.entities.begin(), s.entities.end());
  EXPECT_EQ(graph::search(s, "vps"), (Ids{"srv", "mail", "sec"}));
}

// a - b - c - d in a chain, plus: e -> a (pointing the other way), b -> S
// (an entity that is SECRET), a -(SECRET)- z, b -> "ghost" (no such entity),
// c -> a (a cycle back to the start), and ids whose byte order differs from
// their alphabetical order.
Snapshot walkable_memory() {
  Snapshot s;
  for (const char* id : {"a", "b", "c", "d", "e", "z", "Éclair", "Zeta"})
    s.entities.push_back(fixture::entity(id, id));
  s.entities.push_back(fixture::entity("S", "secret", "SECRET"));
  s.relations = {
      fixture::relation("r-ab", "a", "b"),          fixture::relation("r-bc", "b", "c"),
      fixture::relation("r-cd", "c", "d"),          fixture::relation("r-ea", "e", "a"),
      fixture::relation("r-bS", "b", "S"),          fixture::relation("r-az", "a", "z", "SECRET"),
      fixture::relation("r-bghost", "b", "ghost"),  fixture::relation("r-ca", "c", "a", "PUBLIC"),
      fixture::relation("r-éclair", "Éclair", "e"), fixture::relation("r-zeta", "Zeta", "b"),
  };
  return s;
}

TEST(Impact, WalksAtMostTwoStepsBothWaysAndSortsByBytes) {
  const Snapshot s = walkable_memory();
  struct Case {
    const char* name;
    std::string start;
    std::size_t hops;
    Ids expected;
  };
  const Case cases[] = {
      {"zero steps", "a", 0, {}},
      {"one step: both directions, a cycle, no SECRET relation", "a", 1, {"b", "c", "e"}},
      {"two steps", "a", 2, {"S", "Zeta", "b", "c", "d", "e", "ghost", "\xC3\x89" "clair"}},
      {"more than two steps is two", "a", 3, {"S", "Zeta", "b", "c", "d", "e", "ghost", "\xC3\x89" "clair"}},
      {"largest step count", "a", std::numeric_limits<std::size_t>::max(),
       {"S", "Zeta", "b", "c", "d", "e", "ghost", "\xC3\x89" "clair"}},
      {"from an id that names no entity", "ghost", 1, {"b"}},
      {"an id no relation mentions", "nowhere", 2, {}},
      {"only a SECRET relation", "z", 2, {}},
      {"from a SECRET entity", "S", 1, {"b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(graph::impact(s, c.start, c.hops), c.expected) << c.name;
}

// ------------------------------------------------------------ reference

// Both queries exactly as worded: a pass over all relations for every entity
// that is not a match, and for every entity the walk expands.
Ids reference_search(const Snapshot& s, std::string_view query) {
  const std::string q = base::text::lower(base::text::trim(query));
  auto hit = [&](std::string_view text) { return base::text::lower(text).find(q) != std::string::npos; };
  std::unordered_set<std::string> matched;
  for (const auto& e : s.entities) {
    if (e.privacy == "SECRET") continue;
    bool m = hit(e.name) || hit(e.category);
    for (const auto& t : e.tags) m = m || hit(t);
    for (const auto& f : e.fields)
      m = m || (f.privacy != "SECRET" && f.searchable && hit(f.key + " " + base::json::compact(f.value)));
    if (m) matched.insert(e.id);
  }
  Ids out;
  for (const auto& e : s.entities) {
    bool keep = matched.contains(e.id);
    if (!keep && !matched.empty()) {
      for (const auto& r : s.relations) {
        if (r.privacy == "SECRET") continue;
        if ((r.source_id == e.id && matched.contains(r.target_id)) ||
            (r.target_id == e.id && matched.contains(r.source_id)))
          keep = true;
      }
    }
    if (keep) out.push_back(e.id);
  }
  return out;
}

Ids reference_impact(const Snapshot& s, const std::string& start, std::size_t hops) {
  const std::size_t limit = std::min<std::size_t>(hops, 2);
  std::unordered_set<std::string> visited{start};
  std::deque<std::pair<std::string, std::size_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [id, depth] = queue.front();
    queue.pop_front();
    if (depth >= limit) continue;
    for (const auto& r : s.relations) {
      if (r.privacy == "SECRET") continue;
      std::string other;
      if (r.source_id == id) other = r.target_id;
      else if (r.target_id == id) other = r.source_id;
      else continue;
      if (visited.insert(other).second) queue.emplace_back(other, depth + 1);
    }
  }
  visited.erase(start);
  Ids out(visited.begin(), visited.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Small random graphs over few ids and a small alphabet of letters in both
// cases (ASCII, accented, Greek with its final sigma, the dotted capital I),
// so that matches, neighbours, cycles, repeated ids and dangling ends are
// all common.
Snapshot random_graph(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  const char* letters[] = {"a", "A", "b", "Z", "z", "é", "É", "Σ", "σ", "ς", "İ", " ", "\""};
  auto word = [&] {
    std::string w;
    for (std::size_t i = 0, n = pick(5); i < n; ++i) w += letters[pick(std::size(letters))];
    return w;
  };
  const char* privacy[] = {"PRIVATE", "PUBLIC", "SECRET"};
  Snapshot s;
  const std::size_t ids = 2 + pick(10);
  auto id = [&] { return "n" + std::to_string(pick(ids + 2)); };  // some name no entity
  for (std::size_t i = 0, n = pick(ids); i < n; ++i) {
    auto e = fixture::entity(chance(0.1) ? id() : "n" + std::to_string(i), word(), privacy[pick(3)]);
    e.category = word();
    for (std::size_t t = 0, m = pick(3); t < m; ++t) e.tags.push_back(word());
    for (std::size_t f = 0, m = pick(3); f < m; ++f) {
      base::json::Value v = chance(0.5) ? base::json::Value(word()) : base::json::Value(base::json::number(pick(50)));
      fixture::field(e, e.id + "f" + std::to_string(f), word(), "json", v, privacy[pick(3)], chance(0.7));
    }
    s.entities.push_back(e);
  }
  for (std::size_t i = 0, n = pick(3 * ids); i < n; ++i)
    s.relations.push_back(fixture::relation("r" + std::to_string(i), id(), id(), chance(0.2) ? "SECRET" : "PRIVATE"));
  return s;
}

TEST(GraphQueries, AgreeWithTheWordedScansOnRandomGraphs) {
  std::mt19937 rng(7);
  std::size_t non_empty_search = 0, non_empty_impact = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const Snapshot s = random_graph(rng);
    // Queries: a piece of some entity's text, or a random one.
    std::string query;
    if (!s.entities.empty() && trial % 2 == 0) {
      const auto& e = s.entities[trial % s.entities.size()];
      query = e.name.substr(0, e.name.size() / 2);
    } else {
      query = trial % 3 == 0 ? "Σ" : trial % 3 == 1 ? "  É " : "4";
    }
    const Ids fast = graph::search(s, query);
    ASSERT_EQ(fast, reference_search(s, query)) << "trial " << trial << " query '" << query << "'\n"
                                                 << base::json::to_compact(s);
    non_empty_search += !fast.empty();
    const std::string start = "n" + std::to_string(trial % 6);
    for (std::size_t hops : {0, 1, 2, 5}) {
      const Ids walked = graph::impact(s, start, hops);
      ASSERT_EQ(walked, reference_impact(s, start, hops)) << "trial " << trial << " hops " << hops << "\n"
                                                          << base::json::to_compact(s);
      non_empty_impact += !walked.empty();
    }
  }
  EXPECT_GT(non_empty_search, 500u);
  EXPECT_GT(non_empty_impact, 1000u);
}

}  // namespace
