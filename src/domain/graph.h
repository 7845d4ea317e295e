// Two read-only queries over the memory's relation graph.
//
// `GraphService::search` finds the entities whose own text contains a query
// (ignoring case and surrounding white space) together with their direct
// neighbours; `GraphService::impact` lists what lies within one or two
// relation steps of an entity. A relation marked "SECRET" is never crossed
// by either, and a "SECRET" entity or field never matches a query.
//
// Both are pure, never fail (an empty query, an unknown id or zero steps all
// give a list) and may be called from several threads at once. Both are
// linear in the size of the snapshot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/snapshot.h"

namespace domain::GraphService {

// The ids of the entities that match `query`, plus every entity (SECRET ones
// included) that a relation which is not SECRET links to a match, in the
// order of the snapshot's entities. A match is an entity that is not SECRET
// whose name, category, one tag, or one searchable field that is not SECRET
// (as its key, a space and its value in compact JSON) contains the query,
// both sides trimmed of white space and fully lower-cased. Empty when
// nothing matches.
std::vector<std::string> search(const Snapshot& snapshot, std::string_view query);

// The ids reached from `entity_id` in at most min(`hops`, 2) steps over
// relations that are not SECRET, in either direction, without the start id,
// sorted by their UTF-8 bytes. Ids are taken from relation ends as they are:
// neither the start nor a reached id needs to name an entity.
std::vector<std::string> impact(const Snapshot& snapshot, std::string_view entity_id, std::size_t hops);

}  // namespace domain::GraphService
