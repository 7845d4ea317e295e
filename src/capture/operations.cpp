/*
 * Carries a capture through its states: a text becomes a PENDING capture, a proposal is tried
 * against the memory and recorded beside it, and that record is then revised, dismissed, confirmed
 * or undone. The overloads that own their snapshot edit it and pass it on. Those given `Valid`
 * check the borrowed snapshot first, copy it only when those checks pass, and end in
 * `ledger_outcome`; confirming and undoing leave that work to `confirm` and `undo`. Captures and
 * proposal records are joined by `capture_id`, and the PENDING status decides which of them may
 * still change.
 */
#include "capture/operations.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/parallel.h"
#include "base/text.h"
#include "capture/apply.h"
#include "capture/stage.h"
#include "domain/checks.h"
#include "domain/memory_change.h"

namespace capture {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

constexpr std::array<std::string_view, 3> input_types = {"text", "voice", "clipboard"};

// Touches pending records only: a CONFIRMED one must keep its status, since `already_confirmed`
// recognises a repeated confirm by it. The capture's own status is left to the caller.
void dismiss_pending_records(domain::Snapshot& snapshot, std::string_view capture_id) {
  for (ProposalRecord& r : snapshot.proposals)
    if (r.capture_id == capture_id && r.status == "PENDING") r.status = "DISMISSED";
}

// A template so that a const snapshot gives a pointer to const and a mutable one a pointer that
// can be written through. `front()` stands only inside `decltype` and is never run, so an empty
// list is fine.
template <class S>
auto pending_capture(S& snapshot, std::string_view id) -> decltype(&snapshot.captures.front()) {
  auto it = std::ranges::find_if(snapshot.captures,
                                 [&](const Capture& c) { return c.id == id && c.status == "PENDING"; });
  // Null covers both an unknown id and a capture that is no longer pending. The pointer leads into
  // the snapshot's own list, so it holds only until that list grows or the snapshot is moved away.
  return it == snapshot.captures.end() ? nullptr : &*it;
}

// A copy of the vault's memory, the one copy an operation on the ledger
// makes of it: its three long lists are copied in parts on a few threads,
// since copying tens of thousands of records, each a handful of texts, on
// one thread took a tenth of such a command.
domain::Snapshot copied(const domain::Snapshot& s) {
  // The members are copied by name, so one that is not listed here would keep its default value in
  // the copy and be lost at the next save.
  domain::Snapshot out;
  out.revision = s.revision;
  out.captures = s.captures;
  out.proposals = s.proposals;
  out.ai_config = s.ai_config;
  out.cloud_session = s.cloud_session;
  const std::size_t entities = s.entities.size(), relations = s.relations.size();
  // The three lists get their full size before the parts run. Each step then assigns to an element
  // that already exists, and no list reallocates while another thread writes to it.
  out.entities.resize(entities);
  out.relations.resize(relations);
  out.events.resize(s.events.size());
  // An entity, with its fields, is several times a relation or an event.
  const auto weight = [&](std::size_t i) -> std::size_t {
    // An entity with 4 fields weighs 2 + 3 * 4 = 14, as much as 14 relations or events.
    return i < entities ? 2 + 3 * s.entities[i].fields.size() : 1;
  };
  // One index runs over the three lists laid end to end. With 10 entities and 5 relations, index
  // 12 is relation 2 and index 17 is event 2.
  base::in_weighted_parts(entities + relations + s.events.size(), 1024, weight,
                          [&](std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i < end; ++i) {
                              if (i < entities) out.entities[i] = s.entities[i];
                              else if (i < entities + relations) out.relations[i - entities] = s.relations[i - entities];
                              else out.events[i - entities - relations] = s.events[i - entities - relations];
                            }
                          });
  return out;
}

// An operation's outcome that changed only the ledger of a valid snapshot:
// its memory still meets its rules, so the snapshot rules are the others.
std::expected<Outcome, std::string> ledger_outcome(domain::Snapshot next) {
  // Skips the rules on the memory itself, so it may only be given a snapshot whose entities,
  // relations and events are unchanged from a `Valid` one. After any other change the outcome
  // would be marked validated without having been checked.
  if (auto ok = domain::Snapshot::validate_beyond_memory(next); !ok) return std::unexpected(ok.error());
  return Outcome{std::move(next), {}, true, true};
}

}  // namespace

std::expected<void, std::string> check_text_capture(std::string_view text,
                                                    std::optional<std::string_view> input_type) {
  // The length counts the text as received, white space around it included,
  // and comes before the credential search so an oversized text is never
  // searched.
  if (base::text::blank(text) || base::text::length(text) > max_raw_text_chars) return fail(msg::capture_text);
  if (auto ok = domain::reject_credential(text); !ok) return ok;
  // An absent input type passes, but one that is given must match exactly: "Text" or an empty
  // string is refused.
  if (input_type && std::ranges::find(input_types, *input_type) == input_types.end()) return fail(msg::input_type);
  return {};
}

