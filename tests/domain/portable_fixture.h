// Small builders of valid memory records for the import, export and graph
// tests: each gives a record that passes the snapshot validation as it is,
// so a test changes only what it is about.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "domain/snapshot.h"

namespace fixture {

inline constexpr const char* t0 = "2024-01-01T00:00:00+00:00";

inline domain::Entity entity(std::string id, std::string name, std::string privacy = "PRIVATE") {
  domain::Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "ACTIVE";
  e.privacy = std::move(privacy);
  e.created_at = t0;
  e.updated_at = t0;
  return e;
}

// Adds a field to `owner` and returns it for further changes.
inline domain::Field& field(domain::Entity& owner, std::string id, std::string key, std::string value_type,
                            base::json::Value value, std::string privacy = "PRIVATE", bool searchable = true) {
  domain::Field f;
  f.id = std::move(id);
  f.entity_id = owner.id;
  f.key = std::move(key);
  f.value_type = std::move(value_type);
  f.value = std::move(value);
  f.privacy = std::move(privacy);
  f.searchable = searchable;
  owner.fields.push_back(std::move(f));
  return owner.fields.back();
}

inline domain::Relation relation(std::string id, std::string source, std::string target,
                                 std::string privacy = "PRIVATE", std::optional<std::string> note = std::nullopt,
                                 std::string type = "USES") {
  domain::Relation r;
  r.id = std::move(id);
  r.source_id = std::move(source);
  r.type = std::move(type);
  r.target_id = std::move(target);
  r.note = std::move(note);
  r.privacy = std::move(privacy);
  r.created_at = t0;
  return r;
}

inline domain::Event event(std::string id, std::string entity_id, std::string status = "DONE") {
  domain::Event e;
  e.id = std::move(id);
  e.entity_id = std::move(entity_id);
  e.type = "RENEWAL";
  e.status = std::move(status);
  if (e.status == "UPCOMING") e.due_at = "2030-01-01";
  return e;
}

// "" for success, else the message.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? "" : r.error();
}

}  // namespace fixture
