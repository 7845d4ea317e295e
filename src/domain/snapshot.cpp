#include "domain/snapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/date.h"
#include "base/parallel.h"
#include "base/text.h"
#include "capture/records/event_date.h"
#include "domain/checks.h"
#include "domain/memory_change.h"

namespace domain {

namespace {

using Result = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set)
    if (value == v) return true;
  return false;
}

bool privacy_level(std::string_view p) { return one_of(p, {"PRIVATE", "PUBLIC", "SECRET"}); }

bool entity_status(std::string_view s) {
  return one_of(s, {"ACTIVE", "NEEDS_REVIEW", "PLANNED", "ARCHIVED", "INACTIVE"});
}

bool relation_type(std::string_view t) {
  return one_of(t, {"REGISTERED_WITH", "AUTHENTICATES_WITH", "RECOVERS_WITH", "OWNS_ADDRESS", "MANAGES", "USES",
                    "DEPENDS_ON", "HOSTS", "HOSTED_ON", "CONNECTED_VIA", "EXPOSED_AT", "SOURCE_IN", "DEPLOYED_ON",
                    "PAID_BY", "BILLED_FOR", "ISSUED_BY", "STORED_IN", "RELATED_TO", "OWNS", "MANAGED_BY"});
}

bool event_type(std::string_view t) {
  return one_of(t, {"EXPIRY", "RENEWAL", "REVIEW", "PAYMENT_DUE", "CANCELLATION", "REMINDER", "CUSTOM"});
}

bool event_status(std::string_view s) { return one_of(s, {"UPCOMING", "DONE", "DISMISSED", "UNKNOWN"}); }

bool renewal_policy(std::string_view p) { return one_of(p, {"MANUAL", "AUTO_RENEW", "DO_NOT_RENEW", "REVIEW"}); }

bool good_id(std::string_view id) { return !id.empty() && id.size() <= 200; }

// A text of at most `limit` bytes (empty allowed) that carries no credential.
Result bounded_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return fail(msg::text);
  return reject_credential(text);
}

bool timestamp(std::string_view text) { return base::parse_rfc3339(text).has_value(); }

// What keeps a field value from being stored and read back: arrays and
// objects nested deeper than `room` levels ("字段值嵌套过深"), or a double
// that no writer can write ("字段无法序列化"). The walk never goes deeper
// than `room` + 1, whatever the value.
std::optional<std::string_view> value_fault(const base::json::Value& v, std::size_t room) {
  if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) return msg::unserialisable;
    return std::nullopt;
  }
  if (!v.is_array() && !v.is_object()) return std::nullopt;
  if (room == 0) return msg::value_depth;
  for (const auto& e : v)
    if (auto fault = value_fault(e, room - 1)) return fault;
  return std::nullopt;
}

// The length limit and the credential scan, both of the value's compact
// text. Only an array or an object has that text built: a number, boolean
// or null is at most a few dozen bytes of digits, signs, `e`, `.` and the
// words true, false and null, which no credential marker matches; a
// string's text is the string between quotes with a few bytes escaped, and
// since no marker holds a quotation mark, a reverse solidus, a control
// character or a letter that can start an escape's tail, a marker is in
// the escaped text exactly when it is in the string itself. Tens of
// thousands of field values are checked on every load.
Result value_text_passes(const base::json::Value& v) {
  constexpr std::size_t limit = 100000;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Escaping at most sextuples a byte: only a long string needs counting.
    if (s.size() + 2 > limit) return fail(msg::value_length);
    if (6 * s.size() + 2 > limit && base::json::compact_size(v) > limit) return fail(msg::value_length);
    return reject_credential(s);
  }
  if (!v.is_array() && !v.is_object()) return {};
  const std::string json = base::json::compact(v);
  if (json.size() > limit) return fail(msg::value_length);
  return reject_credential(json);
}

bool value_agrees(const Field& f) {
  const base::json::Value& v = f.value;
  const std::string_view type = f.value_type;
  if (type == "text") return v.is_string();
  if (type == "url") {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return s.empty() || valid_url(s).has_value();
  }
  if (type == "date") {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return s.empty() || date(s).has_value();
  }
  if (type == "json") return true;
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  return false;
}

struct RelationKey {
  std::string_view source, type, target;
  bool operator==(const RelationKey&) const = default;
};