std::expected<Outcome, std::string> begin_text_capture(domain::Snapshot snapshot, std::string_view text,
                                                       std::optional<std::string_view> input_type,
                                                       const NewId& new_id) {
  if (auto ok = check_text_capture(text, input_type); !ok) return std::unexpected(ok.error());
  // The limit was applied to the untrimmed text, so what is stored can only be shorter. PENDING is
  // the status that `pending_capture` later looks for.
  snapshot.captures.push_back(Capture{new_id(), std::string(base::text::trim(text)),
                                      std::string(input_type.value_or("text")), domain::now(), "PENDING"});
  return Outcome{std::move(snapshot), {}, true};
}

std::expected<Outcome, std::string> begin_text_capture(Valid snapshot, std::string_view text,
                                                       std::optional<std::string_view> input_type,
                                                       const NewId& new_id) {
  // Checked before the copy, so a refused text costs none. The plain overload called next repeats
  // the checks on the same arguments.
  if (auto ok = check_text_capture(text, input_type); !ok) return std::unexpected(ok.error());
  auto begun = begin_text_capture(copied(snapshot.snapshot), text, input_type, new_id);
  if (!begun) return begun;
  return ledger_outcome(std::move(begun->snapshot));
}

namespace {

// The record staging adds and the dismissals it makes, once the content is
// stamped and proven to apply.
void add_staged(domain::Snapshot& snapshot, std::string_view capture_id, Proposal content, std::string provider,
                const NewId& new_id) {
  // Must come before the new record is appended: that one is pending for the same capture and
  // would be dismissed too. Afterwards it is the capture's only pending record.
  dismiss_pending_records(snapshot, capture_id);
  ProposalRecord record;
  record.id = new_id();
  record.capture_id = std::string(capture_id);
  record.status = "PENDING";
  record.content = std::move(content);
  record.provider = std::move(provider);
  record.created_at = domain::now();
  // The save raises the revision by one, so a record staged on revision 7 carries 8.
  record.base_revision = snapshot.revision + 1;
  snapshot.proposals.push_back(std::move(record));
}

}  // namespace

std::expected<Outcome, std::string> stage_proposal(domain::Snapshot snapshot, std::string_view capture_id,
                                                   Proposal content, std::string provider, const NewId& new_id) {
  const Capture* capture = pending_capture(snapshot, capture_id);
  if (!capture) return fail(msg::stage_capture_missing);
  // Stamps `content` in place before the trial, so the proposal that is tried is exactly the one
  // that is stored.
  if (auto ok = stage_versions(snapshot, content); !ok) return std::unexpected(ok.error());
  // Staging only proves that the proposal applies to the memory as it is now.
  if (auto trial = apply_proposal(snapshot, *capture, content, new_id); !trial)
    return std::unexpected(trial.error());
  add_staged(snapshot, capture_id, std::move(content), std::move(provider), new_id);
  return Outcome{std::move(snapshot), {}, true};
}

std::expected<Outcome, std::string> stage_proposal(Valid snapshot, std::string_view capture_id, Proposal content,
                                                   std::string provider, const NewId& new_id) {
  const domain::Snapshot& stored = snapshot.snapshot;
  const Capture* capture = pending_capture(stored, capture_id);
  if (!capture) return fail(msg::stage_capture_missing);
  if (auto ok = stage_versions(stored, content); !ok) return std::unexpected(ok.error());
  if (auto trial = proposal_applies(stored, *capture, content, new_id); !trial) return std::unexpected(trial.error());
  // `capture` still points into `stored`, not into this copy, so it serves the trial only and must
  // not be used to change `next`.
  domain::Snapshot next = copied(stored);
  add_staged(next, capture_id, std::move(content), std::move(provider), new_id);
  return ledger_outcome(std::move(next));
}

