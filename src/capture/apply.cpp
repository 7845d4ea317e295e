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

// A relation's (source id, type, target id), borrowed from the record.
using TripleView = std::tuple<std::string_view, std::string_view, std::string_view>;

struct TripleViewHash {
  std::size_t operator()(const TripleView& t) const noexcept {
    std::hash<std::string_view> h;
    std::size_t seed = h(std::get<0>(t));
    seed ^= h(std::get<1>(t)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(std::get<2>(t)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// Everything one application keeps while it runs; dropped at the end. The
// memory is not copied: the change collects what differs from the input
// (domain/memory_change.h), and every lookup reads the input as the change
// leaves it: its entities, relations and events without the removed ones,
// the updated entities in their places, the created records after them.
struct Work {
  const domain::Snapshot& input;
  const std::string& raw_text;
  const Proposal& proposal;
  const NewId& new_id;
  domain::MemoryChange change;
  // The first accessible entity of the input that stays, by id, of those
  // whose id the proposal names: a reference to it is its own id.
  std::unordered_map<std::string_view, std::size_t> staying;
  // Reference text -> id of the entities this proposal creates.
  std::unordered_map<std::string, std::string> created_refs;
  // Input position -> place in `change.replaced_entities`.
  std::unordered_map<std::size_t, std::size_t> updated_at;
  std::set<std::string> touched;
  std::string now;

  bool is_ref(const std::string& ref) const { return staying.contains(ref) || created_refs.contains(ref); }
  // The entity id a reference stands for, or null.
  const std::string* resolve(const std::string& ref) const {
    if (auto it = staying.find(ref); it != staying.end()) return &input.entities[it->second].id;
    if (auto it = created_refs.find(ref); it != created_refs.end()) return &it->second;
    return nullptr;
  }
};

std::expected<void, std::string> create_entities(Work& w) {
  if (w.proposal.entities_to_create.empty()) return {};
  // Namesakes count in the memory as it was: SECRET entities and entities
  // this proposal removes included. Only entities of a type being created
  // can be namesakes, so only their names are normalised.
  std::set<std::string_view> types;
  for (const ProposedEntity& item : w.proposal.entities_to_create) types.insert(item.type);
  std::set<std::pair<std::string, std::string>> stored;
  for (const domain::Entity& e : w.input.entities) {
    const std::string_view type = type_of_category(e.category);
    if (types.contains(type)) stored.emplace(normalised(e.name), std::string(type));
  }
  std::set<std::pair<std::string, std::string>> created;

  for (const ProposedEntity& item : w.proposal.entities_to_create) {
    if (!item.ref) return fail(msg::create_without_ref);
    if (auto ok = nonempty(*item.ref, max_ref_chars); !ok) return ok;
    if (item.id || item.expected_updated_at || w.is_ref(*item.ref)) return fail(msg::bad_create_ref);
    std::pair<std::string, std::string> key{normalised(item.name), item.type};
    if (stored.contains(key) || !created.insert(std::move(key)).second) return fail(msg::same_name_and_type);

    domain::Entity entity;
    entity.id = w.new_id();
    w.created_refs.emplace(*item.ref, entity.id);
    w.touched.insert(entity.id);
    entity.name = item.name;
    entity.template_id = type_template(item.type);
    entity.category = item.type;
    entity.status = item.status;
    entity.privacy = "PRIVATE";
    entity.created_at = w.now;
    entity.updated_at = w.now;
    if (auto ok = patch_entity(entity, item, w.raw_text, w.new_id); !ok) return ok;
    w.change.added_entities.push_back(std::move(entity));
  }
  return {};
}

// The accessible entity an update names, as the change leaves it: the first
// staying one of the input (copied into the change the first time), else
// the first created one.
domain::Entity* update_target(Work& w, std::string_view id) {
  if (auto it = w.staying.find(id); it != w.staying.end()) {
    const std::size_t position = it->second;
    auto [place, fresh] = w.updated_at.emplace(position, w.change.replaced_entities.size());
    if (fresh) w.change.replaced_entities.emplace_back(position, w.input.entities[position]);
    return &w.change.replaced_entities[place->second].second;
  }
  auto created = std::ranges::find_if(w.change.added_entities,
                                      [&](const domain::Entity& e) { return e.id == id && accessible(e); });
  return created == w.change.added_entities.end() ? nullptr : &*created;
}

std::expected<void, std::string> update_entities(Work& w) {
  std::set<std::string_view> updated;
  for (const ProposedEntity& item : w.proposal.entities_to_update) {
    if (!item.id) return fail(msg::update_without_id);
    if (item.ref || !updated.insert(*item.id).second) return fail(msg::bad_update);
    domain::Entity* entity = update_target(w, *item.id);
    if (entity == nullptr) return fail(msg::update_target_missing);
    if (item.expected_updated_at != entity->updated_at) return fail(msg::entity_changed_since_stage);
    if (auto ok = patch_entity(*entity, item, w.raw_text, w.new_id); !ok) return ok;
    entity->updated_at = w.now;
    w.touched.insert(entity->id);
  }
  std::ranges::sort(w.change.replaced_entities, {}, &std::pair<std::size_t, domain::Entity>::first);
  return {};
}

std::expected<void, std::string> create_relations(Work& w) {
  if (w.proposal.relations_to_create.empty()) return {};
  // Existing links are only ever looked up from the entities the proposed
  // ones start at, so only links from those are indexed.
  std::unordered_set<std::string_view> sources;
  for (const ProposedRelation& item : w.proposal.relations_to_create)
    if (const std::string* from = w.resolve(item.from)) sources.insert(*from);
  std::unordered_set<TripleView, TripleViewHash> existing;
  for (const domain::Relation& r : w.input.relations)
    if (sources.contains(r.source_id) && !w.change.removed_relations.contains(r.id))
      existing.emplace(r.source_id, r.type, r.target_id);
  std::unordered_set<Triple, TripleHash> proposed;

  for (const ProposedRelation& item : w.proposal.relations_to_create) {
    if (auto ok = evidence(item.evidence, w.raw_text); !ok) return ok;
    const std::string* from = w.resolve(item.from);
    if (from == nullptr) return fail(msg::relation_source_missing);
    const std::string* to = w.resolve(item.to);
    if (to == nullptr) return fail(msg::relation_target_missing);
    const std::string source = *from;
    const std::string target = *to;
    Triple triple{source, item.type, target};
    if (!proposed.insert(triple).second || source == target || !one_of(item.type, relation_types))
      return fail(msg::bad_relation);
    // A link that already exists, even a hidden one, is left as it is; its
    // ends still count as touched. Proposed links are distinct, so none of
    // them meets one created before it.
    if (!existing.contains(TripleView{source, item.type, target})) {
      domain::Relation r;
      r.id = w.new_id();
      r.source_id = source;
      r.type = item.type;
      r.target_id = target;
      r.note = item.note;
      r.privacy = "PRIVATE";
      r.created_at = w.now;
      w.change.added_relations.push_back(std::move(r));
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
    const std::string* owner = w.resolve(item.entity_ref);
    if (owner == nullptr) return fail(msg::event_entity_missing);
    const std::string entity_id = *owner;
    // Events appended by this loop count too, so a repeated item adds one.
    auto same = [&](const domain::Event& e) { return same_event(e, entity_id, item); };
    const bool exists =
        std::ranges::any_of(w.input.events,
                            [&](const domain::Event& e) {
                              return same(e) && !w.change.removed_events.contains(e.id);
                            }) ||
        std::ranges::any_of(w.change.added_events, same);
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
      w.change.added_events.push_back(std::move(e));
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
  auto change = proposal_change(snapshot, capture, proposal, new_id);
  if (!change) return std::unexpected(change.error());
  return Applied{domain::changed_memory(snapshot, change->change), std::move(change->touched_ids)};
}

std::expected<void, std::string> proposal_applies(const domain::Snapshot& valid_snapshot, const Capture& capture,
                                                  const Proposal& proposal, const NewId& new_id) {
  auto change = proposal_change(valid_snapshot, capture, proposal, new_id);
  if (!change) return std::unexpected(change.error());
  if (domain::change_keeps_rules(valid_snapshot, change->change)) return {};
  return domain::Snapshot::validate(domain::changed_memory(valid_snapshot, change->change));
}

std::expected<AppliedChange, std::string> proposal_change(const domain::Snapshot& snapshot, const Capture& capture,
                                                          const Proposal& proposal, const NewId& new_id) {
  if (auto ok = check_list_limits(proposal); !ok) return std::unexpected(ok.error());

  auto removed = validate_removals(snapshot, capture.raw_text, proposal);
  if (!removed) return std::unexpected(removed.error());
  Work w{snapshot, capture.raw_text, proposal, new_id, {}, {}, {}, {}, {}, {}};
  w.change.removed_entities = std::move(removed->entities);
  w.change.removed_relations = std::move(removed->relations);
  w.change.removed_events = std::move(removed->events);
  const domain::MemoryChange& change = w.change;

  // Only the texts the proposal uses as references or update ids are ever
  // looked up among the staying entities, so only entities with those ids
  // are indexed, not every entity of a memory of thousands.
  std::unordered_set<std::string_view> named;
  for (const ProposedEntity& item : proposal.entities_to_create)
    if (item.ref) named.insert(*item.ref);
  for (const ProposedEntity& item : proposal.entities_to_update)
    if (item.id) named.insert(*item.id);
  for (const ProposedRelation& item : proposal.relations_to_create) {
    named.insert(item.from);
    named.insert(item.to);
  }
  for (const ProposedEvent& item : proposal.events_to_create) named.insert(item.entity_ref);
  for (std::size_t i = 0; i < snapshot.entities.size(); ++i) {
    const domain::Entity& e = snapshot.entities[i];
    if (named.contains(e.id) && accessible(e) && !change.removed_entities.contains(e.id)) w.staying.emplace(e.id, i);
  }

  w.touched.insert(change.removed_entities.begin(), change.removed_entities.end());
  if (!change.removed_relations.empty())
    for (const domain::Relation& r : snapshot.relations) {
      if (!change.removed_relations.contains(r.id)) continue;
      w.touched.insert(r.source_id);
      w.touched.insert(r.target_id);
    }
  if (!change.removed_events.empty())
    for (const domain::Event& e : snapshot.events)
      if (change.removed_events.contains(e.id)) w.touched.insert(e.entity_id);

  w.now = domain::now();
  if (auto ok = create_entities(w); !ok) return std::unexpected(ok.error());
  if (auto ok = update_entities(w); !ok) return std::unexpected(ok.error());
  if (auto ok = create_relations(w); !ok) return std::unexpected(ok.error());
  if (auto ok = create_events(w); !ok) return std::unexpected(ok.error());

  return AppliedChange{std::move(w.change), std::vector<std::string>(w.touched.begin(), w.touched.end())};
}

}  // namespace capture
