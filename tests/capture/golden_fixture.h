// The memory and the proposal of the capture workflow's main scenario: one
// capture whose proposal creates an entity E (Beta, linked to F), updates
// an entity F (Acme) and deletes an entity G (the old server) together with
// its relation and its event. A mail address stays untouched throughout.
//
// Shared by the pure tests of tests/capture and the tests through a real
// vault in tests/workflow, so both speak of the same change.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/memory_fixture.h"
#include "capture/records/proposal.h"
#include "domain/snapshot.h"

namespace golden {

inline const std::string kText = "新建 Beta 服务，它依赖 Acme；Acme 现在是年付；删除旧服务器";
// What the fixed clock reads, and how domain::now writes it.
inline const std::string kNow = "2026-05-04T03:02:01+00:00";

inline base::WallTime fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / May / 4} + hours{3} + minutes{2} + seconds{1};
}

// F = "e-acme", G = "e-old"; G hosts F ("r-old") and has a review ("v-old").
inline domain::Snapshot memory(std::uint64_t revision = 0) {
  domain::Snapshot s;
  s.revision = revision;
  domain::Entity acme = capture_test::entity("e-acme", "Acme", "Service");
  acme.fields.push_back(capture_test::field(acme, "f-acme-plan", "plan", "pro"));
  s.entities = {acme, capture_test::entity("e-mail", "main@example.com", "Email"),
                capture_test::entity("e-old", "旧服务器", "Server")};
  s.relations = {capture_test::relation("r-acme-mail", "e-acme", "REGISTERED_WITH", "e-mail"),
                 capture_test::relation("r-old", "e-old", "HOSTS", "e-acme")};
  s.events = {capture_test::event("v-acme", "e-acme", "RENEWAL", "2027-01-01", "MANUAL"),
              capture_test::event("v-old", "e-old", "REVIEW", std::nullopt, std::nullopt)};
  return s;
}

// The proposal as a model sends it: no versions yet.
inline capture::Proposal proposal() {
  capture::Proposal p;
  p.entities_to_create = {capture_test::create("beta", "Beta", "Service", "新建 Beta 服务")};
  capture::ProposedEntity acme;
  acme.id = "e-acme";
  acme.name = "Acme";
  acme.type = "Service";
  acme.status = "ACTIVE";
  acme.attributes = {{"billing", "年付"}};
  acme.evidence = "Acme 现在是年付";
  p.entities_to_update = {acme};
  p.relations_to_create = {capture::ProposedRelation{"beta", "e-acme", "DEPENDS_ON", "", "它依赖 Acme"}};
  p.entities_to_delete = {capture::ProposedRemoval{"e-old", std::nullopt, "删除旧服务器"}};
  return p;
}

template <class R>
std::vector<std::string> ids(const std::vector<R>& records) {
  std::vector<std::string> out;
  for (const R& r : records) out.push_back(r.id);
  return out;
}

template <class R>
std::vector<std::string> sorted_ids(const std::vector<R>& records) {
  std::vector<std::string> out = ids(records);
  std::sort(out.begin(), out.end());
  return out;
}

// The memory part (entities, relations, events) as JSON with every list
// sorted by id, so that contents compare whatever order the lists stand in.
inline std::string memory_of(domain::Snapshot s) {
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(s.entities.begin(), s.entities.end(), by_id);
  std::sort(s.relations.begin(), s.relations.end(), by_id);
  std::sort(s.events.begin(), s.events.end(), by_id);
  s.captures.clear();
  s.proposals.clear();
  s.revision = 0;
  return base::json::to_compact(s);
}

inline const capture::ProposalRecord* record(const domain::Snapshot& s, std::string_view id) {
  auto it = std::ranges::find_if(s.proposals, [&](const capture::ProposalRecord& r) { return r.id == id; });
  return it == s.proposals.end() ? nullptr : &*it;
}

inline const capture::Capture* capture_by_id(const domain::Snapshot& s, std::string_view id) {
  auto it = std::ranges::find_if(s.captures, [&](const capture::Capture& c) { return c.id == id; });
  return it == s.captures.end() ? nullptr : &*it;
}

// The golden memory at revision 7 with three entities that each carry a
// field of 90,000 bytes, and the pending proposal "p1" of capture "c1" that
// updates all three. An update keeps its entity twice in the undo data
// (before and after), so two of these updates fit within its 524288 bytes
// and three do not.
inline domain::Snapshot oversized_undo() {
  domain::Snapshot s = memory(7);
  std::string raw;
  capture::Proposal p;
  for (int i = 1; i <= 3; ++i) {
    const std::string name = capture_test::numbered("Big-", i);
    domain::Entity big = capture_test::entity(capture_test::numbered("e-big-", i), name);
    big.fields.push_back(capture_test::field(big, capture_test::numbered("f-big-", i), "log", std::string(90000, 'x')));
    s.entities.push_back(big);
    raw += name + " 续用；";
    p.entities_to_update.push_back(capture_test::update(big, "Server", name + " 续用"));
  }
  s.captures = {capture::Capture{"c1", raw, "text", capture_test::kStamp, "PENDING"}};
  s.proposals = {capture::ProposalRecord{"p1", "c1", "PENDING", p, "qwen", capture_test::kStamp, {}, 7, {}}};
  return s;
}

}  // namespace golden
