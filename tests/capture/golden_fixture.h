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

}  // namespace golden
