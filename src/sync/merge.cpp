#include "sync/merge.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "base/json.h"
#include "base/json_record.h"

namespace vellamor::sync {

namespace {

using base::json::Value;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Equality of two records as JSON values. Their members compared one by one
// settle nearly every pair without building a value (free JSON with the
// equality that tells 1 from 1.0); a pair whose members differ may still
// write equal values, so that answer is checked on the values themselves.
template <class R>
bool same_record(const R& a, const R& b) {
  if (base::json::same_members(a, b)) return true;
  return base::json::equal(base::json::to_value(a), base::json::to_value(b));
}

template <class R>
bool same_list(const std::vector<R>& a, const std::vector<R>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_record(a[i], b[i])) return false;
  return true;
}

// One collection of one side by id, in byte order, the later of two records
// with the same id winning. Every record of the five collections writes its
// id as the text member "id", so the typed id is the id the JSON form has.
template <class R>
std::vector<const R*> records_by_id(const std::vector<R>& list) {
  std::vector<const R*> out;
  out.reserve(list.size());
  for (const R& record : list) out.push_back(&record);
  const auto by_id = [](const R* a, const R* b) { return a->id < b->id; };
  // A side that a merge or a load put in id order needs no sorting.
  if (!std::is_sorted(out.begin(), out.end(), by_id)) std::stable_sort(out.begin(), out.end(), by_id);
  // Keep the last of every run of equal ids.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i + 1 == out.size() || out[i + 1]->id != out[i]->id) out[kept++] = out[i];
  out.resize(kept);
  return out;
}

// The record under `id` in a map walked in id order; `at` moves forward.
template <class R>
const R* take(const std::vector<const R*>& map, std::size_t& at, std::string_view id) {
  if (at < map.size() && map[at]->id == id) return map[at++];
  return nullptr;
}

// Walks maps in id order together: `visit(id, records)` once for every id of
// their union, in byte order, with each map's record under it or null.
template <class R, std::size_t N, class Visit>
void each_id(const std::array<const std::vector<const R*>*, N>& maps, Visit&& visit) {
  std::array<std::size_t, N> at{};
  for (;;) {
    std::string_view id;
    bool any = false;
    for (std::size_t k = 0; k < N; ++k) {
      const auto& map = *maps[k];
      if (at[k] < map.size() && (!any || map[at[k]]->id < id)) {
        id = map[at[k]]->id;
        any = true;
      }
    }
    if (!any) return;
    std::array<const R*, N> found{};
    for (std::size_t k = 0; k < N; ++k) found[k] = take(*maps[k], at[k], id);
    visit(id, found);
  }
}

// The first `max_label_chars` scalar values of valid UTF-8 text.
std::string cut_label(std::string_view text) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size() && chars < max_label_chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::string(text.substr(0, end));
}

// The label is taken from the record's JSON form, whatever its type: only a
// conflicting record is written out for it.
std::string conflict_label(const Value& record, std::string_view id) {
  for (const char* key : {"name", "rawText"}) {
    if (auto it = record.find(key); it != record.end() && it->is_string())
      return cut_label(it->get_ref<const std::string&>());
  }
  return cut_label(id);
}

enum class Outcome { drop, keep_local, keep_remote, conflict };

// The decision table, tried from the top.
template <class R>
Outcome decide(const R* b, const R* l, const R* r) {
  if (!l && !r) return Outcome::drop;
  if (l && !r) {
    if (!b) return Outcome::keep_local;
    return same_record(*b, *l) ? Outcome::drop : Outcome::conflict;
  }
  if (!l) {
    if (!b) return Outcome::keep_remote;
    return same_record(*b, *r) ? Outcome::drop : Outcome::conflict;
  }
  if (same_record(*l, *r)) return Outcome::keep_local;
  if (!b) return Outcome::conflict;
  if (same_record(*b, *l)) return Outcome::keep_remote;
  if (same_record(*b, *r)) return Outcome::keep_local;
  return Outcome::conflict;
}

// The five collections of one side by id.
struct Maps {
  std::vector<const domain::Entity*> entities;
  std::vector<const domain::Relation*> relations;
  std::vector<const domain::Event*> events;
  std::vector<const capture::Capture*> captures;
  std::vector<const capture::ProposalRecord*> proposals;
};

std::optional<Maps> maps_of(const domain::Snapshot& side) try {
  return Maps{records_by_id(side.entities), records_by_id(side.relations), records_by_id(side.events),
              records_by_id(side.captures), records_by_id(side.proposals)};
} catch (const std::exception&) {
  return std::nullopt;
}

// One collection merged: the three maps walked together, the union of their
// ids in byte order, each record kept is copied into `out`.
template <class R>
void merge_collection(const std::vector<const R*>& bm, const std::vector<const R*>& lm,
                      const std::vector<const R*>& rm, bool take_remote, std::vector<R>& out,
                      std::vector<std::string>& conflicts) {
  out.reserve(std::max(lm.size(), rm.size()));
  each_id<R, 3>({&bm, &lm, &rm}, [&](std::string_view id, const std::array<const R*, 3>& found) {
    const auto [bv, lv, rv] = found;
    Outcome outcome = decide(bv, lv, rv);
    if (outcome == Outcome::conflict) {
      conflicts.push_back(conflict_label(base::json::to_value(lv ? *lv : *rv), id));
      outcome = take_remote ? Outcome::keep_remote : Outcome::keep_local;
    }
    if (outcome == Outcome::keep_local && lv) out.push_back(*lv);
    if (outcome == Outcome::keep_remote && rv) out.push_back(*rv);
  });
}

