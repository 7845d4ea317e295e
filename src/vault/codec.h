// The record codec: a whole snapshot as a list of encrypted records under an
// integrity manifest, and back.
//
// Every item of a snapshot (entity, relation, event, capture, proposal
// record, model configuration, cloud session) becomes one `EncryptedRecord`
// whose plaintext is a `Record` {"kind", "data"}, under a fresh random
// record id and nonce. The ids of one encode ascend along the items, so a
// list read back in id order (as the store hands records over) keeps the
// order of every list of the snapshot. One more record, the `Manifest` under
// the id "manifest", always last, holds the snapshot's revision and the sorted
// [record id, record hash] pairs of all item records, so that a record that
// is missing, added, replaced or swapped is found before any item is read.
// Every record is authenticated over `record_aad(vaultId, recordId)`.
//
// The codec is pure: it reads its arguments, touches no file, keeps no state,
// and wipes every plaintext it produced or decrypted, on every path. Safe to
// run on several threads at once over different arguments.
//
// `encode_snapshot` and `decode_snapshot` are the codec of the memory's
// `domain::Snapshot`. They are built from templates over the item types:
// `BasicRecord` (the plaintext wrapper), `seal_items` (steps after the
// validation of an encode), `check_records` / `verify_records` (the checks of
// a decode before any item is read), `open_records` (the items decrypted and
// read), and `encode_items` / `decode_items`, which walk the
// members `entities`, `relations`, `events`, `captures`, `proposals`,
// `ai_config`, `cloud_session` and `revision` of a snapshot type.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/parallel.h"
#include "base/random.h"
#include "base/secret.h"
#include "domain/snapshot.h"
#include "vault/crypto.h"
#include "vault/formats.h"

