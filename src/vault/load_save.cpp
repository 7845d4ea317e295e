#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/allocator.h"
#include "base/parallel.h"
#include "vault/backup.h"
#include "vault/codec.h"
#include "vault/service.h"
#include "vault/writer_lock.h"

namespace vault {

namespace {

constexpr std::string_view msg_locked = "Vault 已锁定";
constexpr std::string_view msg_replaced = "本地 Vault 已被替换，请重新解锁";
constexpr std::string_view msg_no_header = "Vault 缺失库头";
constexpr std::string_view msg_stale = "数据已在插件或其他入口更新；请刷新后重试";
constexpr std::string_view msg_linked = "实体仍有关系；需要明确确认解除关系后删除";
constexpr std::string_view msg_no_meta = "Vault 元数据缺失";
constexpr std::string_view msg_unbackupable = "保存后的数据将超过加密备份上限 128 MiB，无法备份，已取消保存";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// True when a stored entity that `next` no longer has was an end of a
// stored relation, and its id is not among those the user agreed to unlink.
// Relations of `next` play no part: what is checked is what gets lost.
bool drops_linked_entity(const domain::Snapshot& stored, const domain::Snapshot& next,
                         const std::vector<std::string>& unlink_ids) {
  // Most saves keep every stored entity where it was (a change, or entities
  // added after them): then nothing was removed, and no sets are built.
  if (next.entities.size() >= stored.entities.size() &&
      std::equal(stored.entities.begin(), stored.entities.end(), next.entities.begin(),
                 [](const domain::Entity& a, const domain::Entity& b) { return a.id == b.id; }))
    return false;
  std::unordered_set<std::string_view> kept;
  kept.reserve(next.entities.size());
  for (const domain::Entity& e : next.entities) kept.insert(e.id);
  std::unordered_set<std::string_view> removed;
  for (const domain::Entity& e : stored.entities)
    if (!kept.contains(e.id)) removed.insert(e.id);
  if (removed.empty()) return false;
  const std::unordered_set<std::string_view> agreed(unlink_ids.begin(), unlink_ids.end());
  auto refused = [&](const std::string& id) { return removed.contains(id) && !agreed.contains(id); };
  for (const domain::Relation& r : stored.relations)
    if (refused(r.source_id) || refused(r.target_id)) return true;
  return false;
}

// `Snapshot::validate` of one snapshot, run on a thread of its own from
// construction (or, should no thread start, when first asked). A null
// snapshot passes. The snapshot must stay unchanged until `result` has
// answered; the destructor waits for the thread.
class RulesCheck {
 public:
  explicit RulesCheck(const domain::Snapshot* snapshot) {
    if (snapshot == nullptr) {
      result_ = std::expected<void, std::string>{};
      return;
    }
    auto check = [snapshot] { return domain::Snapshot::validate(*snapshot); };
    try {
      running_ = std::async(std::launch::async, check);
    } catch (const std::system_error&) {
      running_ = std::async(std::launch::deferred, check);
    }
  }
  // The rules' answer, waited for the first time.
  const std::expected<void, std::string>& result() {
    if (!result_) result_ = running_.get();
    return *result_;
  }

