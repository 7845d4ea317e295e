#include "capture/apply.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "capture/records/event_date.h"
#include "capture/intent.h"
#include "capture/records/proposal_limits.h"

namespace capture {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool accessible(const domain::Entity& e) { return e.privacy != "SECRET"; }

// The name by which two entities are namesakes.
std::string normalised(std::string_view name) { return base::text::lower(base::text::trim(name)); }

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::ranges::find(set, value) != set.end();
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> templates = {{
    {"Email", "email"},
    {"Domain", "domain"},
    {"Server", "server"},
    {"Account", "website-account"},
    {"Project", "project"},
    {"Service", "service"},
    {"Repository", "repository"},
    {"Phone / SIM", "sim"},
    {"Bank Account", "bank-account"},
    {"Payment Card", "payment-card"},
    {"Subscription", "subscription"},
    {"Generic", "generic"},
}};

// A (source id, type, target id) triple of a relation.
using Triple = std::tuple<std::string, std::string, std::string>;

struct TripleHash {
  std::size_t operator()(const Triple& t) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = h(std::get<0>(t));
    seed ^= h(std::get<1>(t)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(std::get<2>(t)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// Everything one application keeps while it runs; dropped at the end.
struct Work {
  const domain::Snapshot& input;
  const std::string& raw_text;
  const Proposal& proposal;
  const NewId& new_id;
  domain::Snapshot copy;
  RemovalTargets removed;
  // Reference text -> entity id: the accessible entities that stay (by their
  // own id) and the created ones (by their ref).
  std::unordered_map<std::string, std::string> refs;
  std::set<std::string> touched;
  std::string now;
};

std::expected<void, std::string> create_entities(Work& w) {
  if (w.proposal.entities_to_create.empty()) return {};
  // Namesakes count in the memory as it was: SECRET entities and entities
  // this proposal removes included.
  std::set<std::pair<std::string, std::string>> stored;
  for (const domain::Entity& e : w.input.entities) stored.emplace(normalised(e.name), canonical_type(e.category));
  std::set<std::pair<std::string, std::string>> created;

  for (const ProposedEntity& item : w.proposal.entities_to_create) {
    if (!item.ref) return fail(msg::create_without_ref);
    if (auto ok = nonempty(*item.ref, max_ref_chars); !ok) return ok;
    if (item.id || item.expected_updated_at || w.refs.contains(*item.ref)) return fail(msg::bad_create_ref);
    std::pair<std::string, std::string> key{normalised(item.name), item.type};
    if (stored.contains(key) || !created.insert(std::move(key)).second) return fail(msg::same_name_and_type);

    domain::Entity entity;
    entity.id = w.new_id();
    w.refs.emplace(*item.ref, entity.id);
    w.touched.insert(entity.id);
    entity.name = item.name;
    entity.template_id = type_template(item.type);
    entity.category = item.type;
    entity.status = item.status;
    entity.privacy = "PRIVATE";
    entity.created_at = w.now;
    entity.updated_at = w.now;
    if (auto ok = patch_entity(entity, item, w.raw_text, w.new_id); !ok) return ok;
    w.copy.entities.push_back(std::move(entity));
  }
  return {};
}

std::expected<void, std::string> update_entities(Work& w) {
  std::set<std::string_view> updated;
  for (const ProposedEntity& item : w.proposal.entities_to_update) {
    if (!item.id) return fail(msg::update_without_id);
    if (item.ref || !updated.insert(*item.id).second) return fail(msg::bad_update);
    auto entity = std::ranges::find_if(w.copy.entities,
                                       [&](const domain::Entity& e) { return e.id == *item.id && accessible(e); });
    if (entity == w.copy.entities.end()) return fail(msg::update_target_missing);
    if (item.expected_updated_at != entity->updated_at) return fail(msg::entity_changed_since_stage);
    if (auto ok = patch_entity(*entity, item, w.raw_text, w.new_id); !ok) return ok;
    entity->updated_at = w.now;
    w.touched.insert(entity->id);
  }
  return {};
}

std::expected<void, std::string> create_relations(Work& w) {
  if (w.proposal.relations_to_create.empty()) return {};
  std::unordered_set<Triple, TripleHash> existing;
  existing.reserve(w.copy.relations.size());
  for (const domain::Relation& r : w.copy.relations) existing.emplace(r.source_id, r.type, r.target_id);
  std::unordered_set<Triple, TripleHash> proposed;

  for (const ProposedRelation& item : w.proposal.relations_to_create) {
    if (auto ok = evidence(item.evidence, w.raw_text); !ok) return ok;
    auto from = w.refs.find(item.from);
    if (from == w.refs.end()) return fail(msg::relation_source_missing);
    auto to = w.refs.find(item.to);
    if (to == w.refs.end()) return fail(msg::relation_target_missing);
    const std::string& source = from->second;
    const std::string& target = to->second;
    Triple triple{source, item.type, target};
    if (!proposed.insert(triple).second || source == target || !one_of(item.type, relation_types))
      return fail(msg::bad_relation);
    // A link that already exists, even a hidden one, is left as it is; its
    // ends still count as touched.
    if (existing.insert(std::move(triple)).second) {
      domain::Relation r;
      r.id = w.new_id();
      r.source_id = source;
      r.type = item.type;
      r.target_id = target;
      r.note = item.note;
      r.privacy = "PRIVATE";
      r.created_at = w.now;
      w.copy.relations.push_back(std::move(r));
    }
    w.touched.insert(source);
    w.touched.insert(target);
  }
  return {};
}

// The same event as a proposed one: same entity, type and date, and a
// renewal policy that both have. An event without policy is never the same.
bool same_event(const domain::Event& e, std::string_view entity_id, const ProposedEvent& item) {
  if (e.entity_id != entity_id || e.type != item.type || !e.policy || *e.policy != item.policy) return false;
  return (e.due_at ? std::string_view(*e.due_at) : std::string_view()) == item.due_at;
}

std::expected<void, std::string> create_events(Work& w) {
  for (const ProposedEvent& item : w.proposal.events_to_create) {
    if (auto ok = evidence(item.evidence, w.raw_text); !ok) return ok;
    if (!one_of(item.type, proposed_event_types)) return fail(msg::unknown_event_type);
    if (auto ok = event_date(item.due_at, item.precision); !ok) return ok;
    auto owner = w.refs.find(item.entity_ref);
    if (owner == w.refs.end()) return fail(msg::event_entity_missing);
    const std::string& entity_id = owner->second;
    // Events appended by this loop count too, so a repeated item adds one.
    const bool exists = std::ranges::any_of(w.copy.events,
                                            [&](const domain::Event& e) { return same_event(e, entity_id, item); });
    if (!exists) {
      const bool undated = item.precision == "unknown";
      domain::Event e;
      e.id = w.new_id();
      e.entity_id = entity_id;
      e.type = item.type;
      if (!item.due_at.empty()) e.due_at = item.due_at;
      if (!undated) e.due_precision = item.precision;
      e.policy = item.policy;
      e.status = undated ? "UNKNOWN" : "UPCOMING";
      e.note = item.note;
      w.copy.events.push_back(std::move(e));
    }
    w.touched.insert(entity_id);
  }
  return {};
}

}  // namespace

std::string canonical_type(std::string_view type) { return std::string(type_of_category(type)); }

std::string type_template(std::string_view type) {
  for (const auto& [name, id] : templates)
    if (name == type) return std::string(id);
  return "generic";
}

std::expected<Applied, std::string> apply_proposal(const domain::Snapshot& snapshot, const Capture& capture,
                                                   const Proposal& proposal, const NewId& new_id) {
  auto applied = apply_proposal_unvalidated(snapshot, capture, proposal, new_id);
  if (!applied) return applied;
  if (auto ok = domain::Snapshot::validate(applied->snapshot); !ok) return std::unexpected(ok.error());
  return applied;
}

std::expected<Applied, std::string> apply_proposal_unvalidated(const domain::Snapshot& snapshot,
                                                               const Capture& capture, const Proposal& proposal,
                                                               const NewId& new_id) {
  if (auto ok = check_list_limits(proposal); !ok) return std::unexpected(ok.error());

  auto removed = validate_removals(snapshot, capture.raw_text, proposal);
  if (!removed) return std::unexpected(removed.error());
  // The checks above read only the input, so the copy is taken once they
  // have passed; the outcome is the same as copying first.
  Work w{snapshot, capture.raw_text, proposal, new_id, snapshot, std::move(*removed), {}, {}, {}};
  std::erase_if(w.copy.entities, [&](const domain::Entity& e) { return w.removed.entities.contains(e.id); });
  std::erase_if(w.copy.relations, [&](const domain::Relation& r) { return w.removed.relations.contains(r.id); });
  std::erase_if(w.copy.events, [&](const domain::Event& e) { return w.removed.events.contains(e.id); });

  w.refs.reserve(snapshot.entities.size() + proposal.entities_to_create.size());
  for (const domain::Entity& e : snapshot.entities)
    if (accessible(e) && !w.removed.entities.contains(e.id)) w.refs.emplace(e.id, e.id);

  w.touched.insert(w.removed.entities.begin(), w.removed.entities.end());
  for (const domain::Relation& r : snapshot.relations) {
    if (!w.removed.relations.contains(r.id)) continue;
    w.touched.insert(r.source_id);
    w.touched.insert(r.target_id);
  }
  for (const domain::Event& e : snapshot.events)
    if (w.removed.events.contains(e.id)) w.touched.insert(e.entity_id);

  w.now = domain::now();
  if (auto ok = create_entities(w); !ok) return std::unexpected(ok.error());
  if (auto ok = update_entities(w); !ok) return std::unexpected(ok.error());
  if (auto ok = create_relations(w); !ok) return std::unexpected(ok.error());
  if (auto ok = create_events(w); !ok) return std::unexpected(ok.error());

  return Applied{std::move(w.copy), std::vector<std::string>(w.touched.begin(), w.touched.end())};
}

}  // namespace capture