namespace vault {

// ------------------------------------------------------------ limits

// Over a whole list of records, the manifest included.
inline constexpr std::size_t max_records = 260002;
// Sum of the ciphertext lengths (tags included, nonces not).
inline constexpr std::size_t max_ciphertext_bytes = 67108864;
// Checked when decoding.
inline constexpr std::size_t max_record_id_bytes = 100;

inline constexpr std::string_view manifest_id = "manifest";

// ------------------------------------------------------------ Record

// The seven item kinds, in the order the encoder writes them; the names are
// the stored "kind" texts, compared exactly.
enum class RecordKind : std::uint8_t { entity, relation, event, capture, proposal, ai_config, cloud_session };
inline constexpr std::array<std::string_view, 7> record_kind_names = {
    "Entity", "Relation", "Event", "Capture", "Proposal", "AiConfig", "CloudSession"};

inline std::string_view record_kind_name(RecordKind kind) { return record_kind_names[static_cast<std::size_t>(kind)]; }
std::optional<RecordKind> record_kind(std::string_view name);

// The plaintext of an item record: one item of the kind whose position its
// type has in `Items` (entity first, cloud session last).
//
// JSON: {"kind": name, "data": item}, written in that order. Read: the two
// keys in either order, each once and both required; any other key skipped
// with its value; or an array [kind, data]. "data" is read by the item's own
// reader; when it comes before "kind" its text is buffered (and wiped) and
// read once the kind is known.
template <class... Items>
  requires(sizeof...(Items) == 7)
struct BasicRecord {
  std::variant<Items...> item;
  RecordKind kind() const { return static_cast<RecordKind>(item.index()); }
};

// Writes the Record JSON of one item without copying it into a Record.
template <class T>
void write_record(base::json::Writer& w, RecordKind kind, const T& item) {
  w.begin_object();
  w.key("kind");
  w.string(record_kind_name(kind));
  w.key("data");
  base::json::Codec<T>::write(w, item);
  w.end_object();
}

// ------------------------------------------------------------ Manifest

// One [record id, record hash] pair: a JSON array of two strings.
struct RecordHash {
  std::string id;
  std::string hash;
  auto operator<=>(const RecordHash&) const = default;
};

// The integrity record. `record_hashes` is sorted by id, then by hash,
// comparing bytes; the manifest itself is not listed.
struct Manifest {
  std::uint64_t revision = 0;
  std::vector<RecordHash> record_hashes;
  bool operator==(const Manifest&) const = default;
};

// SHA-256 of the record's nonce followed by its ciphertext (tag included),
// as 64 lower-case hex digits. The id is not hashed; the associated data
// binds it instead.
std::string record_hash(const EncryptedRecord& record);
std::string record_hash(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext);

// The sorted (id, hash) pairs of `records`, skipping the entry `skip` (the
// manifest's position, or records.size() for none).
std::vector<RecordHash> sorted_record_hashes(std::span<const EncryptedRecord> records, std::size_t skip);

// ------------------------------------------------------------ encoding

inline constexpr std::string_view record_too_deep = "记录嵌套层级超过读取上限，未修改数据库";

// One item waiting to be sealed: its kind, and how to write its Record JSON.
struct PendingItem {
  RecordKind kind;
  const void* item;
  void (*write)(base::json::Writer&, RecordKind, const void*);
};

template <class T>
PendingItem pending_item(RecordKind kind, const T& item) {
  return {kind, &item, [](base::json::Writer& w, RecordKind k, const void* p) {
            write_record(w, k, *static_cast<const T*>(p));
          }};
}

// Seals the items in the given order, then closes the list with the manifest.
//
// Each item gets a fresh version-4 record id and a fresh random nonce (both
// drawn in blocks; the ids sorted and given out in item order, so the list
// is in id order with the manifest, whose id sorts after every UUID, last),
// has its Record JSON written into a wiping buffer, is encrypted under
// `record_aad(vaultId, id)`, and the buffer is wiped. The items are sealed
// on a few threads at once, each writing only its own records; the outcome
// is what sealing them one after the other gives, the first failing item's
// message included: "记录嵌套层级超过读取上限，未修改数据库" when its Record
// JSON nests deeper than the readers' 127 levels, otherwise the message of
// `CryptoProvider::encrypt`. Then the manifest, with the given revision
// (never changed here), is encrypted under "manifest", and the limits are
// checked on the finished list: "记录容量超过限制，未修改数据库" over
// 260,002 records or 64 MiB of ciphertext. The items must outlive the call.
// `hashes`, when given, receives the manifest's sorted pairs. `stream`, when
// given, hands the items' records over in order while later ones are still
// being sealed (see `SealedStream`).
class SealedStream;
std::expected<std::vector<EncryptedRecord>, std::string> seal_items(std::span<const std::uint8_t> key,
                                                                    std::string_view vault_id,
                                                                    std::span<const PendingItem> items,
                                                                    std::uint64_t revision,
                                                                    std::vector<RecordHash>* hashes = nullptr,
                                                                    SealedStream* stream = nullptr);

// The items' records of one `seal_items` call, handed to one reader in item
// order as they are sealed, so that a save stores the first records while
// the last are still being sealed. The stream holds the records it has
// handed out for as long as it lives when the seal fails; when the seal
// succeeds they move, unchanged in place, into its result. The manifest is
// not part of the stream: it comes with the result. One thread seals, one
// reads.
class SealedStream {
 public:
  SealedStream() = default;
  SealedStream(const SealedStream&) = delete;
  SealedStream& operator=(const SealedStream&) = delete;

  // The records sealed from index `from` on, as many as are ready in a row,
  // waited for; empty once the seal has stopped with none ready past `from`
  // (every item sealed, or a failure that the seal's result gives).
  std::span<const EncryptedRecord> after(std::size_t from);
  // Marks the seal as stopped; called on every path out of a seal (by
  // `seal_items` itself, and by whoever runs it, should it never start).
  void end();

 private:
  friend std::expected<std::vector<EncryptedRecord>, std::string> seal_items(std::span<const std::uint8_t>,
                                                                            std::string_view,
                                                                            std::span<const PendingItem>,
                                                                            std::uint64_t, std::vector<RecordHash>*,
                                                                            SealedStream*);
  void begin(std::size_t count, std::size_t chunk);
  void sealed(std::size_t chunk);

