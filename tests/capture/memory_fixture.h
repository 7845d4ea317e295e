// Small builders for memories that the capture workflow's tests apply
// proposals to. Every record they make passes the snapshot validation unless
// a test changes it on purpose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/apply.h"
#include "capture/records/proposal.h"
#include "domain/snapshot.h"

namespace capture_test {

inline constexpr const char* kStamp = "2026-01-01T00:00:00+00:00";

inline domain::Entity entity(std::string id, std::string name, std::string category = "Server",
                             std::string privacy = "PRIVATE") {
  domain::Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.category = std::move(category);
  e.status = "ACTIVE";
  e.privacy = std::move(privacy);
  e.created_at = kStamp;
  e.updated_at = kStamp;
  return e;
}

inline domain::Field field(const domain::Entity& owner, std::string id, std::string key, base::json::Value value,
                           std::string privacy = "PRIVATE") {
  domain::Field f;
  f.id = std::move(id);
  f.entity_id = owner.id;
  f.key = std::move(key);
  f.value_type = value.is_string() ? "text" : value.is_boolean() ? "boolean" : value.is_number() ? "number" : "json";
  f.value = std::move(value);
  f.privacy = std::move(privacy);
  f.searchable = true;
  return f;
}

inline domain::Relation relation(std::string id, std::string source, std::string type, std::string target,
                                 std::string privacy = "PRIVATE") {
  domain::Relation r;
  r.id = std::move(id);
  r.source_id = std::move(source);
  r.type = std::move(type);
  r.target_id = std::move(target);
  r.privacy = std::move(privacy);
  r.created_at = kStamp;
  return r;
}

inline domain::Event event(std::string id, std::string entity_id, std::string type, std::optional<std::string> due_at,
                           std::optional<std::string> policy) {
  domain::Event e;
  e.id = std::move(id);
  e.entity_id = std::move(entity_id);
  e.type = std::move(type);
  e.status = due_at ? "UPCOMING" : "UNKNOWN";
  e.due_at = std::move(due_at);
  e.policy = std::move(policy);
  return e;
}

inline capture::Capture capture_of(std::string raw_text) {
  return capture::Capture{"c1", std::move(raw_text), "text", kStamp, "PENDING"};
}

inline capture::ProposedRemoval removal(std::string id, std::string evidence,
                                        std::optional<std::string> version = kStamp) {
  return capture::ProposedRemoval{std::move(id), std::move(version), std::move(evidence)};
}

inline capture::ProposedEntity create(std::string ref, std::string name, std::string type, std::string evidence) {
  capture::ProposedEntity p;
  p.ref = std::move(ref);
  p.name = std::move(name);
  p.type = std::move(type);
  p.status = "ACTIVE";
  p.evidence = std::move(evidence);
  return p;
}

inline capture::ProposedEntity update(const domain::Entity& target, std::string type, std::string evidence) {
  capture::ProposedEntity p;
  p.id = target.id;
  p.expected_updated_at = target.updated_at;
  p.name = target.name;
  p.type = std::move(type);
  p.status = target.status;
  p.evidence = std::move(evidence);
  return p;
}

// `prefix` followed by the decimal `n` (spelled out: g++ 12 warns wrongly
// about "text" + std::string at -O2).
inline std::string numbered(std::string_view prefix, int n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// Ids "new-1", "new-2", … in the order they are asked for.
struct Ids {
  int next = 0;
  capture::NewId source() {
    return [this] { return numbered("new-", ++next); };
  }
};

}  // namespace capture_test