struct RelationKeyHash {
  std::size_t operator()(const RelationKey& k) const {
    std::hash<std::string_view> h;
    std::size_t seed = h(k.source);
    seed ^= h(k.type) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.target) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// A set of keys that borrow the snapshot's own texts, in one array (open
// addressing, linear probing): a memory's checks put a hundred thousand ids
// and more into sets, and a node allocated per id cost more than the rules.
template <class Key, class Hash>
class FlatSet {
 public:
  void reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }
  // Like the standard sets: `.second` is true when `key` was not there.
  std::pair<std::size_t, bool> insert(const Key& key) { return insert(key, static_cast<std::uint32_t>(Hash{}(key))); }
  // The same with the key's hash made already (the lower 32 bits of `Hash`).
  std::pair<std::size_t, bool> insert(const Key& key, std::uint32_t hash) {
    if (2 * (size_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
    std::size_t i = hash & (slots_.size() - 1);
    for (; slots_[i].used; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].hash == hash && slots_[i].key == key) return {i, false};
    slots_[i] = {key, hash, true};
    ++size_;
    return {i, true};
  }
  bool contains(const Key& key) const { return contains(key, static_cast<std::uint32_t>(Hash{}(key))); }
  bool contains(const Key& key, std::uint32_t hash) const {
    if (slots_.empty()) return false;
    for (std::size_t i = hash & (slots_.size() - 1); slots_[i].used; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].hash == hash && slots_[i].key == key) return true;
    return false;
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Key key{};
    std::uint32_t hash = 0;
    bool used = false;
  };
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & (capacity - 1);
      while (slots_[i].used) i = (i + 1) & (capacity - 1);
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

using TextSet = FlatSet<std::string_view, std::hash<std::string_view>>;

// The sets borrow the snapshot's own texts; nothing is copied.
struct Sets {
  TextSet ids;
  TextSet entity_ids;
  FlatSet<RelationKey, RelationKeyHash> relation_keys;
  // Field keys already found free of credentials: a memory repeats a few
  // dozen keys thousands of times, and folding a key for the word check is
  // the dearest part of a field's checks.
  std::unordered_set<std::string_view> clean_keys;
};

// Which of a record's rules a walk checks: all of them in their order
// (`whole`), only those that look at the record alone (`alone`: texts,
// names, dates, URLs, credentials), or only those that hold it against the
// rest of the memory (`shared`: unique ids, the entities a record names,
// duplicate relations). A memory meets every rule exactly when it passes an
// `alone` walk and a `shared` walk; only a `whole` walk tells which rule
// fails first.
enum class Walk { whole, alone, shared };

template <Walk W>
constexpr bool looks_alone = W != Walk::shared;
template <Walk W>
constexpr bool looks_shared = W != Walk::alone;

template <Walk W>
Result check_field(const Field& f, const Entity& owner, Sets& sets) {
  if (looks_alone<W> && !good_id(f.id)) return fail(msg::id);
  if (looks_shared<W> && !sets.ids.insert(f.id).second) return fail(msg::id);
  if constexpr (!looks_alone<W>) return {};
  if (f.entity_id != owner.id) return fail(msg::owner);
  if (base::text::blank(f.key) || f.key.size() > 400) return fail(msg::text);
  const bool clean_key = sets.clean_keys.contains(f.key);
  if (!clean_key) {
    if (auto r = reject_credential(f.key); !r) return r;
  }
  if (!privacy_level(f.privacy)) return fail(msg::privacy);
  if (!clean_key) {
    if (credential_key(f.key)) return fail(msg::credential_word);
    sets.clean_keys.insert(f.key);
  }
  if (!value_agrees(f)) return fail(msg::value_type);
  if (auto fault = value_fault(f.value, max_field_value_depth)) return fail(*fault);
  if (auto r = value_text_passes(f.value); !r) return r;
  if (f.source_of_truth) {
    const SourceOfTruth& s = *f.source_of_truth;
    if (!one_of(s.kind, {"NIVAR", "EXTERNAL"})) return fail(msg::source);
    if (s.provider) {
      if (auto r = bounded_text(*s.provider, 800); !r) return r;
    }
    if (s.reference) {
      if (auto r = bounded_text(*s.reference, 8000); !r) return r;
      if (s.reference->find("://") != std::string::npos) {
        if (auto r = valid_url(*s.reference); !r) return r;
      }
    }
  }
  return {};
}

template <Walk W>
Result check_entity(const Entity& e, Sets& sets) {
  if (looks_alone<W> && !good_id(e.id)) return fail(msg::id);
  if constexpr (looks_shared<W>) {
    if (!sets.ids.insert(e.id).second) return fail(msg::id);
    sets.entity_ids.insert(e.id);
  }
  if constexpr (looks_alone<W>) {
    if (base::text::blank(e.name) || e.name.size() > 2000) return fail(msg::text);
    if (auto r = reject_credential(e.name); !r) return r;
    if (auto r = bounded_text(e.category, 400); !r) return r;
    if (!entity_status(e.status)) return fail(msg::status);
    if (!privacy_level(e.privacy)) return fail(msg::privacy);
    if (!timestamp(e.created_at) || !timestamp(e.updated_at)) return fail(msg::timestamp);
    for (const std::string& tag : e.tags) {
      if (auto r = bounded_text(tag, 400); !r) return r;
    }
  }
  for (const Field& f : e.fields) {
    if (auto r = check_field<W>(f, e, sets); !r) return r;
  }
  return {};
}

template <Walk W>
Result check_relation(const Relation& r, Sets& sets) {
  if (looks_alone<W> && !good_id(r.id)) return fail(msg::id);
  if constexpr (looks_shared<W>) {
    if (!sets.ids.insert(r.id).second) return fail(msg::id);
    if (!sets.entity_ids.contains(r.source_id) || !sets.entity_ids.contains(r.target_id)) {
      return fail(msg::relation_end);
    }
  }
  if constexpr (looks_alone<W>) {
    if (r.source_id == r.target_id) return fail(msg::self_relation);
    if (!relation_type(r.type)) return fail(msg::relation_type);
  }
  if constexpr (looks_shared<W>) {
    if (!sets.relation_keys.insert({r.source_id, r.type, r.target_id}).second) return fail(msg::duplicate_relation);
  }
  if constexpr (looks_alone<W>) {
    if (!privacy_level(r.privacy)) return fail(msg::privacy);
    if (!timestamp(r.created_at)) return fail(msg::timestamp);
    if (r.note) {
      if (auto result = bounded_text(*r.note, 20000); !result) return result;
    }
  }
  return {};
}

template <Walk W>
Result check_event(const Event& e, Sets& sets) {
  if (looks_alone<W> && !good_id(e.id)) return fail(msg::id);
  if constexpr (looks_shared<W>) {
    if (!sets.ids.insert(e.id).second) return fail(msg::id);
    if (!sets.entity_ids.contains(e.entity_id)) return fail(msg::event_entity);
  }
  if constexpr (!looks_alone<W>) return {};
  if (!event_type(e.type)) return fail(msg::event_type);
  if (!event_status(e.status)) return fail(msg::event_status);
  if (e.status == "UPCOMING" && !e.due_at) return fail(msg::undated_upcoming);
  if (e.due_at) {
    auto r = e.due_precision ? capture::event_date(*e.due_at, *e.due_precision) : date(*e.due_at);
    if (!r) return r;
  }
  if (e.policy && !renewal_policy(*e.policy)) return fail(msg::policy);
  if (e.recurrence && !one_of(*e.recurrence, {"monthly", "yearly"})) return fail(msg::recurrence);
  if (e.note) {
    if (auto r = bounded_text(*e.note, 20000); !r) return r;
  }
  return {};
}

// Entities, relations and events walked in order, in one set of sets; the
// first broken rule's message.
template <Walk W>
Result walk_memory(const Snapshot& s) {
  Sets sets;
  if constexpr (looks_shared<W>) {
    std::size_t fields = 0;
    for (const Entity& e : s.entities) fields += e.fields.size();
    sets.ids.reserve(s.entities.size() + fields + s.relations.size() + s.events.size());
    sets.entity_ids.reserve(s.entities.size());
    sets.relation_keys.reserve(s.relations.size());
  }
  for (const Entity& e : s.entities) {
    if (auto r = check_entity<W>(e, sets); !r) return r;
  }
  for (const Relation& r : s.relations) {
    if (auto result = check_relation<W>(r, sets); !result) return result;
  }
  for (const Event& e : s.events) {
    if (auto r = check_event<W>(e, sets); !r) return r;
  }
  return {};
}

// Records below this many per thread are checked on fewer threads.
constexpr std::size_t min_records_per_part = 512;

// True when every entity, relation and event passes the rules that look at
// it alone. The records are checked on a few threads at once, each with
// sets of its own (only the cache of clean field keys is used).
bool each_alone_passes(const Snapshot& s) {
  const std::size_t entities = s.entities.size(), relations = s.relations.size();
  const std::size_t count = entities + relations + s.events.size();
  std::atomic<bool> broken = false;
  // An entity's rules, with its fields', are several times a relation's or
  // an event's; the entities lie together.
  const auto weight = [&](std::size_t i) -> std::size_t { return i < entities ? 2 + 3 * s.entities[i].fields.size() : 1; };
  base::in_weighted_parts(count, min_records_per_part, weight, [&](std::size_t begin, std::size_t end) {
    Sets sets;
    for (std::size_t i = begin; i < end && !broken.load(std::memory_order_relaxed); ++i) {
      const bool ok = i < entities               ? check_entity<Walk::alone>(s.entities[i], sets).has_value()
                      : i < entities + relations ? check_relation<Walk::alone>(s.relations[i - entities], sets).has_value()
                                                 : check_event<Walk::alone>(s.events[i - entities - relations], sets).has_value();
      if (!ok) broken = true;
    }
  });
  return !broken;
}

// The rules over the whole memory split by the hash of the texts they
// compare: a repeated id, relation key or a named entity can only be found
// among texts of equal hash, so each shard of hashes is checked on its own.
// The count is fixed, whatever the threads, so that a memory is cut the same
// way on every machine; and high enough that each shard's sets stay small
// blocks, which the allocator hands out again on the next load instead of
// fresh pages from the system.
constexpr std::size_t shards = 64;

std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 58) % shards; }

