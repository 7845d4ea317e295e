/*
 * Judges a proposal by its list sizes alone: first that no list exceeds its own limit, then that
 * at least one list other than the remarks holds an item.
 */
#include "capture/records/proposal_limits.h"

namespace capture {

std::expected<void, std::string> check_list_limits(const Proposal& p) {
  // In key order, one message for every list.
  const std::array<std::pair<std::size_t, std::size_t>, 8> counts = {{
      {p.entities_to_create.size(), max_entities_to_create},
      {p.entities_to_update.size(), max_entities_to_update},
      {p.relations_to_create.size(), max_relations_to_create},
      {p.events_to_create.size(), max_events_to_create},
      {p.uncertainty.size(), max_uncertainty},
      {p.entities_to_delete.size(), max_entities_to_delete},
      {p.relations_to_delete.size(), max_relations_to_delete},
      {p.events_to_delete.size(), max_events_to_delete},
  }};
  // A list exactly at its limit passes. This runs before the emptiness test, so a proposal with
  // too many remarks and nothing else gets the too-large message, not the empty one.
  for (const auto& [count, limit] : counts)
    if (count > limit) return std::unexpected(std::string(msg::proposal_too_large));
  // Remarks alone are nothing to apply.
  if (p.entities_to_create.empty() && p.entities_to_update.empty() && p.relations_to_create.empty() &&
      p.events_to_create.empty() && p.entities_to_delete.empty() && p.relations_to_delete.empty() &&
      p.events_to_delete.empty())
    return std::unexpected(std::string(msg::proposal_empty));
  return {};
}

}  // namespace capture
