// The 10,000-entity memory the vault benchmarks share: 30,000 fields, 5,000
// relations and 5,000 events, deterministic ids and times.
#pragma once

#include <cstdio>
#include <string>

#include "domain/snapshot.h"

namespace vault_bench {

// The codec benchmark compares the decoded entity count with this constant, so the memory it
// encodes must be built from the same number.
inline constexpr std::size_t entity_count = 10000;
inline constexpr const char* stamp = "2026-01-02T03:04:05.123+00:00";

// The fixed prefix is 24 characters, so a two-character kind and ten digits give a UUID-length 36:
// kind "e1" with i = 7 ends in "e10000000007". Zero padding makes text order follow index order
// within a kind.
inline std::string id_of(const char* kind, std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%s%010zu", kind, i);
  return buf;
}

inline domain::Field field(const domain::Entity& e, int n, std::string key, std::string type, base::json::Value value) {
  domain::Field f;
  // Derived from the entity's id, so that id must be set before this is called, and n must differ
  // between the fields of one entity.
  f.id = e.id + "-f" + std::to_string(n);
  f.entity_id = e.id;
  f.key = std::move(key);
  f.value_type = std::move(type);
  f.value = std::move(value);
  f.privacy = "PRIVATE";
  f.searchable = true;
  return f;
}

// `entities` entities with three fields each, a relation for every second
// one and an event for every second one.
inline domain::Snapshot memory_of(std::size_t entities) {
  domain::Snapshot s;
  for (std::size_t i = 0; i < entities; ++i) {
    domain::Entity e;
    e.id = id_of("e1", i);
    e.name = "service-" + std::to_string(i) + " 服务";
    e.template_id = "generic";
    e.category = "Service";
    e.status = "ACTIVE";
    e.privacy = i % 5 == 0 ? "PUBLIC" : "PRIVATE";
    e.tags = {"tag-" + std::to_string(i % 9)};
    e.created_at = e.updated_at = stamp;
    e.fields.push_back(field(e, 0, "url", "url", "https://example.com/" + std::to_string(i)));
    e.fields.push_back(field(e, 1, "owner", "text", "张三 " + std::to_string(i % 13)));
    e.fields.push_back(field(e, 2, "seats", "number", static_cast<std::uint64_t>(i % 50)));
    s.entities.push_back(std::move(e));
  }
  // Pairs each even entity with its odd neighbour. Testing i + 1 rather than entities - 1 avoids
  // unsigned wrap-around at zero and leaves out an unpaired last entity: five entities give two
  // relations, 0 to 1 and 2 to 3.
  for (std::size_t i = 0; i + 1 < entities; i += 2) {
    domain::Relation r;
    r.id = id_of("r1", i);
    r.source_id = s.entities[i].id;
    r.type = "MANAGES";
    r.target_id = s.entities[i + 1].id;
    r.privacy = "PRIVATE";
    r.created_at = stamp;
    s.relations.push_back(std::move(r));
  }
  // Needs no neighbour, so an odd count gives one event more than relations: five entities give
  // events on 0, 2 and 4.
  for (std::size_t i = 0; i < entities; i += 2) {
    domain::Event ev;
    ev.id = id_of("v1", i);
    ev.entity_id = s.entities[i].id;
    ev.type = "RENEWAL";
    ev.status = "UPCOMING";
    ev.due_at = "2026-05-01";
    ev.due_precision = "day";
    ev.recurrence = "yearly";
    ev.policy = "REVIEW";
    s.events.push_back(std::move(ev));
  }
  return s;
}

// Builds a new snapshot on each call, so a caller may change its own, as the codec benchmark does
// with the revision.
inline domain::Snapshot ten_thousand_entities() { return memory_of(entity_count); }

}  // namespace vault_bench