struct Hashed {
  std::uint64_t hash;
  std::string_view text;
};
struct HashedRelation {
  std::uint64_t hash;
  RelationKey key;
};

// What one part of the records puts into each shard.
struct Gathered {
  std::array<std::vector<Hashed>, shards> ids;         // every id, entities' too
  std::array<std::vector<Hashed>, shards> entity_ids;  // the entities' alone
  std::array<std::vector<Hashed>, shards> named;       // the entities relations and events name
  std::array<std::vector<HashedRelation>, shards> relations;
};

// True when every rule over the whole memory passes, as a `shared` walk
// answers, in two steps on a few threads: the records' texts hashed and
// sorted into shards by parts of the records, then each shard checked alone.
// Only whether the rules pass is known here; which one fails first is the
// fixed-order walk's to say.
bool shared_rules_pass(const Snapshot& s) {
  const std::size_t entities = s.entities.size(), relations = s.relations.size();
  const std::size_t count = entities + relations + s.events.size();
  // A small memory is walked once on this thread sooner than threads start.
  if (count < 2 * min_records_per_part) return walk_memory<Walk::shared>(s).has_value();

  std::vector<Gathered> parts;
  parts.reserve(base::max_parts);
  std::mutex parts_mutex;
  const auto weight = [&](std::size_t i) -> std::size_t { return i < entities ? 1 + s.entities[i].fields.size() : 1; };
  base::in_weighted_parts(count, min_records_per_part, weight, [&](std::size_t begin, std::size_t end) {
    Gathered g;
    const std::size_t room = (end - begin) / shards + 8;
    for (std::size_t t = 0; t < shards; ++t) g.ids[t].reserve(2 * room);
    const std::hash<std::string_view> hash;
    const auto add = [&](std::array<std::vector<Hashed>, shards>& to, std::string_view text) {
      const std::uint64_t h = hash(text);
      to[shard_of(h)].push_back({h, text});
      return h;
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (i < entities) {
        const Entity& e = s.entities[i];
        const std::uint64_t h = add(g.ids, e.id);
        g.entity_ids[shard_of(h)].push_back({h, e.id});
        for (const Field& f : e.fields) add(g.ids, f.id);
      } else if (i < entities + relations) {
        const Relation& r = s.relations[i - entities];
        add(g.ids, r.id);
        add(g.named, r.source_id);
        add(g.named, r.target_id);
        const RelationKey key{r.source_id, r.type, r.target_id};
        const std::uint64_t h = RelationKeyHash{}(key);
        g.relations[shard_of(h)].push_back({h, key});
      } else {
        const Event& e = s.events[i - entities - relations];
        add(g.ids, e.id);
        add(g.named, e.entity_id);
      }
    }
    std::lock_guard lock(parts_mutex);
    parts.push_back(std::move(g));
  });

  std::atomic<bool> broken = false;
  base::in_parts(shards, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end && !broken.load(std::memory_order_relaxed); ++t) {
      std::size_t id_count = 0, entity_count = 0, relation_count = 0;
      for (const Gathered& g : parts) {
        id_count += g.ids[t].size();
        entity_count += g.entity_ids[t].size();
        relation_count += g.relations[t].size();
      }
      TextSet ids, entity_ids;
      ids.reserve(id_count);
      entity_ids.reserve(entity_count);
      const auto low = [](std::uint64_t h) { return static_cast<std::uint32_t>(h); };
      bool ok = true;
      for (const Gathered& g : parts)
        for (const Hashed& h : g.ids[t]) ok = ids.insert(h.text, low(h.hash)).second && ok;
      for (const Gathered& g : parts)
        for (const Hashed& h : g.entity_ids[t]) entity_ids.insert(h.text, low(h.hash));
      for (const Gathered& g : parts)
        for (const Hashed& h : g.named[t]) ok = entity_ids.contains(h.text, low(h.hash)) && ok;
      FlatSet<RelationKey, RelationKeyHash> keys;
      keys.reserve(relation_count);
      for (const Gathered& g : parts)
        for (const HashedRelation& h : g.relations[t]) ok = keys.insert(h.key, low(h.hash)).second && ok;
      if (!ok) broken = true;
    }
  });
  return !broken;
}

}  // namespace

