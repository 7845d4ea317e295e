// A change to a memory described without copying the memory: what a capture
// operation does to the entities, relations and events of a stored snapshot.
//
// `changed_memory(base, change)` builds the snapshot it describes: the base
// with every entity, relation and event whose id is among the removed ones
// left out, the entities of `replaced_entities` standing where the base
// entity at their position stood (a position whose entity is left out keeps
// nothing), and the added records after the rest of their lists, in their
// order. Everything else (revision, ledger, model configuration, cloud
// session) is the base's.
//
// `change_keeps_rules(base, change)` answers, for a base that passed
// `Snapshot::validate` as it is, whether that snapshot meets every rule of
// the memory (the counts, the records, one id namespace, relation ends and
// event owners that exist, no relation twice), looking closely only at the
// records the change brings in: every record it keeps was already checked as
// part of the base, and what ties records together (ids, ends, owners,
// relation keys) is checked between the kept and the new ones. False means
// only that the full validation of the built snapshot must speak: it gives
// the message.
//
// Pure; may be called from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/records.h"

namespace domain {

struct Snapshot;

// A set of record ids that answers `contains` for any text view.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

struct MemoryChange {
  IdSet removed_entities;
  IdSet removed_relations;
  IdSet removed_events;
  // Ascending, distinct positions in the base's entities.
  std::vector<std::pair<std::size_t, Entity>> replaced_entities;
  std::vector<Entity> added_entities;
  std::vector<Relation> added_relations;
  std::vector<Event> added_events;
};

Snapshot changed_memory(const Snapshot& base, const MemoryChange& change);

bool change_keeps_rules(const Snapshot& valid_base, const MemoryChange& change);

}  // namespace domain