  std::mutex mutex_;
  std::condition_variable changed_;
  // Sized before the first record is sealed, with room for the manifest.
  std::vector<EncryptedRecord> records_;
  const EncryptedRecord* first_ = nullptr;
  std::size_t count_ = 0;
  std::size_t chunk_ = 1;
  std::vector<char> done_;  // per chunk of `chunk_` items
  std::size_t ready_ = 0;   // records [0, ready_) are sealed
  bool ended_ = false;
};

// ------------------------------------------------------------ decoding

// Records below this many per thread are not worth a thread of their own.
inline constexpr std::size_t min_records_per_thread = 256;

// The failure of the lowest index among parts running at once.
class FirstFailure {
 public:
  // True when a failure at an index below `i` is known: work past it is moot.
  // Asked once per item by every thread, so it takes no lock.
  bool before(std::size_t i) const { return index_.load(std::memory_order_relaxed) < i; }
  void set(std::size_t i, std::string message) {
    std::lock_guard lock(mutex_);
    if (i < index_.load(std::memory_order_relaxed)) {
      index_.store(i, std::memory_order_relaxed);
      message_ = std::move(message);
    }
  }
  // SIZE_MAX when nothing failed. Read once the parts have ended.
  std::size_t index() const { return index_.load(std::memory_order_relaxed); }
  std::string take_message() { return std::move(message_); }