std::expected<std::uint64_t, std::string> next_revision(std::uint64_t revision) {
  if (revision == std::numeric_limits<std::uint64_t>::max()) return fail(msg::revision_exhausted);
  return revision + 1;
}

std::expected<void, std::string> Snapshot::validate(const Snapshot& s) {
  if (s.entities.size() > max_entities || s.relations.size() > max_relations || s.events.size() > max_events) {
    return fail(msg::count);
  }
  // The rules that look at one record alone are most of the work, and a
  // record's own rules need nothing of the others: they run on a few
  // threads, the rules over the whole memory on this one meanwhile. When
  // either finds a fault, the memory is walked again rule by rule in the
  // fixed order, so the answer is the first broken rule's, as always.
  bool alone = false;
  Result shared;
  base::side_by_side([&] { alone = each_alone_passes(s); }, [&] { shared = walk_memory<Walk::shared>(s); });
  if (!alone || !shared) {
    if (auto r = walk_memory<Walk::whole>(s); !r) return r;
  }
  return validate_beyond_memory(s);
}

std::expected<void, std::string> Snapshot::validate_after_own_rules(const Snapshot& s, bool each_passed) {
  if (s.entities.size() > max_entities || s.relations.size() > max_relations || s.events.size() > max_events) {
    return fail(msg::count);
  }
  // As in `validate`: only the walk in the fixed order tells which rule
  // fails first.
  if (!each_passed || !shared_rules_pass(s)) {
    if (auto r = walk_memory<Walk::whole>(s); !r) return r;
  }
  return validate_beyond_memory(s);
}

