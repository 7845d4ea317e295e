// The proposal contract: the change set that a model proposes for one
// capture, as the page sends it and as a stored proposal record keeps it.
//
// `Proposal` holds eight lists: entities to create and to update
// (`ProposedEntity`), relations to create (`ProposedRelation`), events to
// create (`ProposedEvent`), remarks for the reviewer (`uncertainty`), and
// entities, relations and events to remove (`ProposedRemoval`). The records
// are plain values that own all their parts; a copy is deep.
//
// Their JSON forms come from the key tables below through base/json_record.h:
// `base::json::from_text<capture::Proposal>(text)` (text or bytes, also the
// buffered text of a stored record), `from_value` (a parsed value, borrowed
// or taken over), `to_compact`, `to_pretty`, `to_value`, `compact_size_of`.
// Every reading form takes the object and the array form with the same rules
// and failure texts; the desktop shows those texts to the user, so the keys
// and record names below must stay exactly as they are. The readers check
// shape only: which values the program accepts is decided when a proposal is
// applied (the limits in capture/proposal_limits.h).
//
// Everything here is pure and may be used from several threads at once on
// different values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace capture {

// Field values to set on an entity, by field key. Held and written in byte
// order of the keys; a key repeated in one JSON object keeps the value read
// last. The values are free JSON.
using Attributes = std::map<std::string, base::json::Value>;

// One entity to create (`ref` set, `id` and `expected_updated_at` absent) or
// to update (`id` set; staging sets `expected_updated_at` to the entity's
// `updatedAt`). Which list it stands in decides which optional parts it must
// carry; the reader does not judge that.
struct ProposedEntity {
  std::optional<std::string> ref;
  std::optional<std::string> id;
  std::optional<std::string> expected_updated_at;
  std::string name;
  std::string type;
  std::string status;
  Attributes attributes;
  std::string notes;
  std::string evidence;
  std::vector<std::string> attributes_to_remove;
};

// One typed, directed link to create; `from` and `to` are entity ids or refs
// of entities created by the same proposal.
struct ProposedRelation {
  std::string from;
  std::string to;
  std::string type;
  std::string note;
  std::string evidence;
};

// One dated event to create; `due_at` is empty when the event has no date.
struct ProposedEvent {
  std::string entity_ref;
  std::string type;
  std::string due_at;
  std::string precision;
  std::string policy;
  std::string note;
  std::string evidence;
};

// One entity, relation or event to remove, by id; `expected_updated_at` is
// the version of a removed entity that the removal expects.
struct ProposedRemoval {
  std::string id;
  std::optional<std::string> expected_updated_at;
  std::string evidence;
};

// The change set for one capture.
struct Proposal {
  std::vector<ProposedEntity> entities_to_create;
  std::vector<ProposedEntity> entities_to_update;
  std::vector<ProposedRelation> relations_to_create;
  std::vector<ProposedEvent> events_to_create;
  std::vector<std::string> uncertainty;
  std::vector<ProposedRemoval> entities_to_delete;
  std::vector<ProposedRemoval> relations_to_delete;
  std::vector<ProposedRemoval> events_to_delete;
};

}  // namespace capture

namespace base::json {

// Absent optional texts are left out, never written as null; null reads as
// absent. An array may stop after `evidence` (the removals then are empty),
// and its first three positions may be null.
template <>
struct Schema<capture::ProposedEntity> {
  using R = capture::ProposedEntity;
  static constexpr std::string_view name = "ProposedEntity";
  static constexpr auto fields = std::tuple{
      field("ref", &R::ref, Presence::optional_none, Emit::omit_none),
      field("id", &R::id, Presence::optional_none, Emit::omit_none),
      field("expectedUpdatedAt", &R::expected_updated_at, Presence::optional_none, Emit::omit_none),
      field("name", &R::name, Presence::required),
      field("type", &R::type, Presence::required),
      field("status", &R::status, Presence::required),
      field("attributes", &R::attributes, Presence::required),
      field("notes", &R::notes, Presence::required),
      field("evidence", &R::evidence, Presence::required),
      field("attributesToRemove", &R::attributes_to_remove, Presence::defaulted, Emit::omit_empty),
  };
};

template <>
struct Schema<capture::ProposedRelation> {
  using R = capture::ProposedRelation;
  static constexpr std::string_view name = "ProposedRelation";
  static constexpr auto fields = std::tuple{
      field("from", &R::from, Presence::required),
      field("to", &R::to, Presence::required),
      field("type", &R::type, Presence::required),
      field("note", &R::note, Presence::required),
      field("evidence", &R::evidence, Presence::required),
  };
};

template <>
struct Schema<capture::ProposedEvent> {
  using R = capture::ProposedEvent;
  static constexpr std::string_view name = "ProposedEvent";
  static constexpr auto fields = std::tuple{
      field("entityRef", &R::entity_ref, Presence::required),
      field("type", &R::type, Presence::required),
      field("dueAt", &R::due_at, Presence::required),
      field("precision", &R::precision, Presence::required),
      field("policy", &R::policy, Presence::required),
      field("note", &R::note, Presence::required),
      field("evidence", &R::evidence, Presence::required),
  };
};

// A missing second position leaves the version absent, so an array of one or
// two elements fails on the third (the evidence), as the page's texts expect.
template <>
struct Schema<capture::ProposedRemoval> {
  using R = capture::ProposedRemoval;
  static constexpr std::string_view name = "ProposedRemoval";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("expectedUpdatedAt", &R::expected_updated_at, Presence::optional_none, Emit::omit_none),
      field("evidence", &R::evidence, Presence::required),
  };
};

// The five first lists are always written, the three removal lists only when
// they hold an item; absent removal lists read as empty.
template <>
struct Schema<capture::Proposal> {
  using R = capture::Proposal;
  static constexpr std::string_view name = "Proposal";
  static constexpr auto fields = std::tuple{
      field("entitiesToCreate", &R::entities_to_create, Presence::required),
      field("entitiesToUpdate", &R::entities_to_update, Presence::required),
      field("relationsToCreate", &R::relations_to_create, Presence::required),
      field("eventsToCreate", &R::events_to_create, Presence::required),
      field("uncertainty", &R::uncertainty, Presence::required),
      field("entitiesToDelete", &R::entities_to_delete, Presence::defaulted, Emit::omit_empty),
      field("relationsToDelete", &R::relations_to_delete, Presence::defaulted, Emit::omit_empty),
      field("eventsToDelete", &R::events_to_delete, Presence::defaulted, Emit::omit_empty),
  };
};

}  // namespace base::json