 private:
  std::future<std::expected<void, std::string>> running_;
  std::optional<std::expected<void, std::string>> result_;
};

// Destroys `value` on a thread of its own, joined when the returned thread
// is released; here, when no thread can be started.
template <class T>
std::jthread release_aside(T value) {
  try {
    return std::jthread([kept = std::move(value)]() mutable { T gone = std::move(kept); });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace

std::expected<domain::Snapshot, std::string> VaultService::load() const try {
  auto facts = stored_facts();
  if (!facts) return std::unexpected(std::move(facts.error()));
  return (*facts)->snapshot;
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<const domain::Snapshot*, std::string> VaultService::load_borrowed() const try {
  auto facts = stored_facts();
  if (!facts) return std::unexpected(std::move(facts.error()));
  return &(*facts)->snapshot;
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<std::uint64_t, std::string> VaultService::entity_count() const try {
  auto facts = stored_facts();
  if (!facts) return std::unexpected(std::move(facts.error()));
  return (*facts)->snapshot.entities.size();
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<domain::Snapshot, std::string> VaultService::load_into(StoredVault& stored) const {
  // Taken before the read: a write that lands after it changes the file
  // from what the stamp says.
  std::optional<FileStamp> stamp = stamp_file();
  auto verified = read_verified(stored);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto snapshot = decode_verified(vault_key(), stored.meta.vault_id, stored.records, *verified);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  remember(stored.records[verified->manifest_index], std::move(verified->record_hashes), *snapshot, stamp);
  return snapshot;
}

std::expected<VerifiedRecords, std::string> VaultService::read_verified(StoredVault& stored) const {
  if (!unlocked()) return fail(msg_locked);
  auto read = read_stored();
  if (!read) return std::unexpected(std::move(read.error()));
  stored = std::move(*read);
  if (!meta_ || stored.meta.vault_id != meta_->vault_id) return fail(msg_replaced);
  return verify_records(vault_key(), stored.meta.vault_id, stored.records);
}

void VaultService::set_aside(base::SecretString text) const {
  base::wipe(text.buffer());
  if (text.buffer().capacity() > spare_text_.buffer().capacity()) spare_text_ = std::move(text);
}

void VaultService::forget_memory() const {
  ++generation_;
  if (kept_text_) set_aside(std::move(kept_text_->kept.text));
  kept_text_.reset();
  known_.reset();
}

void VaultService::recycle_memory_text(MemoryText taken) const { set_aside(std::move(taken.text)); }

void VaultService::keep_memory_text(std::string_view form, std::uint64_t generation, std::string_view text,
                                    std::vector<std::size_t> marks) const {
  kept_text_.reset();
  if (generation != generation_ || !known_) return;
  KeptText kept;
  kept.form = form;
  kept.kept.text = std::exchange(spare_text_, base::SecretString());
  const bool fresh = kept.kept.text.buffer().capacity() < text.size();
  kept.kept.text.reserve(text.size());
  if (fresh) base::huge_pages_for(kept.kept.text.data(), kept.kept.text.buffer().capacity());
  kept.kept.text.append(text);
  kept.kept.marks = std::move(marks);
  kept_text_ = std::move(kept);
}

std::optional<std::string_view> VaultService::kept_memory_text(std::string_view form) const {
  if (!known_ || !kept_text_ || kept_text_->form != form) return std::nullopt;
  return kept_text_->kept.text.view();
}

std::optional<VaultService::MemoryText> VaultService::take_memory_text(std::string_view form) const {
  if (!known_ || !kept_text_ || kept_text_->form != form) return std::nullopt;
  MemoryText taken = std::move(kept_text_->kept);
  kept_text_.reset();
  return taken;
}

void VaultService::remember(const EncryptedRecord& manifest, std::vector<RecordHash> hashes, domain::Snapshot snapshot,
                            std::optional<FileStamp> stamp) const {
  forget_memory();
  StoredFacts facts;
  facts.manifest = manifest;
  facts.record_hashes = std::move(hashes);
  facts.snapshot = std::move(snapshot);
  facts.stamp = stamp;
  known_ = std::move(facts);
}

std::expected<bool, std::string> VaultService::stored_as_remembered() const {
  if (!unlocked()) return fail(msg_locked);
  if (!known_) return false;
  const std::optional<FileStamp> now = stamp_file();
  if (now && known_->stamp && known_->stamp->proves(*now)) return true;
  auto same = stored_records_are(known_->record_hashes, known_->manifest);
  if (!same || !*same) return same;
  // The records read after `now` was taken are the ones remembered.
  known_->stamp = now;
  return true;
}

std::expected<bool, std::string> VaultService::stored_records_are(const std::vector<RecordHash>& expected,
                                                                  const EncryptedRecord& manifest) const {
  // Rows come in id order, as the pairs are sorted; the manifest is
  // compared whole and takes no place among them.
  std::size_t matched = 0;
  bool same = true;
  bool manifest_seen = false;
  auto bytes_equal = [](std::span<const std::uint8_t> a, const Bytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  ReadVisitor compare;
  compare.header = [&](const VaultMeta&) {
    matched = 0;
    same = true;
    manifest_seen = false;
  };
  compare.record = [&](const RecordView& r) {
    if (!same) return;
    if (r.id == manifest_id) {
      same = !manifest_seen && bytes_equal(r.nonce, manifest.nonce) && bytes_equal(r.ciphertext, manifest.ciphertext);
      manifest_seen = true;
      return;
    }
    same = matched < expected.size() && expected[matched].id == r.id &&
           expected[matched].hash == record_hash(r.nonce, r.ciphertext);
    ++matched;
  };
  auto meta = SqliteRecordStore::read_file(path_, compare);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!*meta) return fail(msg_no_header);
  if (!meta_ || (*meta)->vault_id != meta_->vault_id) return fail(msg_replaced);
  return same && manifest_seen && matched == expected.size();
}

std::expected<const VaultService::StoredFacts*, std::string> VaultService::stored_facts() const {
  auto same = stored_as_remembered();
  if (!same) return std::unexpected(std::move(same.error()));
  if (*same) return &*known_;
  // Changed since (another process saved, or the file was altered): every
  // check of a load, with its messages.
  StoredVault stored;
  if (auto loaded = load_into(stored); !loaded) return std::unexpected(std::move(loaded.error()));
  return &*known_;
}

std::expected<domain::Snapshot, std::string> VaultService::save(domain::Snapshot snapshot,
                                                                const std::vector<std::string>& unlink_ids) try {
  auto saved = save_after(std::move(snapshot), unlink_ids, true);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return **saved;
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<const domain::Snapshot*, std::string> VaultService::save_borrowed(
    domain::Snapshot snapshot, const std::vector<std::string>& unlink_ids) {
  return save_after(std::move(snapshot), unlink_ids, true);
}

std::expected<const domain::Snapshot*, std::string> VaultService::save_borrowed(
    domain::Snapshot snapshot, const std::vector<std::string>& unlink_ids, const Beside& beside) {
  return save_after(std::move(snapshot), unlink_ids, true, beside);
}

std::expected<domain::Snapshot, std::string> VaultService::save_validated(
    domain::Snapshot snapshot, const std::vector<std::string>& unlink_ids) try {
  auto saved = save_after(std::move(snapshot), unlink_ids, false);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return **saved;
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::expected<const domain::Snapshot*, std::string> VaultService::save_validated_borrowed(
    domain::Snapshot snapshot, const std::vector<std::string>& unlink_ids) {
  return save_after(std::move(snapshot), unlink_ids, false);
}

std::expected<const domain::Snapshot*, std::string> VaultService::save_after(domain::Snapshot snapshot,
                                                                              const std::vector<std::string>& unlink_ids,
                                                                              bool validate,
                                                                              const Beside& beside) try {
  if (auto touched = touch(); !touched) return std::unexpected(std::move(touched.error()));

  // The caller's snapshot is checked against the rules on a thread of its
  // own while the stored records are checked and the snapshot is sealed:
  // none of them changes it. The rules are awaited before the store is
  // written to, and before any other answer, whose message theirs precedes.
  RulesCheck rules(validate ? &snapshot : nullptr);
  auto refuse = [&](std::string message) -> std::unexpected<std::string> {
    if (auto valid = rules.result(); !valid) return std::unexpected(std::move(valid.error()));
    return std::unexpected(std::move(message));
  };
  // Held from the read that the revision check trusts until the commit: a
  // second process saving the same revision waits, then is refused.
  auto writers = lock_writers();
  if (!writers) return refuse(std::move(writers.error()));
  if (auto saved = save_on_remembered(snapshot, unlink_ids, [&] { return rules.result(); }, beside))
    return std::move(*saved);
  auto stored = stored_facts();
  if (!stored) return refuse(std::move(stored.error()));

  // The cloud session is the vault's own: whatever the caller's copy carried
  // is replaced by the stored one.
  const domain::Snapshot& current = (*stored)->snapshot;
  if (snapshot.revision != current.revision) return refuse(std::string(msg_stale));
  if (drops_linked_entity(current, snapshot, unlink_ids)) return refuse(std::string(msg_linked));
  auto next = domain::next_revision(current.revision);
  if (!next) return refuse(std::move(next.error()));
  std::optional<cloud::CloudSession> cloud_session = current.cloud_session;
  // Nothing reads the memory remembered before from here on. It is let go
  // on a thread of its own while the records are sealed (freeing a large
  // memory takes as long as sealing a good part of it), and before the save
  // remembers the new one: a save never holds three snapshots (the
  // caller's, the remembered one and a copy).
  std::jthread releasing = release_aside(std::exchange(known_, std::nullopt));
  forget_memory();
  auto written =
      write_snapshot(snapshot, *next, std::move(cloud_session), [&] { return rules.result(); }, beside);
  if (!written) return refuse(std::move(written.error()));
  return written;
} catch (const std::bad_alloc&) {
  return fail(msg_out_of_memory);
}

std::optional<std::expected<const domain::Snapshot*, std::string>> VaultService::save_on_remembered(
    domain::Snapshot& snapshot, const std::vector<std::string>& unlink_ids,
    const std::function<std::expected<void, std::string>()>& rules, const Beside& beside) {
  if (!known_) return std::nullopt;
  // A stamp that proves the records unchanged answers at once the normal way.
  const std::optional<FileStamp> now = stamp_file();
  if (now && known_->stamp && known_->stamp->proves(*now)) return std::nullopt;
  // A refusal is answered the normal way, from records compared before it.
  const domain::Snapshot& current = known_->snapshot;
  if (snapshot.revision != current.revision || drops_linked_entity(current, snapshot, unlink_ids)) return std::nullopt;
  auto next = domain::next_revision(current.revision);
  if (!next) return std::nullopt;
  std::optional<cloud::CloudSession> cloud_session = current.cloud_session;

  // The stored records are read and hashed on a thread of their own while
  // the snapshot is sealed and the old rows are deleted, instead of before:
  // the store is handed no record, and rolls back, unless they are still
  // the ones the remembered memory was read from or written into.
  const std::vector<RecordHash> hashes = std::move(known_->record_hashes);
  const EncryptedRecord manifest = std::move(known_->manifest);
  auto compare = [&] { return stored_records_are(hashes, manifest); };
  std::future<std::expected<bool, std::string>> comparing;
  try {
    comparing = std::async(std::launch::async, compare);
  } catch (const std::system_error&) {
    comparing = std::async(std::launch::deferred, compare);
  }
  std::optional<std::expected<bool, std::string>> compared;
  auto unchanged = [&] {
    if (!compared) compared = comparing.get();
    return *compared && **compared;
  };
  // As in a save the normal way: the memory remembered before is let go
  // beside the sealing, and never held with a copy.
  std::jthread releasing = release_aside(std::exchange(known_, std::nullopt));
  forget_memory();
  auto written = write_snapshot(snapshot, *next, std::move(cloud_session), [&]() -> std::expected<void, std::string> {
    if (auto valid = rules(); !valid) return valid;
    if (!unchanged()) return std::unexpected(std::string());
    return {};
  }, beside);
  if (written) return written;
  // Every answer but success is the one the normal way gives: the rules'
  // first, and none of a memory that the stored records no longer are.
  if (auto valid = rules(); !valid) return std::unexpected(valid.error());
  if (!unchanged()) return std::nullopt;
  return std::unexpected(std::move(written.error()));
}

std::expected<const domain::Snapshot*, std::string> VaultService::write_snapshot(domain::Snapshot snapshot) const {
  const std::uint64_t revision = snapshot.revision;
  std::optional<cloud::CloudSession> cloud_session = std::move(snapshot.cloud_session);
  return write_snapshot(snapshot, revision, std::move(cloud_session),
                        []() -> std::expected<void, std::string> { return {}; });
}

std::expected<const domain::Snapshot*, std::string> VaultService::write_snapshot(
    domain::Snapshot& snapshot, std::uint64_t revision, std::optional<cloud::CloudSession> cloud_session,
    const std::function<std::expected<void, std::string>()>& ready, const Beside& beside) const {
  if (!has_key_) return fail(msg_locked);
  if (!meta_) return fail(msg_no_meta);
  auto store = this->store();
  if (!store) return std::unexpected(std::move(store.error()));
  // The records are sealed while the store deletes the old ones, and
  // stored in order as they are sealed.
  std::vector<RecordHash> hashes;
  SealedStream stream;
  auto seal = [&] {
    try {
      return encode_validated(vault_key(), meta_->vault_id, snapshot, revision, cloud_session, &hashes, &stream);
    } catch (...) {
      stream.end();  // a seal that never started leaves no reader waiting
      throw;
    }
  };
  std::future<std::expected<std::vector<EncryptedRecord>, std::string>> sealing;
  try {
    sealing = std::async(std::launch::async, seal);
  } catch (const std::system_error&) {
    sealing = std::async(std::launch::deferred, seal);
  }
  // The caller's work beside the sealing reads the snapshot as it is being
  // sealed; it has ended before the snapshot is changed below, and on every
  // early return before the caller's snapshot can go.
  std::jthread alongside;
  if (beside) {
    auto run = [&] {
      try {
        beside(snapshot, revision);
      } catch (...) {
        // The caller finds its work undone and does it the slow way.
      }
    };
    try {
      alongside = std::jthread(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  std::expected<std::vector<EncryptedRecord>, std::string> records;
  // A sealing run on this thread (no other could start) is done before its
  // first record is asked for.
  if (sealing.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) sealing.wait();
  // The store deletes the old rows while the rules run; it is handed no
  // record of a snapshot they refuse, and rolls back. Then the items'
  // records in order as they are sealed, and the manifest once all are and
  // the whole list has passed its limits. They come in id order, the order
  // every read hands them over: a read then meets them as they lie in the
  // file, and a save compares them with the manifest's sorted pairs in one
  // pass.
  std::size_t handed = 0;
  std::size_t record_json_bytes = 0;
  bool finished = false;
  bool allowed = false;
  EncryptedRecord manifest;
  std::jthread releasing;
  auto next = [&]() -> std::expected<std::span<const EncryptedRecord>, std::string> {
    if (finished) {
      // Every record is in the transaction: all but the manifest, which is
      // remembered, are let go on a thread of their own while it commits.
      if (records && !records->empty()) {
        manifest = std::move(records->back());
        releasing = release_aside(std::exchange(*records, {}));
      }
      return std::span<const EncryptedRecord>();
    }
    if (!allowed) {
      if (auto go = ready(); !go) return std::unexpected(std::move(go.error()));
      allowed = true;
    }
    std::span<const EncryptedRecord> more = stream.after(handed);
    if (more.empty()) {
      records = sealing.get();
      if (!records) return std::unexpected(records.error());
      more = std::span<const EncryptedRecord>(*records).subspan(handed);
      finished = true;
    }
    handed += more.size();
    record_json_bytes += backup_records_size(more);
    // A vault that could be stored but never backed up (nor handed to sync)
    // is refused while the stored one still can be.
    if (finished && backup_size(*meta_, record_json_bytes, handed) > backup_limit()) return fail(msg_unbackupable);
    return more;
  };
  if (auto written = store->write(*meta_, next); !written) return std::unexpected(std::move(written.error()));
  std::optional<FileStamp> stamp = stamp_file();
  if (stamp) stamp->after_own_write = true;
  // The sealed records go before the snapshot is remembered.
  if (releasing.joinable()) releasing.join();
  if (alongside.joinable()) alongside.join();
  snapshot.revision = revision;
  snapshot.cloud_session = std::move(cloud_session);
  remember(manifest, std::move(hashes), std::move(snapshot), stamp);
  return &known_->snapshot;
}

}  // namespace vault