// One collection of what an upload replaced: the remote's version of every
// record that the upload changed or removed, the id of every one it added.
template <class R>
void replaced_collection(const std::vector<R>& uploaded, const std::vector<R>& remote, std::vector<R>& records,
                         std::vector<std::string>& added) {
  const auto um = records_by_id(uploaded);
  const auto rm = records_by_id(remote);
  each_id<R, 2>({&um, &rm}, [&](std::string_view id, const std::array<const R*, 2>& found) {
    const auto [uv, rv] = found;
    if (!rv) added.emplace_back(id);
    else if (!uv || !same_record(*uv, *rv)) records.push_back(*rv);
  });
}

// One collection of `upload_base`.
template <class R>
std::vector<R> upload_base_collection(const std::vector<R>& uploaded, const std::vector<R>& before,
                                      const std::vector<std::string>& added, const std::vector<R>& remote) {
  const auto um = records_by_id(uploaded);
  const auto bm = records_by_id(before);
  const auto rm = records_by_id(remote);
  std::vector<std::string_view> new_ids(added.begin(), added.end());
  std::sort(new_ids.begin(), new_ids.end());
  std::vector<R> out;
  out.reserve(um.size());
  each_id<R, 3>({&um, &bm, &rm}, [&](std::string_view id, const std::array<const R*, 3>& found) {
    const auto [uv, bv, rv] = found;
    const bool touched = bv || std::binary_search(new_ids.begin(), new_ids.end(), id);
    const bool agrees = uv && rv ? same_record(*uv, *rv) : !uv && !rv;
    const R* kept = !touched || agrees ? uv : bv;
    if (kept) out.push_back(*kept);
  });
  return out;
}

}  // namespace

Replaced replaced(const domain::Snapshot& uploaded, const domain::Snapshot& remote) {
  Replaced out;
  replaced_collection(uploaded.entities, remote.entities, out.records.entities, out.added.entities);
  replaced_collection(uploaded.relations, remote.relations, out.records.relations, out.added.relations);
  replaced_collection(uploaded.events, remote.events, out.records.events, out.added.events);
  replaced_collection(uploaded.captures, remote.captures, out.records.captures, out.added.captures);
  replaced_collection(uploaded.proposals, remote.proposals, out.records.proposals, out.added.proposals);
  return out;
}

domain::Snapshot upload_base(const domain::Snapshot& uploaded, const Replaced& before,
                             const domain::Snapshot& remote) {
  domain::Snapshot out;
  const auto& was = before.records;
  out.entities = upload_base_collection(uploaded.entities, was.entities, before.added.entities, remote.entities);
  out.relations =
      upload_base_collection(uploaded.relations, was.relations, before.added.relations, remote.relations);
  out.events = upload_base_collection(uploaded.events, was.events, before.added.events, remote.events);
  out.captures = upload_base_collection(uploaded.captures, was.captures, before.added.captures, remote.captures);
  out.proposals =
      upload_base_collection(uploaded.proposals, was.proposals, before.added.proposals, remote.proposals);
  return out;
}

domain::Snapshot portable(const domain::Snapshot& snapshot) {
  domain::Snapshot out = snapshot;
  out.revision = 0;
  out.ai_config.reset();
  out.cloud_session.reset();
  return out;
}

std::expected<bool, std::string> equal(const domain::Snapshot& a, const domain::Snapshot& b) try {
  // The portable forms leave out the revision and the model configuration,
  // and write no captures or proposals member for an empty list: what is
  // left are the five lists, compared in order.
  return same_list(a.entities, b.entities) && same_list(a.relations, b.relations) &&
         same_list(a.events, b.events) && same_list(a.captures, b.captures) && same_list(a.proposals, b.proposals);
} catch (const std::exception&) {
  return fail(msg_equal_encode);
}

std::expected<MergeOutcome, std::string> merge(const domain::Snapshot& base, const domain::Snapshot& local,
                                               const domain::Snapshot& remote,
                                               const std::optional<std::string>& strategy) {
  // The merge works on the typed records rather than on JSON values built
  // from them: its comparisons answer as the values would (`same_record`),
  // and a record copied whole is what its JSON value reads back as, so the
  // merged lists are the snapshot the merged JSON object would read as. That
  // reading back has nothing left to refuse (no record of the five holds a
  // typed number that could be out of range, and free JSON is taken whole),
  // which is why "合并结构无效" cannot arise here.
  auto b = maps_of(base);
  if (!b) return fail(msg_base_encode);
  auto l = maps_of(local);
  if (!l) return fail(msg_local_encode);
  auto r = maps_of(remote);
  if (!r) return fail(msg_remote_encode);
  const bool take_remote = strategy && *strategy == "remote";

  MergeOutcome out;
  domain::Snapshot& merged = out.snapshot;
  merge_collection(b->entities, l->entities, r->entities, take_remote, merged.entities, out.conflicts);
  merge_collection(b->relations, l->relations, r->relations, take_remote, merged.relations, out.conflicts);
  merge_collection(b->events, l->events, r->events, take_remote, merged.events, out.conflicts);
  merge_collection(b->captures, l->captures, r->captures, take_remote, merged.captures, out.conflicts);
  merge_collection(b->proposals, l->proposals, r->proposals, take_remote, merged.proposals, out.conflicts);

  if (auto valid = domain::Snapshot::validate(merged); !valid) {
    out.conflicts.push_back(std::string(validation_conflict_prefix) + valid.error());
    out.snapshot = take_remote ? remote : local;
  }
  return out;
}

}  // namespace vellamor::sync
