// The version checks that hold a proposal to the memory it was made for.
//
// A model's proposal is stamped when it is staged: every entity it updates or
// removes gets the `updatedAt` that entity has at that moment, so the model
// never has to supply versions. Whenever the user then revises or confirms
// the proposal, the new version is held to the staged one: updates and
// removals may be dropped or edited but not added, their stamped versions may
// not change, and a version that removes anything is accepted only while the
// memory has not been saved since the record was staged or last revised.
// Applying the proposal (capture/apply.h) compares each update once more with
// the entity's current `updatedAt`.
//
// Only accessible entities (privacy other than "SECRET") can be named.
// Versions and ids compare byte for byte.
//
// Pure; may be called from several threads at once on different values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "capture/records/ledger.h"
#include "capture/records/proposal.h"
#include "domain/snapshot.h"

namespace capture {

// True when the proposal removes an entity, a relation or an event, or an
// update of it removes an attribute.
bool removes_something(const Proposal& proposal);

// Stamps the current `updatedAt` of each entity that `proposal` updates, then
// of each it removes, into the item's `expectedUpdatedAt`. Fails at the first
// item whose id names no accessible entity ("待更新实体不存在" for an update,
// also one without id; "待删除实体不存在" for a removal) or that already
// carries another version ("记忆已变化，请重新解析" / "待删除记忆已变化，请重新解析");
// items before it are then already stamped. Relation and event removals are
// left as they are.
std::expected<void, std::string> stage_versions(const domain::Snapshot& snapshot, Proposal& proposal);

// Holds `proposal`, a new version of the staged `record`, to what was staged:
// "记忆库已变化，请重新解析后确认删除" when it removes something and the
// record's `baseRevision` is absent or not the snapshot's revision; then for
// each update "修改目标已变化，请重新解析" (no staged update with its id) or
// "提案版本已变化，请重新解析" (another version than the staged one); then for
// each entity, relation and event removal "删除目标或版本已变化，请重新解析"
// (no staged removal of the same kind with its id and version). Creates,
// relations, events and remarks are not compared. Changes nothing.
std::expected<void, std::string> guard_staged(const domain::Snapshot& snapshot, const ProposalRecord& record,
                                              const Proposal& proposal);

}  // namespace capture