 private:
  std::mutex mutex_;
  std::atomic<std::size_t> index_ = SIZE_MAX;
  std::string message_;
};

// The checks of a decode that need no key, in order: the limits
// ("记录容量超过限制"), the ids ("重复或无效存储 ID": repeated or over 100
// bytes) and the manifest's presence ("完整性清单缺失，数据已损坏"); and what
// the manifest's [record id, record hash] pairs are to be: the SHA-256 of
// every record (the manifest's left empty) and the positions of all records
// but the manifest in ascending id order (the ids being distinct, the order
// of the pairs). Nothing is decrypted, so this may run while the key is
// still being derived; it keeps 36 bytes a record, no text of its own, so
// that it adds little beside the derivation's memory.
struct CheckedRecords {
  std::size_t manifest_index = 0;
  std::vector<std::array<std::uint8_t, 32>> digests;
  std::vector<std::uint32_t> order;
};
// With `one_thread`, the hashes are made on the calling thread alone (see
// `VaultService::read_and_derive`).
std::expected<CheckedRecords, std::string> check_records(std::span<const EncryptedRecord> records,
                                                         bool one_thread = false);

// Every check of a decode that comes before the items are read, in order:
// those of `check_records`, the manifest's decryption (the message of
// `CryptoProvider::decrypt`), its form ("完整性清单损坏") and the record
// hashes against it ("完整性校验失败：记录缺失或被篡改"). Nothing but the
// manifest is decrypted.
struct VerifiedRecords {
  std::uint64_t revision = 0;
  std::size_t manifest_index = 0;
  // The manifest's [record id, record hash] pairs, which the records matched;
  // possibly empty when the caller said it keeps none.
  std::vector<RecordHash> record_hashes;
};
// With `keep_pairs` false the caller only decodes and keeps no pairs: the
// checks are the same, but no text is made for them when the manifest is
// the one an encode writes.
std::expected<VerifiedRecords, std::string> verify_records(std::span<const std::uint8_t> key,
                                                           std::string_view vault_id,
                                                           std::span<const EncryptedRecord> records,
                                                           bool keep_pairs = true);
// `verify_records` for records that `check_records` answered `checked`
// for: the checks from the manifest's decryption on.
std::expected<VerifiedRecords, std::string> verify_checked(std::span<const std::uint8_t> key,
                                                           std::string_view vault_id,
                                                           std::span<const EncryptedRecord> records,
                                                           CheckedRecords checked, bool keep_pairs = true);

inline constexpr std::string_view record_structure_damaged = "加密记录结构损坏";

// The item records of a verified list, opened: each decrypted and read as a
// `Record`, its plaintext wiped as soon as it has been read. The records are
// opened on a few threads at once, each keeping its own in order; `parts`
// holds them part after part, so walking the parts in order meets the
// records in the given order. When a record fails, `failure` is its message
// ("加密记录结构损坏" when it is not a `Record`, else that of
// `CryptoProvider::decrypt`), and `parts` holds exactly the records before
// it: read one by one, they would have been met first.
//
// Each item is also put to `Rules` as soon as it has been read, on the
// thread that read it (one `Rules` per part): `own_rules_passed` is false
// when one of the items opened did not pass.
template <class Record>
struct OpenedRecords {
  std::vector<std::vector<Record>> parts;
  std::optional<std::string> failure;
  bool own_rules_passed = true;
};

// Items put to no rules of their own while they are opened.
struct NoOwnRules {
  bool passes(const auto&) { return true; }
};

// The memory's entities, relations and events put to the rules that look at
// each alone (`domain::OwnRules`) while they are still at hand; the other
// items are checked with the whole snapshot.
struct MemoryOwnRules {
  domain::OwnRules rules;
  bool passes(const domain::Entity& e) { return rules.passes(e); }
  bool passes(const domain::Relation& r) { return rules.passes(r); }
  bool passes(const domain::Event& e) { return rules.passes(e); }
  bool passes(const auto&) { return true; }
};

// How many opened records a thread keeps in one block (see `open_records`).
inline constexpr std::size_t open_run = 64;

template <class Record, class Rules = NoOwnRules>
OpenedRecords<Record> open_records(std::span<const std::uint8_t> key, std::string_view vault_id,
                                   std::span<const EncryptedRecord> records, std::size_t manifest_index) {
  struct Part {
    std::size_t begin = 0;
    std::vector<Record> records;
  };
  std::vector<Part> parts;
  parts.reserve(records.size() / open_run + base::max_parts);
  std::mutex parts_mutex;
  FirstFailure failure;
  std::atomic<bool> own_rules_passed = true;
  // Parts of about the same bytes: records of one kind lie together, and an
  // entity's record is several times an event's.
  const auto bytes = [&](std::size_t i) { return records[i].ciphertext.size(); };
  base::in_weighted_parts(records.size(), min_records_per_thread, bytes, [&](std::size_t begin, std::size_t end) {
    // The thread keeps its items in runs of `open_run` records, each run
    // reserved whole, so that no item moves while `rules` may refer to it.
    // Runs are small blocks, which the allocator hands out again on the
    // next load, where one block for all of a thread's items would be fresh
    // pages from the system, each handed over at its first touch.
    std::vector<Part> mine;
    mine.reserve((end - begin) / open_run + 1);
    mine.push_back({begin, {}});
    mine.back().records.reserve(std::min(open_run, end - begin));
    Rules rules;
    // One plaintext buffer and one associated data for the thread's
    // records: each plaintext is wiped as soon as it has been read, and the
    // buffer wiped whole when the thread is done.
    base::SecretBytes plaintext;
    const Bytes aad_prefix = record_aad(vault_id, {});
    Bytes aad = aad_prefix;
    for (std::size_t i = begin; i < end; ++i) {
      if (i == manifest_index) continue;
      if (failure.before(i)) break;
      if (mine.back().records.size() == open_run) {
        mine.push_back({i, {}});
        mine.back().records.reserve(std::min(open_run, end - i));
      }
      const EncryptedRecord& stored = records[i];
      aad.resize(aad_prefix.size());
      aad.insert(aad.end(), stored.id.begin(), stored.id.end());
      if (auto opened = CryptoProvider::decrypt_into(key, stored, aad, plaintext); !opened) {
        failure.set(i, std::move(opened.error()));
        break;
      }
      auto record = base::json::from_text<Record>(plaintext.view());
      base::wipe(plaintext.data(), plaintext.size());
      if (!record) {
        failure.set(i, std::string(record_structure_damaged));
        break;
      }
      std::vector<Record>& run = mine.back().records;
      run.push_back(std::move(*record));
      if (!std::visit([&](const auto& item) { return rules.passes(item); }, run.back().item))
        own_rules_passed.store(false, std::memory_order_relaxed);
    }
    std::lock_guard lock(parts_mutex);
    for (Part& part : mine) parts.push_back(std::move(part));
  });
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.begin < b.begin; });
  OpenedRecords<Record> out;
  out.parts.reserve(parts.size());
  // The runs before the failing one were filled to their end: nothing
  // failed before theirs. The failing run stopped at the failure; those
  // after it are moot.
  for (Part& part : parts) {
    if (failure.index() != SIZE_MAX && part.begin > failure.index()) break;
    out.parts.push_back(std::move(part.records));
  }
  if (failure.index() != SIZE_MAX) out.failure = failure.take_message();
  out.own_rules_passed = own_rules_passed.load();
  return out;
}