namespace {

// Runs `check` over sets holding only `clean_keys`, handed in and back.
template <class Check>
bool with_clean_keys(std::unordered_set<std::string_view>& clean_keys, Check&& check) {
  Sets sets;
  sets.clean_keys.swap(clean_keys);
  const bool ok = check(sets);
  sets.clean_keys.swap(clean_keys);
  return ok;
}

}  // namespace

bool OwnRules::passes(const Entity& e) {
  return with_clean_keys(clean_keys_, [&](Sets& sets) { return check_entity<Walk::alone>(e, sets).has_value(); });
}

bool OwnRules::passes(const Relation& r) {
  return with_clean_keys(clean_keys_, [&](Sets& sets) { return check_relation<Walk::alone>(r, sets).has_value(); });
}

bool OwnRules::passes(const Event& e) {
  return with_clean_keys(clean_keys_, [&](Sets& sets) { return check_event<Walk::alone>(e, sets).has_value(); });
}

std::expected<void, std::string> Snapshot::validate_beyond_memory(const Snapshot& s) {
  if (auto r = capture::validate_records(s.captures, s.proposals); !r) return r;
  if (s.ai_config) {
    if (auto r = ai::AiConfig::validate(*s.ai_config); !r) return r;
  }
  if (s.cloud_session) {
    if (auto r = cloud::CloudSession::validate(*s.cloud_session); !r) return r;
  }
  return {};
}

namespace {

// Visits the base records `changed_memory` keeps, in list order: `entity(e)`
// for each kept entity as it stands in the base, `replaced(e)` with the new
// content of each replaced one, `relation(r)` and `event(e)` for the kept
// ones.
struct Kept {
  const Snapshot& base;
  const MemoryChange& change;

