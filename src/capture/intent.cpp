#include "capture/intent.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "capture/intent_words.h"
#include "capture/records/ledger.h"
#include "capture/records/proposal_limits.h"

namespace capture {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::ranges::any_of(list, [&](std::string_view w) { return contains(text, w); });
}

// The pieces of `text` between separators, empty pieces included; a text
// without separators is one clause. Every multi-byte separator begins with a
// UTF-8 lead byte, which never occurs inside another character, so a plain
// byte search cannot cut a character in two.
std::vector<std::string_view> clauses(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t cut = 0;
    for (std::string_view sep : words::clause_separators) {
      if (text.substr(i).starts_with(sep)) {
        cut = sep.size();
        break;
      }
    }
    if (cut == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += cut;
    start = i;
  }
  out.push_back(text.substr(start));
  return out;
}

// The 70 texts of a negation prefix directly followed by a delete verb.
const std::vector<std::string>& negated_pairs() {
  static const std::vector<std::string> pairs = [] {
    std::vector<std::string> out;
    for (std::string_view prefix : words::negation_prefixes)
      for (std::string_view verb : words::delete_verbs) out.push_back(std::string(prefix) + std::string(verb));
    return out;
  }();
  return pairs;
}

// `text` with every `from` written as `to`. Built afresh rather than by
// std::string::replace, which g++ 12 at -O2 wrongly warns about (-Wrestrict).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

bool clause_has_delete_intent(std::string_view clause) {
  // "Don’t delete" typed with a typographic apostrophe is as negated as "don't delete".
  const std::string form = replace_all(base::text::lower(clause), "\u2019", "'");
  if (!contains_any(form, words::delete_words)) return false;
  if (contains_any(form, words::negated_delete_phrases)) return false;
  // Without white space, "不 删除" and "别  删" are caught as negated pairs too.
  const std::string compact = base::text::without_white_space(form);
  return std::ranges::none_of(negated_pairs(), [&](const std::string& pair) { return contains(compact, pair); });
}

// The trimmed, lower-cased name by which texts name an entity.
std::string normalised(std::string_view name) { return base::text::lower(base::text::trim(name)); }

// The words of a normalised name that are long enough to name something on
// their own.
std::vector<std::string_view> naming_words(std::string_view normalised_name) {
  std::vector<std::string_view> out;
  for (std::string_view w : base::text::words(normalised_name))
    if (base::text::length(w) >= 3) out.push_back(w);
  return out;
}

bool accessible(const domain::Entity& e) { return e.privacy != "SECRET"; }

// The clauses of a raw text that may name an entity to remove: lower-cased
// clauses with delete intent that speak of the whole record, not of a part.
std::vector<std::string> naming_clauses(std::string_view raw_text) {
  std::vector<std::string> out;
  for (std::string_view clause : clauses(raw_text)) {
    std::string lowered = base::text::lower(clause);
    if (!has_delete_intent(lowered)) continue;
    if (contains_any(lowered, words::part_words) && !contains_any(lowered, words::whole_words)) continue;
    out.push_back(std::move(lowered));
  }
  return out;
}

// Whether one of `candidates` names the entity whose normalised name is `n`
// unambiguously among the accessible entities, whose normalised names are
// `names` (the entity itself included).
bool names_entity(const std::vector<std::string>& candidates, const std::string& n,
                  const std::vector<std::string>& names) {
  // An empty name would be found in every text; it names nothing.
  if (n.empty()) return false;
  const auto namesakes = std::ranges::count(names, n);
  const std::vector<std::string_view> name_words = naming_words(n);
  for (const std::string& clause : candidates) {
    if (contains(clause, n)) {
      // A name shared by two entities names neither, and its words are not
      // tried either.
      if (namesakes == 1) return true;
      continue;
    }
    for (std::string_view w : name_words) {
      if (!contains(clause, w)) continue;
      const auto holders = std::ranges::count_if(names, [&](const std::string& other) { return contains(other, w); });
      if (holders == 1) return true;
    }
  }
  return false;
}

}  // namespace

bool has_delete_intent(std::string_view text) {
  return std::ranges::any_of(clauses(text), clause_has_delete_intent);
}