// ------------------------------------------------------------ snapshots

// The Record type of a snapshot type: its item types in kind order.
template <class S>
using SnapshotRecord =
    BasicRecord<typename decltype(S::entities)::value_type, typename decltype(S::relations)::value_type,
                typename decltype(S::events)::value_type, typename decltype(S::captures)::value_type,
                typename decltype(S::proposals)::value_type, typename decltype(S::ai_config)::value_type,
                typename decltype(S::cloud_session)::value_type>;

// The plaintext of the memory's item records.
using Record = SnapshotRecord<domain::Snapshot>;

// The items of a snapshot in kind order and list order, with `cloud_session`
// standing in for the snapshot's own.
template <class S>
std::vector<PendingItem> pending_items(const S& snapshot, const decltype(S::cloud_session)& cloud_session) {
  std::vector<PendingItem> items;
  items.reserve(snapshot.entities.size() + snapshot.relations.size() + snapshot.events.size() +
                snapshot.captures.size() + snapshot.proposals.size() + 2);
  auto add_all = [&](RecordKind kind, const auto& list) {
    for (const auto& item : list) items.push_back(pending_item(kind, item));
  };
  add_all(RecordKind::entity, snapshot.entities);
  add_all(RecordKind::relation, snapshot.relations);
  add_all(RecordKind::event, snapshot.events);
  add_all(RecordKind::capture, snapshot.captures);
  add_all(RecordKind::proposal, snapshot.proposals);
  if (snapshot.ai_config) items.push_back(pending_item(RecordKind::ai_config, *snapshot.ai_config));
  if (cloud_session) items.push_back(pending_item(RecordKind::cloud_session, *cloud_session));
  return items;
}

// Encodes a snapshot: `validate(snapshot)` first (its message unchanged),
// then every item in kind order and list order, then the manifest.
template <class S, class Validate>
std::expected<std::vector<EncryptedRecord>, std::string> encode_items(std::span<const std::uint8_t> key,
                                                                      std::string_view vault_id, const S& snapshot,
                                                                      Validate&& validate,
                                                                      std::vector<RecordHash>* hashes = nullptr) {
  if (auto valid = validate(snapshot); !valid) return std::unexpected(std::move(valid.error()));
  return seal_items(key, vault_id, pending_items(snapshot, snapshot.cloud_session), snapshot.revision, hashes);
}