  template <class OnEntity, class OnReplaced>
  void entities(OnEntity entity, OnReplaced replaced) const {
    auto next = change.replaced_entities.begin();
    const auto end = change.replaced_entities.end();
    for (std::size_t i = 0; i < base.entities.size(); ++i) {
      while (next != end && next->first < i) ++next;
      const Entity& e = base.entities[i];
      if (change.removed_entities.contains(e.id)) continue;
      if (next != end && next->first == i)
        replaced(next->second);
      else
        entity(e);
    }
  }
  template <class OnRelation>
  void relations(OnRelation relation) const {
    for (const Relation& r : base.relations)
      if (!change.removed_relations.contains(r.id)) relation(r);
  }
  template <class OnEvent>
  void events(OnEvent event) const {
    for (const Event& e : base.events)
      if (!change.removed_events.contains(e.id)) event(e);
  }
};

}  // namespace

Snapshot changed_memory(const Snapshot& base, const MemoryChange& change) {
  Snapshot out;
  out.revision = base.revision;
  const Kept kept{base, change};
  out.entities.reserve(base.entities.size() + change.added_entities.size());
  kept.entities([&](const Entity& e) { out.entities.push_back(e); },
                [&](const Entity& e) { out.entities.push_back(e); });
  out.entities.insert(out.entities.end(), change.added_entities.begin(), change.added_entities.end());
  out.relations.reserve(base.relations.size() + change.added_relations.size());
  kept.relations([&](const Relation& r) { out.relations.push_back(r); });
  out.relations.insert(out.relations.end(), change.added_relations.begin(), change.added_relations.end());
  out.events.reserve(base.events.size() + change.added_events.size());
  kept.events([&](const Event& e) { out.events.push_back(e); });
  out.events.insert(out.events.end(), change.added_events.begin(), change.added_events.end());
  out.captures = base.captures;
  out.proposals = base.proposals;
  out.ai_config = base.ai_config;
  out.cloud_session = base.cloud_session;
  return out;
}

bool change_keeps_rules(const Snapshot& base, const MemoryChange& change) {
  // The kept records passed every rule that looks at one record alone, as
  // part of the base, and are distinct among themselves (the base's ids and
  // relation keys were). The new ones are checked here in full, into sets
  // that hold only what is new, except `entity_ids`, which holds every
  // entity of the result; then each kept record's ids, relation key, ends
  // and owner are held against the new ones.
  const Kept kept{base, change};
  Sets fresh;
  std::vector<const Entity*> kept_entities;
  kept_entities.reserve(base.entities.size());
  std::size_t replaced = 0;
  bool ok = true;
  kept.entities([&](const Entity& e) { kept_entities.push_back(&e); },
                [&](const Entity& e) {
                  ++replaced;
                  ok = ok && check_entity<Walk::whole>(e, fresh).has_value();
                });
  if (!ok) return false;
  for (const Entity& e : change.added_entities)
    if (!check_entity<Walk::whole>(e, fresh)) return false;
  fresh.entity_ids.reserve(kept_entities.size() + fresh.entity_ids.size());
  for (const Entity* e : kept_entities) fresh.entity_ids.insert(e->id);
  for (const Relation& r : change.added_relations)
    if (!check_relation<Walk::whole>(r, fresh)) return false;
  for (const Event& e : change.added_events)
    if (!check_event<Walk::whole>(e, fresh)) return false;

  for (const Entity* e : kept_entities) {
    if (fresh.ids.contains(e->id)) return false;
    for (const Field& f : e->fields)
      if (fresh.ids.contains(f.id)) return false;
  }
  std::size_t relations = change.added_relations.size();
  kept.relations([&](const Relation& r) {
    ++relations;
    ok = ok && !fresh.ids.contains(r.id) && fresh.entity_ids.contains(r.source_id) &&
         fresh.entity_ids.contains(r.target_id) &&
         !fresh.relation_keys.contains({r.source_id, r.type, r.target_id});
  });
  std::size_t events = change.added_events.size();
  kept.events([&](const Event& e) {
    ++events;
    ok = ok && !fresh.ids.contains(e.id) && fresh.entity_ids.contains(e.entity_id);
  });
  const std::size_t entities = kept_entities.size() + replaced + change.added_entities.size();
  return ok && entities <= max_entities && relations <= max_relations && events <= max_events;
}

}  // namespace domain
