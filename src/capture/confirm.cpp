#include "capture/confirm.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "capture/intent.h"
#include "capture/stage.h"

namespace capture {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Where the first record of each id stands in a list.
template <class R>
std::unordered_map<std::string_view, std::size_t> positions(std::span<const R* const> records) {
  std::unordered_map<std::string_view, std::size_t> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) out.emplace(records[i]->id, i);
  return out;
}

// The records of a list, in its order, or only those whose id is in `ids`.
template <class R>
std::vector<const R*> listed(std::span<const R> records, const IdSet* ids = nullptr) {
  std::vector<const R*> out;
  if (!ids) out.reserve(records.size());
  for (const R& r : records)
    if (!ids || ids->contains(r.id)) out.push_back(&r);
  return out;
}

// Whether two records are equal as JSON values, without building a value
// for every record of the memory. Most records are untouched by one
// proposal and have the same members. Otherwise compact texts that are the
// same come from equal values, since the writer gives each value one text
// (keys in a fixed order, integers without and doubles always with a point
// or exponent). Only records whose texts differ, few after one proposal,
// are compared as values, which also settles the one case of equal values
// with different texts (0.0 and -0.0).
template <class R>
class SameValue {
 public:
  bool operator()(const R& a, const R& b) {
    if (base::json::same_members(a, b)) return true;
    a_text_.clear();
    b_text_.clear();
    base::json::append_compact(a_text_, a);
    base::json::append_compact(b_text_, b);
    return a_text_ == b_text_ || base::json::equal(base::json::to_value(a), base::json::to_value(b));
  }

 private:
  // Reused for every pair, so the comparison allocates only while they grow.
  std::string a_text_, b_text_;
};

template <class R>
std::expected<ChangedRecords<R>, std::string> changed(std::span<const R* const> before, std::span<const R* const> after) {
  // Building values allocates and the value library throws on failure; no
  // exception may leave the capture workflow.
  try {
    const auto in_before = positions<R>(before);
    const auto in_after = positions<R>(after);
    SameValue<R> same;
    ChangedRecords<R> out;
    // The verdict on each pair, kept from the first pass for the second:
    // -1 not compared yet, 0 different, 1 equal.
    std::vector<signed char> verdict(after.size(), -1);
    for (std::size_t i = 0; i < before.size(); ++i) {
      auto partner = in_after.find(before[i]->id);
      if (partner == in_after.end()) {
        out.before.push_back(*before[i]);
        continue;
      }
      const bool equal = same(*before[i], *after[partner->second]);
      if (in_before.at(before[i]->id) == i) verdict[partner->second] = equal ? 1 : 0;
      if (!equal) out.before.push_back(*before[i]);
    }
    for (std::size_t j = 0; j < after.size(); ++j) {
      auto partner = in_before.find(after[j]->id);
      if (partner == in_before.end()) {
        out.after.push_back(*after[j]);
        continue;
      }
      const bool equal = verdict[j] >= 0 ? verdict[j] == 1 : same(*before[partner->second], *after[j]);
      if (!equal) out.after.push_back(*after[j]);
    }
    return out;
  } catch (const std::exception&) {
    return fail(msg::change_encoding);
  }
}

template <class R>
std::expected<ChangedRecords<R>, std::string> changed(std::span<const R> before, std::span<const R> after,
                                                      const IdSet* ids = nullptr) {
  try {
    const std::vector<const R*> b = listed(before, ids);
    const std::vector<const R*> a = listed(after, ids);
    return changed<R>(std::span<const R* const>(b), std::span<const R* const>(a));
  } catch (const std::exception&) {
    return fail(msg::change_encoding);
  }
}

}  // namespace

std::expected<ChangedRecords<domain::Entity>, std::string> changed_records(std::span<const domain::Entity> before,
                                                                           std::span<const domain::Entity> after) {
  return changed(before, after);
}

std::expected<ChangedRecords<domain::Relation>, std::string> changed_records(
    std::span<const domain::Relation> before, std::span<const domain::Relation> after) {
  return changed(before, after);
}

