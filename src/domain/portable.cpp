#include "domain/portable.h"

#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace domain {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

template <class T>
constexpr bool is_vector = false;
template <class T>
constexpr bool is_vector<std::vector<T>> = true;
template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// Equality of two records as JSON values, without building the values: the
// members of the record's key table compared one by one, free JSON with
// `base::json::equal` (so 1 and 1.0 differ). Walking the key table rather
// than naming members keeps it in step with the JSON form: a member outside
// the JSON form is not compared, a new member is.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, base::json::Value>) {
    return base::json::equal(a, b);
  } else if constexpr (base::json::Record<T>) {
    return std::apply([&](const auto&... f) { return (same(a.*(f.member), b.*(f.member)) && ...); },
                      base::json::Schema<T>::fields);
  } else if constexpr (is_vector<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  } else if constexpr (is_optional<T>) {
    // No record compared here holds optional free JSON, where none (written
    // as null) and a present null would have to count as equal.
    static_assert(!std::is_same_v<T, std::optional<base::json::Value>>);
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
  } else {
    return a == b;
  }
}

struct Triple {
  std::string_view source, type, target;
  bool operator==(const Triple&) const = default;
};

struct TripleHash {
  std::size_t operator()(const Triple& k) const {
    std::hash<std::string_view> h;
    std::size_t seed = h(k.source);
    seed ^= h(k.type) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.target) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

Triple triple(const Relation& r) { return {r.source_id, r.type, r.target_id}; }

// Id of a record -> the first record of the merged list with that id. The
// views and pointers lead into `current` and `incoming`, which stay put for
// the whole merge; the merged lists grow and may move their texts.
template <class R>
std::unordered_map<std::string_view, const R*> index_by_id(const std::vector<R>& list, std::size_t extra) {
  std::unordered_map<std::string_view, const R*> index;
  index.reserve(list.size() + extra);
  for (const R& r : list) index.try_emplace(r.id, &r);
  return index;
}

// Appends the incoming records whose id is new; a known id must carry the
// same record, else the merge fails with `conflict`.
template <class R>
std::expected<void, std::string> add_by_id(const std::vector<R>& known, const std::vector<R>& incoming,
                                           std::vector<R>& out, std::string_view conflict) {
  auto index = index_by_id(known, incoming.size());
  for (const R& r : incoming) {
    auto [it, added] = index.try_emplace(r.id, &r);
    if (added) {
      out.push_back(r);
    } else if (!same(*it->second, r)) {
      return fail(conflict);
    }
  }
  return {};
}

}  // namespace

std::expected<Snapshot, std::string> parse_import(std::string_view text) {
  if (text.size() > max_import_bytes) return fail(msg::import_too_large);
  auto file = base::json::from_text<NivarFile>(text);
  if (!file) return fail(msg::not_nivar);
  if (file->format != nivar_format || file->version != nivar_version) return fail(msg::nivar_version);
  if (auto r = Snapshot::validate(file->snapshot); !r) return std::unexpected(std::move(r.error()));
  return std::move(file->snapshot);
}

std::string pretty_text(const NivarFile& file) { return base::json::to_pretty(file); }

// Every lookup goes through a hash index of the merged lists (ids, and the
// source-type-target triple of relations), so a merge at the snapshot's caps
// stays linear; the result is the one a scan of the lists in order gives.
std::expected<Snapshot, std::string> Snapshot::merge(const Snapshot& current, const Snapshot& incoming) {
  if (auto r = validate(incoming); !r) return std::unexpected(std::move(r.error()));
  Snapshot out = current;

  if (auto r = add_by_id(current.entities, incoming.entities, out.entities, msg::import_entity_conflict); !r) {
    return std::unexpected(std::move(r.error()));
  }

  auto relations = index_by_id(current.relations, incoming.relations.size());
  std::unordered_set<Triple, TripleHash> triples;
  triples.reserve(current.relations.size() + incoming.relations.size());
  for (const Relation& r : current.relations) triples.insert(triple(r));
  for (const Relation& r : incoming.relations) {
    if (auto it = relations.find(r.id); it != relations.end()) {
      if (!same(*it->second, r)) return fail(msg::import_relation_conflict);
      continue;
    }
    // The same link under another id is already known: skipped silently,
    // whatever its note, privacy or time.
    if (!triples.insert(triple(r)).second) continue;
    relations.emplace(r.id, &r);
    out.relations.push_back(r);
  }

  if (auto r = add_by_id(current.events, incoming.events, out.events, msg::import_event_conflict); !r) {
    return std::unexpected(std::move(r.error()));
  }

  // What the id matching cannot see: an added field id used elsewhere, or
  // more records than the caps allow.
  if (auto r = validate(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace domain
