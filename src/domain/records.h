// The memory's leaf records: entities with their fields and sources of truth,
// relations and events.
//
// Records are plain values that own all their parts and refer to each other
// only by id text; a copy is deep. Their JSON forms (object or array form,
// compact, pretty, into a value) come from the key tables below through
// base/json_record.h: `base::json::from_text<Entity>(text)`,
// `base::json::to_compact(entity)` and so on. The record readers check shape
// only; statuses, privacy levels, types and dates are plain text here and are
// refused, if at all, by the snapshot validation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "domain/ids.h"

namespace domain {

// Where a field's real value lives: "NIVAR" (the field itself) or "EXTERNAL"
// (`provider` and `reference` say where, for example a password manager).
struct SourceOfTruth {
  std::string kind;
  std::optional<std::string> provider;
  std::optional<std::string> reference;
};

// One keyed value of an entity; `value` is free JSON of any kind.
struct Field {
  std::string id;
  std::string entity_id;
  std::string key;
  std::string value_type;
  base::json::Value value;
  std::string privacy;
  bool searchable = false;
  std::optional<SourceOfTruth> source_of_truth;
};

// One thing the user looks after.
struct Entity {
  std::string id;
  std::string name;
  std::optional<std::string> template_id;
  std::string category;
  std::string status;
  std::string privacy;
  std::vector<std::string> tags;
  std::vector<Field> fields;
  std::string created_at;
  std::string updated_at;
};

// A typed, directed link from `source_id` to `target_id`.
struct Relation {
  std::string id;
  std::string source_id;
  std::string type;
  std::string target_id;
  std::optional<std::string> note;
  std::string privacy;
  std::string created_at;
};

// A dated item of one entity.
struct Event {
  std::string id;
  std::string entity_id;
  std::string type;
  std::optional<std::string> due_at;
  std::optional<std::string> due_precision;
  std::optional<std::string> recurrence;
  std::optional<std::string> policy;
  std::string status;
  std::optional<std::string> note;
};

}  // namespace domain

namespace base::json {

template <>
struct Schema<domain::SourceOfTruth> {
  using R = domain::SourceOfTruth;
  static constexpr std::string_view name = "SourceOfTruth";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind, Presence::required),
      field("provider", &R::provider, Presence::optional),
      field("reference", &R::reference, Presence::optional),
  };
};

template <>
struct Schema<domain::Field> {
  using R = domain::Field;
  static constexpr std::string_view name = "Field";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("entityId", &R::entity_id, Presence::required),
      field("key", &R::key, Presence::required),
      field("valueType", &R::value_type, Presence::required),
      field("value", &R::value, Presence::required),
      field("privacy", &R::privacy, Presence::defaulted, Emit::always, &domain::private_),
      field("searchable", &R::searchable, Presence::defaulted),
      field("sourceOfTruth", &R::source_of_truth, Presence::optional_none, Emit::omit_none),
  };
};

template <>
struct Schema<domain::Entity> {
  using R = domain::Entity;
  static constexpr std::string_view name = "Entity";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("name", &R::name, Presence::required),
      field("templateId", &R::template_id, Presence::optional),
      field("category", &R::category, Presence::defaulted),
      field("status", &R::status, Presence::defaulted, Emit::always, &domain::active),
      field("privacy", &R::privacy, Presence::defaulted, Emit::always, &domain::private_),
      field("tags", &R::tags, Presence::defaulted),
      field("fields", &R::fields, Presence::defaulted),
      field("createdAt", &R::created_at, Presence::defaulted, Emit::always, &domain::now),
      field("updatedAt", &R::updated_at, Presence::defaulted, Emit::always, &domain::now),
  };
};

template <>
struct Schema<domain::Relation> {
  using R = domain::Relation;
  static constexpr std::string_view name = "Relation";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("sourceId", &R::source_id, Presence::required),
      field("type", &R::type, Presence::required),
      field("targetId", &R::target_id, Presence::required),
      field("note", &R::note, Presence::optional),
      field("privacy", &R::privacy, Presence::defaulted, Emit::always, &domain::private_),
      field("createdAt", &R::created_at, Presence::defaulted, Emit::always, &domain::now),
  };
};

template <>
struct Schema<domain::Event> {
  using R = domain::Event;
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("entityId", &R::entity_id, Presence::required),
      field("type", &R::type, Presence::required),
      field("dueAt", &R::due_at, Presence::optional),
      field("duePrecision", &R::due_precision, Presence::optional_none, Emit::omit_none),
      field("recurrence", &R::recurrence, Presence::optional),
      field("policy", &R::policy, Presence::optional),
      field("status", &R::status, Presence::required),
      field("note", &R::note, Presence::optional),
  };
};

}  // namespace base::json
