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

constexpr std::array<const char*, 5> collections = {"entities", "relations", "events", "captures", "proposals"};

// The portable form written as a JSON value, without copying the snapshot
// first: the cloud session is in no JSON form, so dropping the revision and
// the model configuration from the value is all there is to it.
std::optional<Value> portable_value(const domain::Snapshot& snapshot) try {
  Value value = base::json::to_value(snapshot);
  if (!value.is_object()) return std::nullopt;
  value["revision"] = Value(std::uint64_t{0});
  value.erase("aiConfig");
  return value;
} catch (const std::exception&) {
  return std::nullopt;
}

struct Entry {
  std::string_view id;
  Value* record;
};

// One collection of one side by id, in byte order, the later of two records
// with the same id winning. A record without a text id counts under the
// empty id; the snapshot rules never let one through.
std::vector<Entry> records_by_id(Value& side, const char* collection) {
  std::vector<Entry> out;
  auto member = side.find(collection);
  if (member == side.end() || !member->is_array()) return out;
  out.reserve(member->size());
  for (Value& record : *member) {
    std::string_view id;
    if (record.is_object()) {
      if (auto it = record.find("id"); it != record.end() && it->is_string()) id = it->get_ref<const std::string&>();
    }
    out.push_back({id, &record});
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  // Keep the last of every run of equal ids.
  std::vector<Entry> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i + 1 == out.size() || out[i + 1].id != out[i].id) kept.push_back(out[i]);
  return kept;
}

// The record under `id` in a map walked in id order; `at` moves forward.
Value* take(const std::vector<Entry>& map, std::size_t& at, std::string_view id) {
  if (at < map.size() && map[at].id == id) return map[at++].record;
  return nullptr;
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

std::string conflict_label(const Value& record, std::string_view id) {
  for (const char* key : {"name", "rawText"}) {
    if (auto it = record.find(key); it != record.end() && it->is_string())
      return cut_label(it->get_ref<const std::string&>());
  }
  return cut_label(id);
}

enum class Outcome { drop, keep_local, keep_remote, conflict };

// The decision table, tried from the top.
Outcome decide(const Value* b, const Value* l, const Value* r) {
  using base::json::equal;
  if (!l && !r) return Outcome::drop;
  if (l && !r) {
    if (!b) return Outcome::keep_local;
    return equal(*b, *l) ? Outcome::drop : Outcome::conflict;
  }
  if (!l) {
    if (!b) return Outcome::keep_remote;
    return equal(*b, *r) ? Outcome::drop : Outcome::conflict;
  }
  if (equal(*l, *r)) return Outcome::keep_local;
  if (!b) return Outcome::conflict;
  if (equal(*b, *l)) return Outcome::keep_remote;
  if (equal(*b, *r)) return Outcome::keep_local;
  return Outcome::conflict;
}

// True when each of the five collections writes the same compact text on
// both sides. The writer is deterministic, so the same text means the same
// JSON value; different texts can still be equal values (-0.0 and 0.0), so
// only the answer true is final.
bool same_text(const domain::Snapshot& a, const domain::Snapshot& b) {
  return base::json::to_compact(a.entities) == base::json::to_compact(b.entities) &&
         base::json::to_compact(a.relations) == base::json::to_compact(b.relations) &&
         base::json::to_compact(a.events) == base::json::to_compact(b.events) &&
         base::json::to_compact(a.captures) == base::json::to_compact(b.captures) &&
         base::json::to_compact(a.proposals) == base::json::to_compact(b.proposals);
}

}  // namespace

domain::Snapshot portable(const domain::Snapshot& snapshot) {
  domain::Snapshot out = snapshot;
  out.revision = 0;
  out.ai_config.reset();
  out.cloud_session.reset();
  return out;
}

std::expected<bool, std::string> equal(const domain::Snapshot& a, const domain::Snapshot& b) {
  // Most comparisons of a pass find the sides equal: the texts settle that
  // at a fraction of the cost of building two values.
  try {
    if (same_text(a, b)) return true;
  } catch (const std::exception&) {
    return fail(msg_equal_encode);
  }
  auto left = portable_value(a);
  if (!left) return fail(msg_equal_encode);
  auto right = portable_value(b);
  if (!right) return fail(msg_equal_encode);
  return base::json::equal(*left, *right);
}

std::expected<MergeOutcome, std::string> merge(const domain::Snapshot& base, const domain::Snapshot& local,
                                               const domain::Snapshot& remote,
                                               const std::optional<std::string>& strategy) {
  auto b = portable_value(base);
  if (!b) return fail(msg_base_encode);
  auto l = portable_value(local);
  if (!l) return fail(msg_local_encode);
  auto r = portable_value(remote);
  if (!r) return fail(msg_remote_encode);
  const bool take_remote = strategy && *strategy == "remote";

  Value result = Value::object();
  result["revision"] = Value(std::uint64_t{0});
  MergeOutcome out;
  for (const char* collection : collections) {
    const auto bm = records_by_id(*b, collection);
    const auto lm = records_by_id(*l, collection);
    const auto rm = records_by_id(*r, collection);
    Value merged = Value::array();
    std::size_t bi = 0, li = 0, ri = 0;
    // The three maps walked together: the union of their ids in byte order.
    while (bi < bm.size() || li < lm.size() || ri < rm.size()) {
      std::string_view id;
      bool any = false;
      for (auto [map, at] : {std::pair{&bm, bi}, std::pair{&lm, li}, std::pair{&rm, ri}}) {
        if (at < map->size() && (!any || (*map)[at].id < id)) {
          id = (*map)[at].id;
          any = true;
        }
      }
      // Copied before the records move into the result.
      const std::string key(id);
      Value* bv = take(bm, bi, key);
      Value* lv = take(lm, li, key);
      Value* rv = take(rm, ri, key);
      Outcome outcome = decide(bv, lv, rv);
      if (outcome == Outcome::conflict) {
        out.conflicts.push_back(conflict_label(lv ? *lv : *rv, key));
        outcome = take_remote ? Outcome::keep_remote : Outcome::keep_local;
      }
      // Every side's values are this merge's own, so kept records move.
      if (outcome == Outcome::keep_local && lv) merged.push_back(std::move(*lv));
      if (outcome == Outcome::keep_remote && rv) merged.push_back(std::move(*rv));
    }
    result[collection] = std::move(merged);
  }

  auto snapshot = base::json::from_value<domain::Snapshot>(std::move(result));
  if (!snapshot) return fail(msg_merge_shape);
  if (auto valid = domain::Snapshot::validate(*snapshot); !valid) {
    out.conflicts.push_back(std::string(validation_conflict_prefix) + valid.error());
    out.snapshot = take_remote ? remote : local;
    return out;
  }
  out.snapshot = std::move(*snapshot);
  return out;
}

}  // namespace vellamor::sync
