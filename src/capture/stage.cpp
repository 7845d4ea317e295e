#include "capture/stage.h"

#include <algorithm>
#include <span>

namespace capture {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The first accessible entity with `id`; a SECRET entity of the same id is
// passed over, as if it were not there.
const domain::Entity* accessible_entity(const domain::Snapshot& snapshot, std::string_view id) {
  auto it = std::ranges::find_if(snapshot.entities,
                                 [&](const domain::Entity& e) { return e.id == id && e.privacy != "SECRET"; });
  return it == snapshot.entities.end() ? nullptr : &*it;
}

// One item of `staged` with the same id whose version is the same (both
// absent, or both present and equal).
bool staged_removal(std::span<const ProposedRemoval> staged, const ProposedRemoval& item) {
  return std::ranges::any_of(staged, [&](const ProposedRemoval& s) {
    return s.id == item.id && s.expected_updated_at == item.expected_updated_at;
  });
}

}  // namespace

bool removes_something(const Proposal& proposal) {
  if (!proposal.entities_to_delete.empty() || !proposal.relations_to_delete.empty() ||
      !proposal.events_to_delete.empty())
    return true;
  return std::ranges::any_of(proposal.entities_to_update,
                             [](const ProposedEntity& u) { return !u.attributes_to_remove.empty(); });
}

std::expected<void, std::string> stage_versions(const domain::Snapshot& snapshot, Proposal& proposal) {
  for (ProposedEntity& item : proposal.entities_to_update) {
    const domain::Entity* entity = item.id ? accessible_entity(snapshot, *item.id) : nullptr;
    if (!entity) return fail(msg::staged_update_target_missing);
    if (item.expected_updated_at && *item.expected_updated_at != entity->updated_at)
      return fail(msg::entity_changed_since_parse);
    item.expected_updated_at = entity->updated_at;
  }
  for (ProposedRemoval& item : proposal.entities_to_delete) {
    const domain::Entity* entity = accessible_entity(snapshot, item.id);
    if (!entity) return fail(msg::staged_removal_missing);
    if (item.expected_updated_at && *item.expected_updated_at != entity->updated_at)
      return fail(msg::removed_entity_changed);
    item.expected_updated_at = entity->updated_at;
  }
  return {};
}

std::expected<void, std::string> guard_staged(const domain::Snapshot& snapshot, const ProposalRecord& record,
                                              const Proposal& proposal) {
  // Removals are checked against the memory as it was when the record was
  // last made pending; any save since then may have changed what they name.
  if (removes_something(proposal) && record.base_revision != snapshot.revision) return fail(msg::memory_changed_before_removal);

  const Proposal& staged = record.content;
  for (const ProposedEntity& item : proposal.entities_to_update) {
    // Optionals compare equal when both are absent, so an update without id
    // meets the first staged one without id.
    auto match = std::ranges::find_if(staged.entities_to_update,
                                      [&](const ProposedEntity& s) { return s.id == item.id; });
    if (match == staged.entities_to_update.end()) return fail(msg::update_retargeted);
    if (match->expected_updated_at != item.expected_updated_at) return fail(msg::update_version_changed);
  }
  for (const ProposedRemoval& item : proposal.entities_to_delete)
    if (!staged_removal(staged.entities_to_delete, item)) return fail(msg::removal_changed);
  for (const ProposedRemoval& item : proposal.relations_to_delete)
    if (!staged_removal(staged.relations_to_delete, item)) return fail(msg::removal_changed);
  for (const ProposedRemoval& item : proposal.events_to_delete)
    if (!staged_removal(staged.events_to_delete, item)) return fail(msg::removal_changed);
  return {};
}

}  // namespace capture