std::expected<ChangedRecords<domain::Event>, std::string> changed_records(std::span<const domain::Event> before,
                                                                          std::span<const domain::Event> after) {
  return changed(before, after);
}

namespace {

// The snapshot rules over `next`, `change` applied to `snapshot` with the
// ledger then changed: in full, or, for a `valid` snapshot, the memory's
// rules only over what the change brings in (the full validation still
// names what breaks).
std::expected<void, std::string> next_keeps_rules(const domain::Snapshot& snapshot, const domain::MemoryChange& change,
                                                  const domain::Snapshot& next, bool valid) {
  if (valid && domain::change_keeps_rules(snapshot, change)) return domain::Snapshot::validate_beyond_memory(next);
  return domain::Snapshot::validate(next);
}

std::expected<Outcome, std::string> confirm_from(const domain::Snapshot& snapshot, std::string_view proposal_id,
                                                 const Proposal& proposal, const NewId& new_id, bool valid) {
  const auto& records = snapshot.proposals;
  auto record = std::ranges::find_if(records, [&](const ProposalRecord& r) { return r.id == proposal_id; });
  if (record == records.end()) return fail(msg::proposal_missing);
  // Confirming twice is harmless: the second call changes nothing and asks
  // for no save, so the revision stays where the first confirm left it.
  if (record->status == "CONFIRMED") return Outcome{snapshot, {}, false};
  if (record->status != "PENDING") return fail(msg::proposal_withdrawn);
  if (auto ok = guard_staged(snapshot, *record, proposal); !ok) return std::unexpected(ok.error());

  const auto& captures = snapshot.captures;
  auto capture = std::ranges::find_if(
      captures, [&](const Capture& c) { return c.id == record->capture_id && c.status == "PENDING"; });
  if (capture == captures.end()) return fail(msg::capture_done);

  // The applied memory meets the snapshot rules below, once, with the
  // ledger changes.
  auto applied = proposal_change(snapshot, *capture, proposal, new_id);
  if (!applied) return std::unexpected(applied.error());
  const domain::MemoryChange& change = applied->change;
  domain::Snapshot next = domain::changed_memory(snapshot, change);

  // In a valid snapshot every id is unique, so a record the change neither
  // took out, replaced nor added stands once, unchanged, on both sides:
  // only the records it names can differ.
  IdSet entity_ids, relation_ids, event_ids;
  const IdSet* named_entities = nullptr;
  const IdSet* named_relations = nullptr;
  const IdSet* named_events = nullptr;
  if (valid) {
    entity_ids = change.removed_entities;
    for (const auto& [position, e] : change.replaced_entities) {
      entity_ids.insert(snapshot.entities[position].id);
      entity_ids.insert(e.id);
    }
    for (const domain::Entity& e : change.added_entities) entity_ids.insert(e.id);
    relation_ids = change.removed_relations;
    for (const domain::Relation& r : change.added_relations) relation_ids.insert(r.id);
    event_ids = change.removed_events;
    for (const domain::Event& e : change.added_events) event_ids.insert(e.id);
    named_entities = &entity_ids;
    named_relations = &relation_ids;
    named_events = &event_ids;
  }
  auto entities = changed(std::span(snapshot.entities), std::span<const domain::Entity>(next.entities), named_entities);
  if (!entities) return std::unexpected(entities.error());
  auto relations =
      changed(std::span(snapshot.relations), std::span<const domain::Relation>(next.relations), named_relations);
  if (!relations) return std::unexpected(relations.error());
  auto events = changed(std::span(snapshot.events), std::span<const domain::Event>(next.events), named_events);
  if (!events) return std::unexpected(events.error());

  ProposalUndo undo;
  // The revision the coming save gives the snapshot; undo is offered only
  // while the stored revision is still this one.
  undo.applied_revision = snapshot.revision + 1;
  undo.before = ChangeRecords{std::move(entities->before), std::move(relations->before), std::move(events->before)};
  undo.after = ChangeRecords{std::move(entities->after), std::move(relations->after), std::move(events->after)};

  // Applying keeps the ledger as it was, so the positions found above hold
  // in the new snapshot too.
  for (ProposalRecord& r : next.proposals) r.undo.reset();
  ProposalRecord& confirmed = next.proposals[static_cast<std::size_t>(record - records.begin())];
  confirmed.status = "CONFIRMED";
  confirmed.content = proposal;
  confirmed.entity_ids = std::move(applied->touched_ids);
  confirmed.undo = std::move(undo);
  next.captures[static_cast<std::size_t>(capture - captures.begin())].status = "CONFIRMED";

  // The rules of the applied memory, and the undo data held to its size
  // limit among them.
  if (auto ok = next_keeps_rules(snapshot, change, next, valid); !ok) return std::unexpected(ok.error());

  std::vector<std::string> unlink;
  unlink.reserve(proposal.entities_to_delete.size());
  for (const ProposedRemoval& r : proposal.entities_to_delete) unlink.push_back(r.id);
  return Outcome{std::move(next), std::move(unlink), true, true};
}

std::expected<Outcome, std::string> undo_from(const domain::Snapshot& snapshot, std::string_view proposal_id,
                                              bool valid) {
  const auto& records = snapshot.proposals;
  auto record = std::ranges::find_if(
      records, [&](const ProposalRecord& r) { return r.id == proposal_id && r.status == "CONFIRMED"; });
  if (record == records.end() || !record->undo) return fail(msg::cannot_undo);
  const ProposalUndo& data = *record->undo;
  if (data.applied_revision != snapshot.revision) return fail(msg::saved_since_confirm);

  // Every record named in the undo data is taken out, and those of
  // `before` come back at the end of their lists, as they were.
  domain::MemoryChange change;
  auto name = [](IdSet& ids, const auto& before, const auto& after) {
    for (const auto& r : before) ids.insert(r.id);
    for (const auto& r : after) ids.insert(r.id);
  };
  name(change.removed_entities, data.before.entities, data.after.entities);
  name(change.removed_relations, data.before.relations, data.after.relations);
  name(change.removed_events, data.before.events, data.after.events);
  change.added_entities = data.before.entities;
  change.added_relations = data.before.relations;
  change.added_events = data.before.events;
  domain::Snapshot next = domain::changed_memory(snapshot, change);

  ProposalRecord& pending = next.proposals[static_cast<std::size_t>(record - records.begin())];
  // The revision the undo's own save gives the snapshot, so the proposal can
  // be confirmed again at once, removals included.
  pending.base_revision = data.applied_revision + 1;
  pending.status = "PENDING";
  pending.entity_ids.clear();
  pending.undo.reset();

  auto capture = std::ranges::find_if(next.captures, [&](const Capture& c) { return c.id == pending.capture_id; });
  if (capture == next.captures.end()) return fail(msg::capture_gone);
  capture->status = "PENDING";

  if (auto ok = next_keeps_rules(snapshot, change, next, valid); !ok) return std::unexpected(ok.error());

  // The entities of `after` that the restored memory no longer holds are
  // the ones the confirm created.
  IdSet gone;
  for (const domain::Entity& e : data.after.entities) gone.insert(e.id);
  for (const domain::Entity& e : next.entities) gone.erase(e.id);
  std::vector<std::string> unlink;
  for (const domain::Entity& e : data.after.entities)
    if (gone.contains(e.id)) unlink.push_back(e.id);
  return Outcome{std::move(next), std::move(unlink), true, true};
}

}  // namespace

std::expected<Outcome, std::string> confirm(const domain::Snapshot& snapshot, std::string_view proposal_id,
                                            const Proposal& proposal, const NewId& new_id) {
  return confirm_from(snapshot, proposal_id, proposal, new_id, false);
}

std::expected<Outcome, std::string> confirm(Valid snapshot, std::string_view proposal_id, const Proposal& proposal,
                                            const NewId& new_id) {
  return confirm_from(snapshot.snapshot, proposal_id, proposal, new_id, true);
}

std::expected<Outcome, std::string> undo(const domain::Snapshot& snapshot, std::string_view proposal_id) {
  return undo_from(snapshot, proposal_id, false);
}

std::expected<Outcome, std::string> undo(Valid snapshot, std::string_view proposal_id) {
  return undo_from(snapshot.snapshot, proposal_id, true);
}

}  // namespace capture