bool has_removal_intent(std::string_view text) {
  const std::string lowered = base::text::lower(text);
  if (has_delete_intent(lowered)) return true;
  if (contains_any(lowered, words::unlink_words)) return true;
  return contains(lowered, words::cancel_word) && contains(lowered, words::reminder_word);
}

bool removal_mentions(std::string_view text, std::string_view name) {
  const std::string n = normalised(name);
  if (n.empty()) return false;
  const std::vector<std::string_view> name_words = naming_words(n);
  for (std::string_view clause : clauses(text)) {
    const std::string lowered = base::text::lower(clause);
    if (!has_removal_intent(lowered)) continue;
    if (contains(lowered, n)) return true;
    if (std::ranges::any_of(name_words, [&](std::string_view w) { return contains(lowered, w); })) return true;
  }
  return false;
}

std::expected<RemovalTargets, std::string> validate_removals(const domain::Snapshot& snapshot,
                                                             std::string_view raw_text, const Proposal& proposal) {
  RemovalTargets targets;
  if (proposal.entities_to_delete.empty() && proposal.relations_to_delete.empty() &&
      proposal.events_to_delete.empty())
    return targets;

  // Only the few records the lists name, and the entities at their ends,
  // are ever looked up: they are picked out in one pass over each list,
  // rather than every record of a memory of thousands being indexed.
  auto named = [](const std::vector<ProposedRemoval>& list) {
    std::unordered_set<std::string_view> ids;
    for (const ProposedRemoval& r : list) ids.insert(r.id);
    return ids;
  };
  const auto removed_entities = named(proposal.entities_to_delete);
  const auto removed_relations = named(proposal.relations_to_delete);
  const auto removed_events = named(proposal.events_to_delete);
  // The relations and events a removal names, in list order, and the ids of
  // every entity looked up below: the removals', the ends of the named
  // relations and of every relation of an entity to remove, the owners of
  // the named events.
  std::vector<const domain::Relation*> named_relations;
  std::vector<const domain::Event*> named_events;
  std::unordered_set<std::string_view> wanted = removed_entities;
  for (const domain::Relation& r : snapshot.relations) {
    const bool by_id = removed_relations.contains(r.id);
    if (by_id) named_relations.push_back(&r);
    if (by_id || removed_entities.contains(r.source_id) || removed_entities.contains(r.target_id)) {
      wanted.insert(r.source_id);
      wanted.insert(r.target_id);
    }
  }
  if (!removed_events.empty())
    for (const domain::Event& e : snapshot.events)
      if (removed_events.contains(e.id)) {
        named_events.push_back(&e);
        wanted.insert(e.entity_id);
      }

  // The accessible entities by id, of those looked up; with unique ids
  // (every stored snapshot has them) the first is the only one.
  std::unordered_map<std::string_view, const domain::Entity*> reachable;
  for (const domain::Entity& e : snapshot.entities)
    if (wanted.contains(e.id) && accessible(e)) reachable.emplace(e.id, &e);
  auto find_entity = [&](std::string_view id) -> const domain::Entity* {
    auto it = reachable.find(id);
    return it == reachable.end() ? nullptr : it->second;
  };

  // 1. Entities.
  if (!proposal.entities_to_delete.empty()) {
    const std::vector<std::string> candidates = naming_clauses(raw_text);
    std::vector<std::string> names;
    names.reserve(reachable.size());
    for (const domain::Entity& e : snapshot.entities)
      if (accessible(e)) names.push_back(normalised(e.name));

    for (const ProposedRemoval& removal : proposal.entities_to_delete) {
      if (auto ok = evidence(removal.evidence, raw_text); !ok) return std::unexpected(ok.error());
      if (auto ok = nonempty(removal.id, max_removal_id_chars); !ok) return std::unexpected(ok.error());
      const domain::Entity* target = find_entity(removal.id);
      if (target == nullptr) return fail(msg::removed_entity_missing);
      if (!names_entity(candidates, normalised(target->name), names)) return fail(msg::deactivation_is_not_removal);
      if (!removal.expected_updated_at) return fail(msg::removal_without_version);
      if (*removal.expected_updated_at != target->updated_at) return fail(msg::removed_entity_changed);
      const bool updated = std::ranges::any_of(proposal.entities_to_update,
                                               [&](const ProposedEntity& u) { return u.id == removal.id; });
      if (!targets.entities.insert(removal.id).second || updated) return fail(msg::removal_conflict);
      if (std::ranges::any_of(target->fields, [](const domain::Field& f) { return f.privacy == "SECRET"; }))
        return fail(msg::secret_field_removal);
    }
  }

  // 2. One test of the whole text for every relation and event removal.
  if ((!proposal.relations_to_delete.empty() || !proposal.events_to_delete.empty()) &&
      !has_removal_intent(raw_text))
    return fail(msg::unlink_without_intent);

  // 3. Relations: only those that are not SECRET and join two accessible
  // entities can be named at all.
  if (!proposal.relations_to_delete.empty()) {
    std::unordered_map<std::string_view, const domain::Relation*> removable;
    for (const domain::Relation* r : named_relations)
      if (r->privacy != "SECRET" && find_entity(r->source_id) != nullptr && find_entity(r->target_id) != nullptr)
        removable.emplace(r->id, r);

    for (const ProposedRemoval& removal : proposal.relations_to_delete) {
      if (auto ok = evidence(removal.evidence, raw_text); !ok) return std::unexpected(ok.error());
      auto it = removable.find(removal.id);
      if (it == removable.end()) return fail(msg::removed_relation_missing);
      const domain::Relation& r = *it->second;
      if (!removal_mentions(raw_text, find_entity(r.source_id)->name) ||
          !removal_mentions(raw_text, find_entity(r.target_id)->name))
        return fail(msg::unlink_ends_unclear);
      const bool recreated = std::ranges::any_of(proposal.relations_to_create, [&](const ProposedRelation& c) {
        return c.from == r.source_id && c.to == r.target_id && c.type == r.type;
      });
      if (!targets.relations.insert(removal.id).second || recreated) return fail(msg::conflicting_relations);
    }
  }

  // 4. Events of accessible entities.
  if (!proposal.events_to_delete.empty()) {
    std::unordered_map<std::string_view, const domain::Event*> removable;
    for (const domain::Event* e : named_events)
      if (find_entity(e->entity_id) != nullptr) removable.emplace(e->id, e);

    for (const ProposedRemoval& removal : proposal.events_to_delete) {
      if (auto ok = evidence(removal.evidence, raw_text); !ok) return std::unexpected(ok.error());
      auto it = removable.find(removal.id);
      if (it == removable.end()) return fail(msg::removed_event_missing);
      const domain::Event& e = *it->second;
      if (!removal_mentions(raw_text, find_entity(e.entity_id)->name)) return fail(msg::removed_event_owner_unclear);
      if (!targets.events.insert(removal.id).second) return fail(msg::conflicting_events);
      // Only an event with a renewal policy can be told apart from one the
      // proposal creates again.
      if (e.policy) {
        const std::string_view due = e.due_at ? std::string_view(*e.due_at) : std::string_view();
        const bool recreated = std::ranges::any_of(proposal.events_to_create, [&](const ProposedEvent& c) {
          return c.entity_ref == e.entity_id && c.type == e.type && c.due_at == due && c.policy == *e.policy;
        });
        if (recreated) return fail(msg::conflicting_events);
      }
    }
  }

  // 5. What goes with a removed entity: all its relations, provided none is
  // hidden from the user, and all its events.
  if (!targets.entities.empty()) {
    for (const domain::Relation& r : snapshot.relations) {
      if (!targets.entities.contains(r.source_id) && !targets.entities.contains(r.target_id)) continue;
      if (r.privacy == "SECRET" || find_entity(r.source_id) == nullptr || find_entity(r.target_id) == nullptr)
        return fail(msg::hidden_relation_removal);
      targets.relations.insert(r.id);
    }
    for (const domain::Event& e : snapshot.events)
      if (targets.entities.contains(e.entity_id)) targets.events.insert(e.id);
  }
  return targets;
}

}  // namespace capture