// Decodes a snapshot: `verify_records` (unless `known` is what it answered
// for exactly these records), `open_records` with `Rules`, each item
// appended to the member of its kind in record order ("重复模型配置" for a
// second model configuration, "重复云会话" for a second cloud session), the
// manifest's revision, and last `validate(result)`, or
// `validate(result, own_rules_passed)` where it takes that (its message
// unchanged).
template <class S, class Rules = NoOwnRules, class Validate>
std::expected<S, std::string> decode_items(std::span<const std::uint8_t> key, std::string_view vault_id,
                                           std::span<const EncryptedRecord> records, Validate&& validate,
                                           const VerifiedRecords* known = nullptr) {
  std::expected<VerifiedRecords, std::string> checked;
  const VerifiedRecords* verified = known;
  if (verified == nullptr) {
    checked = verify_records(key, vault_id, records, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    verified = &*checked;
  }
  OpenedRecords<SnapshotRecord<S>> opened =
      open_records<SnapshotRecord<S>, Rules>(key, vault_id, records, verified->manifest_index);
  S out{};
  // Where each part's items of each list begin. The model configuration and
  // the cloud session are taken here, in record order, so that the second
  // of either is found where a walk one record after the other finds it.
  constexpr std::size_t lists = 5;
  std::vector<std::array<std::size_t, lists>> starts(opened.parts.size());
  std::array<std::size_t, lists> counts{};
  for (std::size_t p = 0; p < opened.parts.size(); ++p) {
    starts[p] = counts;
    for (auto& record : opened.parts[p]) {
      const auto kind = static_cast<std::size_t>(record.kind());
      if (kind < lists) {
        ++counts[kind];
      } else if (record.kind() == RecordKind::ai_config) {
        if (out.ai_config) return std::unexpected(std::string("重复模型配置"));
        out.ai_config = std::move(std::get<5>(record.item));
      } else {
        if (out.cloud_session) return std::unexpected(std::string("重复云会话"));
        out.cloud_session = std::move(std::get<6>(record.item));
      }
    }
  }
  // Each list is made once at its final size, and every part moves its own
  // items into their places and lets go of its husks on a thread of its
  // own: tens of thousands of items are not moved one after the other.
  out.entities.resize(counts[static_cast<std::size_t>(RecordKind::entity)]);
  out.relations.resize(counts[static_cast<std::size_t>(RecordKind::relation)]);
  out.events.resize(counts[static_cast<std::size_t>(RecordKind::event)]);
  out.captures.resize(counts[static_cast<std::size_t>(RecordKind::capture)]);
  out.proposals.resize(counts[static_cast<std::size_t>(RecordKind::proposal)]);
  base::in_parts(opened.parts.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      std::array<std::size_t, lists> at = starts[p];
      for (auto& record : opened.parts[p]) {
        auto& item = record.item;
        switch (record.kind()) {
          case RecordKind::entity: out.entities[at[0]++] = std::move(std::get<0>(item)); break;
          case RecordKind::relation: out.relations[at[1]++] = std::move(std::get<1>(item)); break;
          case RecordKind::event: out.events[at[2]++] = std::move(std::get<2>(item)); break;
          case RecordKind::capture: out.captures[at[3]++] = std::move(std::get<3>(item)); break;
          case RecordKind::proposal: out.proposals[at[4]++] = std::move(std::get<4>(item)); break;
          case RecordKind::ai_config:
          case RecordKind::cloud_session: break;
        }
      }
      opened.parts[p] = {};
    }
  });
  if (opened.failure) return std::unexpected(std::move(*opened.failure));
  out.revision = verified->revision;
  if constexpr (std::is_invocable_v<Validate&, const S&, bool>) {
    if (auto valid = validate(static_cast<const S&>(out), opened.own_rules_passed); !valid)
      return std::unexpected(std::move(valid.error()));
  } else {
    if (auto valid = validate(static_cast<const S&>(out)); !valid) return std::unexpected(std::move(valid.error()));
  }
  return out;
}

// ------------------------------------------------------------ the memory

// Encodes the snapshot under the 32-byte vault key for the vault `vault_id`:
// `Snapshot::validate` first (its message unchanged), then every item in
// kind order and list order, the manifest last. Messages: those of
// `Snapshot::validate` and `CryptoProvider::encrypt`,
// "记录嵌套层级超过读取上限，未修改数据库" and "记录容量超过限制，未修改数据库".
std::expected<std::vector<EncryptedRecord>, std::string> encode_snapshot(std::span<const std::uint8_t> key,
                                                                         std::string_view vault_id,
                                                                         const domain::Snapshot& snapshot);

// `encode_snapshot` for a snapshot that has just passed `Snapshot::validate`
// as it stands: the rules are not run a second time on the same snapshot.
// Messages: those of `encode_snapshot` but the rules'. `hashes`, when given,
// receives the manifest's sorted pairs.
std::expected<std::vector<EncryptedRecord>, std::string> encode_validated(std::span<const std::uint8_t> key,
                                                                          std::string_view vault_id,
                                                                          const domain::Snapshot& snapshot,
                                                                          std::vector<RecordHash>* hashes = nullptr);
// `encode_validated` of the snapshot as it is to be stored, with `revision`
// and `cloud_session` in place of its own: the snapshot itself is only read,
// so its rules may still be running on another thread. With `stream`, the
// records are handed over as they are sealed (`seal_items`).
std::expected<std::vector<EncryptedRecord>, std::string> encode_validated(
    std::span<const std::uint8_t> key, std::string_view vault_id, const domain::Snapshot& snapshot,
    std::uint64_t revision, const std::optional<cloud::CloudSession>& cloud_session,
    std::vector<RecordHash>* hashes = nullptr, SealedStream* stream = nullptr);

