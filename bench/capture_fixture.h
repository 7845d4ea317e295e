// A memory of about the size a person keeps (2,000 entities by default, or
// the size a `Shape` asks for), a pending capture in it, and a proposal for that capture that exercises every
// kind of change: creates with attributes and notes, updates, new relations
// and events, and removals of entities (with their cascade), relations and
// events. Everything is deterministic: the same arguments give the same
// records, and the proposal passes `capture::apply_proposal` as it is (it
// carries the versions that staging would stamp into it).
//
// The benchmarks of applying, staging, confirming and undoing share it, so
// their figures speak of the same memory.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "capture/records/ledger.h"
#include "capture/records/proposal.h"
#include "capture/records/proposal_limits.h"
#include "domain/snapshot.h"

namespace bench_fixture {

inline constexpr const char* kStamp = "2026-01-02T03:04:05.123+00:00";

struct CaptureMemory {
  // The memory, with `capture` as its last capture, still pending, and a
  // history of confirmed captures and proposal records before it.
  domain::Snapshot snapshot;
  capture::Capture capture;
  capture::Proposal proposal;
};

namespace detail {

inline std::string padded(std::size_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*zu", width, n);
  return buf;
}

inline std::string entity_id(std::size_t i) { return "00000000-0000-4000-8000-" + padded(i, 12); }

// One lower-case label and one Chinese word per entity type, in the order of
// `capture::entity_types`; the names they make are unique per index.
inline constexpr const char* labels[12][2] = {
    {"mail", "邮箱"},    {"domain", "域名"},   {"host", "服务器"},  {"misc", "杂项"},
    {"acct", "账号"},    {"svc", "服务"},      {"proj", "项目"},    {"repo", "仓库"},
    {"sim", "手机卡"},   {"bank", "银行账户"}, {"card", "信用卡"},  {"sub", "订阅"},
};

inline domain::Field make_field(const domain::Entity& e, std::size_t n, std::string key, std::string type,
                                base::json::Value value) {
  domain::Field f;
  f.id = e.id + "-f" + std::to_string(n);
  f.entity_id = e.id;
  f.key = std::move(key);
  f.value_type = std::move(type);
  f.value = std::move(value);
  f.privacy = "PRIVATE";
  f.searchable = true;
  return f;
}

// `fields` above the six or seven of the default mix are plain text fields.
inline domain::Entity make_entity(std::size_t i, std::size_t fields) {
  domain::Entity e;
  e.id = entity_id(i);
  const std::size_t kind = i % 12;
  e.name = std::string(labels[kind][0]) + "-" + padded(i, 4) + " " + labels[kind][1];
  e.category = std::string(capture::entity_types[kind]);
  if (kind == 4 && i % 5 == 0) e.category = "Website Account";  // a legacy category
  e.template_id = "generic";
  e.status = i % 17 == 3 ? "INACTIVE" : "ACTIVE";
  e.privacy = i % 97 == 13 ? "SECRET" : i % 5 == 0 ? "PUBLIC" : "PRIVATE";
  e.tags = {"tag-" + std::to_string(i % 9)};
  e.created_at = kStamp;
  e.updated_at = kStamp;
  e.fields.push_back(make_field(e, 0, "url", "url", "https://example.com/" + std::to_string(i)));
  e.fields.push_back(make_field(e, 1, "owner", "text", "张三 " + std::to_string(i % 13)));
  e.fields.push_back(make_field(e, 2, "seats", "number", static_cast<std::uint64_t>(i % 50)));
  e.fields.push_back(make_field(e, 3, "autoRenew", "boolean", i % 2 == 0));
  e.fields.push_back(make_field(e, 4, "labels", "json", base::json::Value::array({"a", "b", "c"})));
  e.fields.push_back(make_field(e, 5, "notes", "text", "第 " + std::to_string(i) + " 条备注"));
  e.fields[1].source_of_truth = domain::SourceOfTruth{"EXTERNAL", "Vaultwarden", "item-" + std::to_string(i)};
  if (i % 41 == 7) {
    e.fields.push_back(make_field(e, 6, "recovery", "text", "见 Vaultwarden"));
    e.fields.back().privacy = "SECRET";
  }
  for (std::size_t n = e.fields.size(); n < fields; ++n)
    e.fields.push_back(make_field(e, n, "extra" + std::to_string(n), "text", "附加 " + std::to_string(i + n)));
  return e;
}

inline domain::Relation make_relation(std::string id, std::size_t from, const char* type, std::size_t to) {
  domain::Relation r;
  r.id = std::move(id);
  r.source_id = entity_id(from);
  r.type = type;
  r.target_id = entity_id(to);
  r.privacy = from % 89 == 11 ? "SECRET" : "PRIVATE";
  r.created_at = kStamp;
  return r;
}

// An entity a proposal may remove: accessible, without SECRET fields, and
// linked only through relations that are not SECRET to accessible entities.
inline bool removable(const domain::Snapshot& s, std::size_t i) {
  const domain::Entity& e = s.entities[i];
  if (e.privacy == "SECRET") return false;
  for (const auto& f : e.fields)
    if (f.privacy == "SECRET") return false;
  auto accessible = [&](const std::string& id) {
    for (const auto& other : s.entities)
      if (other.id == id) return other.privacy != "SECRET";
    return false;
  };
  for (const auto& r : s.relations) {
    if (r.source_id != e.id && r.target_id != e.id) continue;
    if (r.privacy == "SECRET" || !accessible(r.source_id) || !accessible(r.target_id)) return false;
  }
  return true;
}

// The first index from `start` on that satisfies `ok`.
template <class Ok>
std::size_t first_from(std::size_t start, std::size_t count, Ok ok) {
  for (std::size_t i = start; i < count; ++i)
    if (ok(i)) return i;
  return start;
}

inline capture::ProposedRemoval removal(std::string id, std::string evidence, bool versioned) {
  capture::ProposedRemoval r;
  r.id = std::move(id);
  if (versioned) r.expected_updated_at = kStamp;
  r.evidence = std::move(evidence);
  return r;
}


inline domain::Event make_renewal(std::size_t i) {
  domain::Event renewal;
  renewal.id = "v-" + padded(i, 6) + "-r";
  renewal.entity_id = entity_id(i);
  renewal.type = "RENEWAL";
  renewal.due_at = "2027-" + padded(i % 12 + 1, 2) + "-" + padded(i % 28 + 1, 2);
  renewal.due_precision = "day";
  renewal.policy = i % 2 == 0 ? "MANUAL" : "AUTO_RENEW";
  renewal.status = "UPCOMING";
  return renewal;
}

}  // namespace detail

// How large the memory and the proposal are. The defaults give the default
// mix: six or seven fields per entity, about 1.5 relations and 1.3 events per
// entity, and a proposal of 29 items.
struct Shape {
  std::size_t entities = 2000;  // at least 100
  std::size_t history = 50;
  // When not zero: exactly this many fields per entity (at least 7), and
  // exactly this many relations and events (each at least `entities` and
  // under 7 × `entities`), spread evenly over the entities.
  std::size_t fields = 0;
  std::size_t relations = 0;
  std::size_t events = 0;
  // Creates, updates and new events each (1 to 7), every create linked to an
  // updated entity and, with `ring`, also to the next create.
  std::size_t per_kind = 5;
  bool ring = true;
};

// The memory `shape` describes, `history` confirmed captures with their
// proposal records, and the pending capture with its proposal: `per_kind`
// creates, updates and events, their links, and removals of two entities,
// one relation and one event.
inline CaptureMemory capture_memory(const Shape& shape) {
  using namespace detail;
  const std::size_t entities = shape.entities;
  const std::size_t history = shape.history;
  CaptureMemory m;
  domain::Snapshot& s = m.snapshot;
  s.revision = 1000;
  s.entities.reserve(entities);
  for (std::size_t i = 0; i < entities; ++i) s.entities.push_back(make_entity(i, shape.fields));
  if (shape.relations == 0) {
    for (std::size_t i = 0; i < entities; ++i) {
      s.relations.push_back(make_relation("r-" + padded(i, 6) + "-u", i, "USES", (i + 1) % entities));
      if (i % 2 == 0) s.relations.push_back(make_relation("r-" + padded(i, 6) + "-m", i, "MANAGES", (i + 7) % entities));
    }
  } else {
    // Round n links every entity i to i + 1 + 7n, so no two links repeat.
    static constexpr const char* more[] = {"MANAGES", "DEPENDS_ON", "HOSTS", "RELATED_TO", "STORED_IN", "PAID_BY"};
    s.relations.reserve(shape.relations);
    for (std::size_t j = 0; j < shape.relations; ++j) {
      const std::size_t i = j % entities, round = j / entities;
      if (round == 0)
        s.relations.push_back(make_relation("r-" + padded(i, 6) + "-u", i, "USES", (i + 1) % entities));
      else
        s.relations.push_back(make_relation("r-" + padded(i, 6) + "-" + std::to_string(round), i, more[(round - 1) % 6],
                                            (i + 1 + 7 * round) % entities));
    }
  }
  if (shape.events == 0) {
    for (std::size_t i = 0; i < entities; ++i) {
      s.events.push_back(make_renewal(i));
      if (i % 3 == 0) {
        domain::Event review;
        review.id = "v-" + padded(i, 6) + "-v";
        review.entity_id = entity_id(i);
        review.type = "REVIEW";
        review.status = "UNKNOWN";
        review.note = "每年检查一次";
        s.events.push_back(std::move(review));
      }
    }
  } else {
    static constexpr const char* more[] = {"REVIEW", "EXPIRY", "REMINDER", "PAYMENT_DUE"};
    s.events.reserve(shape.events);
    for (std::size_t j = 0; j < shape.events; ++j) {
      const std::size_t i = j % entities, round = j / entities;
      if (round == 0) {
        s.events.push_back(make_renewal(i));
        continue;
      }
      domain::Event e;
      e.id = "v-" + padded(i, 6) + "-" + std::to_string(round);
      e.entity_id = entity_id(i);
      e.type = more[(round - 1) % 4];
      e.due_at = std::to_string(2027 + round) + "-" + padded(i % 12 + 1, 2) + "-" + padded(i % 28 + 1, 2);
      e.due_precision = "day";
      e.status = "UPCOMING";
      e.note = "第 " + std::to_string(round) + " 轮";
      s.events.push_back(std::move(e));
    }
  }
  for (std::size_t h = 0; h < history; ++h) {
    const std::string id = "c-" + padded(h, 6);
    s.captures.push_back(capture::Capture{id, "记录第 " + std::to_string(h) + " 条", "text", kStamp, "CONFIRMED"});
    capture::ProposalRecord record;
    record.id = "p-" + padded(h, 6);
    record.capture_id = id;
    record.status = "CONFIRMED";
    record.provider = "qwen3.5:4b-q4_K_M";
    record.created_at = kStamp;
    record.entity_ids = {entity_id(h % entities)};
    record.base_revision = 900 + h;
    s.proposals.push_back(std::move(record));
  }

  // The targets: entities of several kinds, spread over the memory.
  auto name = [&](std::size_t i) { return s.entities[i].name; };
  const std::size_t gone_a = first_from(entities / 4, entities, [&](std::size_t i) { return removable(s, i); });
  const std::size_t gone_b = first_from(entities / 2, entities, [&](std::size_t i) { return removable(s, i); });
  // A removed entity cannot be updated or linked as well.
  auto ok_update = [&](std::size_t i) { return s.entities[i].privacy != "SECRET" && i != gone_a && i != gone_b; };
  std::vector<std::size_t> updated;
  for (std::size_t i = 10; updated.size() < shape.per_kind; i += entities / 7)
    updated.push_back(first_from(i, entities, ok_update));
  // A relation and an event between accessible entities, away from the rest.
  const std::size_t link_at = first_from(entities * 3 / 4, entities, [&](std::size_t i) {
    return i % 89 != 11 && ok_update(i) && ok_update((i + 1) % entities);
  });
  const std::size_t event_at = first_from(entities * 7 / 8, entities, ok_update);

  std::string raw = "今天整理了一下记忆。";
  capture::Proposal& p = m.proposal;
  const int per_kind = static_cast<int>(shape.per_kind);
  for (int k = 1; k <= per_kind; ++k) {
    const std::string label = "Nova-" + std::to_string(k);
    raw += "新建 " + label + " 项目，预算 " + std::to_string(k * 100) + "；";
    capture::ProposedEntity c;
    c.ref = "nova-" + std::to_string(k);
    c.name = label + " 项目";
    c.type = "Project";
    c.status = "PLANNED";
    c.attributes = {{"budget", k * 100}, {"owner", "李四"}, {"labels", base::json::Value::array({"新", "试点"})}};
    c.notes = "预算 " + std::to_string(k * 100);
    c.evidence = "新建 " + label + " 项目";
    p.entities_to_create.push_back(std::move(c));
  }
  for (std::size_t i : updated) {
    raw += name(i) + " 现在有 12 个席位；";
    capture::ProposedEntity u;
    u.id = s.entities[i].id;
    u.expected_updated_at = kStamp;
    u.name = name(i);
    u.type = std::string(capture::type_of_category(s.entities[i].category));
    u.status = "ACTIVE";
    u.attributes = {{"seats", 12}};
    u.notes = "席位调整为 12";
    u.evidence = name(i) + " 现在有 12 个席位";
    p.entities_to_update.push_back(std::move(u));
  }
  raw += "这些项目都关联到相关账号；";
  for (int k = 1; k <= per_kind; ++k) {
    p.relations_to_create.push_back({"nova-" + std::to_string(k), s.entities[updated[static_cast<std::size_t>(k - 1)]].id,
                                     "DEPENDS_ON", "", "关联到相关账号"});
    if (shape.ring && per_kind > 1)
      p.relations_to_create.push_back({"nova-" + std::to_string(k), "nova-" + std::to_string(k % per_kind + 1),
                                       "RELATED_TO", "同批", "关联到相关账号"});
  }
  raw += "每个项目 2027-09 复查续费；";
  for (int k = 1; k <= per_kind; ++k)
    p.events_to_create.push_back({"nova-" + std::to_string(k), "REVIEW", "2027-09", "month", "REVIEW", "", "2027-09 复查续费"});
  raw += "删除" + name(gone_a) + "。删除" + name(gone_b) + "。";
  p.entities_to_delete.push_back(removal(s.entities[gone_a].id, "删除" + name(gone_a), true));
  p.entities_to_delete.push_back(removal(s.entities[gone_b].id, "删除" + name(gone_b), true));
  const std::string unlink = "解绑" + name(link_at) + "和" + name((link_at + 1) % entities);
  raw += unlink + "。";
  p.relations_to_delete.push_back(removal("r-" + padded(link_at, 6) + "-u", unlink, false));
  const std::string cancel = "取消" + name(event_at) + "的续费提醒";
  raw += cancel + "。";
  p.events_to_delete.push_back(removal("v-" + padded(event_at, 6) + "-r", cancel, false));
  p.uncertainty = {"Nova 项目的负责人是否都是李四？"};

  m.capture = capture::Capture{"c-pending", raw, "text", kStamp, "PENDING"};
  s.captures.push_back(m.capture);
  return m;
}

// The default mix with `entities` entities and `history` past captures.
inline CaptureMemory capture_memory(std::size_t entities = 2000, std::size_t history = 50) {
  Shape shape;
  shape.entities = entities;
  shape.history = history;
  return capture_memory(shape);
}

}  // namespace bench_fixture