namespace {

// The pending record `proposal_id` of `snapshot` and its pending capture,
// with the checks of revising.
template <class S>
std::expected<std::pair<std::size_t, const Capture*>, std::string> revised_record(const S& snapshot,
                                                                                 std::string_view proposal_id,
                                                                                 const Proposal& content) {
  auto record = std::ranges::find_if(
      snapshot.proposals, [&](const ProposalRecord& r) { return r.id == proposal_id && r.status == "PENDING"; });
  if (record == snapshot.proposals.end()) return fail(msg::revise_record_missing);
  // A record can still be pending when its capture is not, so the capture is looked up separately
  // and has its own message.
  const Capture* capture = pending_capture(snapshot, record->capture_id);
  if (!capture) return fail(msg::capture_done);
  if (auto ok = guard_staged(snapshot, *record, content); !ok) return std::unexpected(ok.error());
  // Answers an index, not a pointer to the record, because the `Valid` form searches the borrowed
  // snapshot but revises a copy. The copy keeps the order of the proposals, so the index fits
  // both. The capture pointer belongs to the snapshot searched.
  return std::pair{static_cast<std::size_t>(record - snapshot.proposals.begin()), capture};
}

// Kept as it comes: the versions in it were already held to the staged
// ones, so there is nothing to stamp again.
void revise(domain::Snapshot& snapshot, std::size_t record, Proposal content) {
  snapshot.proposals[record].content = std::move(content);
  // Moves the base forward along with the content, which has just been tried against the present
  // memory. The record's id, status, provider and creation time stay as they were.
  snapshot.proposals[record].base_revision = snapshot.revision + 1;
}

}  // namespace

std::expected<Outcome, std::string> revise_proposal(domain::Snapshot snapshot, std::string_view proposal_id,
                                                    Proposal content) {
  auto found = revised_record(snapshot, proposal_id, content);
  if (!found) return std::unexpected(found.error());
  // The trial must come before `revise`, which moves `content` away.
  if (auto trial = apply_proposal(snapshot, *found->second, content); !trial) return std::unexpected(trial.error());
  revise(snapshot, found->first, std::move(content));
  return Outcome{std::move(snapshot), {}, true};
}

std::expected<Outcome, std::string> revise_proposal(Valid snapshot, std::string_view proposal_id, Proposal content) {
  const domain::Snapshot& stored = snapshot.snapshot;
  auto found = revised_record(stored, proposal_id, content);
  if (!found) return std::unexpected(found.error());
  if (auto trial = proposal_applies(stored, *found->second, content); !trial) return std::unexpected(trial.error());
  domain::Snapshot next = copied(stored);
  revise(next, found->first, std::move(content));
  return ledger_outcome(std::move(next));
}

std::expected<Outcome, std::string> dismiss_capture(domain::Snapshot snapshot, std::string_view capture_id) {
  Capture* capture = pending_capture(snapshot, capture_id);
  if (!capture) return fail(msg::dismiss_capture_missing);
  capture->status = "DISMISSED";
  dismiss_pending_records(snapshot, capture_id);
  return Outcome{std::move(snapshot), {}, true};
}

std::expected<Outcome, std::string> dismiss_capture(Valid snapshot, std::string_view capture_id) {
  // Looked up in the borrowed snapshot first, so a missing capture costs no copy. The plain
  // overload finds it again in the copy, where its status can be changed.
  if (!pending_capture(snapshot.snapshot, capture_id)) return fail(msg::dismiss_capture_missing);
  auto dismissed = dismiss_capture(copied(snapshot.snapshot), capture_id);
  if (!dismissed) return dismissed;
  return ledger_outcome(std::move(dismissed->snapshot));
}

namespace {

bool already_confirmed(const domain::Snapshot& snapshot, std::string_view proposal_id) {
  return std::ranges::any_of(snapshot.proposals, [&](const ProposalRecord& r) {
    return r.id == proposal_id && r.status == "CONFIRMED";
  });
}

}  // namespace

std::expected<Outcome, std::string> confirm_proposal(domain::Snapshot snapshot, std::string_view proposal_id,
                                                     const Proposal& content, const NewId& new_id) {
  // Confirming a second time succeeds without applying the proposal again. `content` is not
  // compared with what was confirmed, so a differing one is ignored.
  if (already_confirmed(snapshot, proposal_id)) return Outcome{std::move(snapshot), {}, false};
  return confirm(snapshot, proposal_id, content, new_id);
}

std::expected<Outcome, std::string> confirm_proposal(Valid snapshot, std::string_view proposal_id,
                                                     const Proposal& content, const NewId& new_id) {
  // Even with nothing to save, the outcome owns its snapshot, so the borrowed one is copied here.
  if (already_confirmed(snapshot.snapshot, proposal_id)) return Outcome{snapshot.snapshot, {}, false};
  return confirm(snapshot, proposal_id, content, new_id);
}

std::expected<Outcome, std::string> undo_proposal(domain::Snapshot snapshot, std::string_view proposal_id) {
  return undo(snapshot, proposal_id);
}

std::expected<Outcome, std::string> undo_proposal(Valid snapshot, std::string_view proposal_id) {
  // Does not pass through `ledger_outcome`, whose check leaves out the memory rules: undoing
  // changes the memory itself, not just the ledger.
  return undo(snapshot, proposal_id);
}

}  // namespace capture