// Decodes records in any order into a snapshot whose lists follow the order
// of the records; every check of `verify_records`, then the items, then
// `Snapshot::validate`. Messages: see `verify_records`, `decode_items` and
// `CryptoProvider::decrypt`.
std::expected<domain::Snapshot, std::string> decode_snapshot(std::span<const std::uint8_t> key,
                                                             std::string_view vault_id,
                                                             std::span<const EncryptedRecord> records);
// The same for records that `verify_records` has just passed, as `verified`
// says: the item records, then `Snapshot::validate`.
std::expected<domain::Snapshot, std::string> decode_verified(std::span<const std::uint8_t> key,
                                                             std::string_view vault_id,
                                                             std::span<const EncryptedRecord> records,
                                                             const VerifiedRecords& verified);

}  // namespace vault

// ------------------------------------------------------------ JSON forms

namespace base::json {

template <class... Items>
struct Codec<vault::BasicRecord<Items...>> {
  using R = vault::BasicRecord<Items...>;
  static constexpr std::string_view name = "Record";

  static bool read(Source& s, R& out) {
    auto k = s.peek();
    if (!k) return false;
    if (*k == Kind::object) return read_object(s, out);
    if (*k == Kind::array) return read_array(s, out);
    return s.invalid_type("struct Record");
  }

  static void write(Writer& w, const R& in) {
    std::visit([&](const auto& item) { vault::write_record(w, in.kind(), item); }, in.item);
  }

 private:
  static bool read_kind(Source& s, std::size_t& index) {
    std::string text;
    if (!Codec<std::string>::read(s, text)) return false;
    auto kind = vault::record_kind(text);
    if (!kind) return s.fail("unknown variant `" + text + "`");
    index = static_cast<std::size_t>(*kind);
    return true;
  }

  template <std::size_t I>
  static bool read_alternative(Source& s, R& out) {
    auto& item = out.item.template emplace<I>();
    return Codec<std::variant_alternative_t<I, std::variant<Items...>>>::read(s, item);
  }

  static bool read_item(Source& s, std::size_t index, R& out) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      ((index == I ? (ok = read_alternative<I>(s, out), true) : false) || ...);
      return ok;
    }(std::index_sequence_for<Items...>{});
  }

  static bool read_object(Source& s, R& out) {
    if (!s.begin_object()) return false;
    std::optional<std::size_t> kind;
    bool have_data = false;
    // "data" met before "kind": its text, read once the kind is known.
    base::SecretString buffered;
    std::string key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return false;
      if (!*more) break;
      if (key == "kind") {
        if (kind) return s.fail(duplicate_field("kind"));
        std::size_t index = 0;
        if (!read_kind(s, index)) return false;
        kind = index;
        if (have_data) {
          TextSource inner(buffered.view());
          if (!read_item(inner, index, out) || !inner.finish()) return s.fail(inner.error());
          buffered.clear();
        }
      } else if (key == "data") {
        if (have_data) return s.fail(duplicate_field("data"));
        have_data = true;
        if (kind) {
          if (!read_item(s, *kind, out)) return false;
        } else if (!s.take_raw(buffered.buffer())) {
          return false;
        }
      } else if (!s.skip()) {
        return false;
      }
    }
    if (!kind) return s.fail(missing_field("kind"));
    if (!have_data) return s.fail(missing_field("data"));
    return true;
  }

  static bool read_array(Source& s, R& out) {
    if (!s.begin_array()) return false;
    auto more = s.next_element();
    if (!more) return false;
    if (!*more) return s.fail(invalid_length(0, "tuple of 2 elements"));
    std::size_t index = 0;
    if (!read_kind(s, index)) return false;
    more = s.next_element();
    if (!more) return false;
    if (!*more) return s.fail(invalid_length(1, "tuple of 2 elements"));
    if (!read_item(s, index, out)) return false;
    more = s.next_element();
    if (!more) return false;
    if (*more) return s.fail(invalid_length(3, fewer_elements));
    return true;
  }
};

template <>
struct Codec<vault::RecordHash> {
  static bool read(Source& s, vault::RecordHash& out);
  static void write(Writer& w, const vault::RecordHash& in);
};

template <>
struct Schema<vault::Manifest> {
  using R = vault::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("revision", &R::revision, Presence::required),
      field("recordHashes", &R::record_hashes, Presence::required),
  };
};

}  // namespace base::json
