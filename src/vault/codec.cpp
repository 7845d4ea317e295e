#include "vault/codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>

namespace vault {

namespace {

constexpr std::string_view capacity_exceeded_on_encode = "记录容量超过限制，未修改数据库";
constexpr std::string_view capacity_exceeded = "记录容量超过限制";
constexpr std::string_view invalid_record_id = "重复或无效存储 ID";
constexpr std::string_view manifest_missing = "完整性清单缺失，数据已损坏";
constexpr std::string_view manifest_damaged = "完整性清单损坏";
constexpr std::string_view integrity_failed = "完整性校验失败：记录缺失或被篡改";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool within_limits(std::span<const EncryptedRecord> records) {
  if (records.size() > max_records) return false;
  std::size_t total = 0;
  for (const EncryptedRecord& r : records) {
    total += r.ciphertext.size();
    if (total > max_ciphertext_bytes) return false;
  }
  return true;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::optional<RecordKind> record_kind(std::string_view name) {
  for (std::size_t i = 0; i < record_kind_names.size(); ++i)
    if (record_kind_names[i] == name) return static_cast<RecordKind>(i);
  return std::nullopt;
}

std::string record_hash(const EncryptedRecord& record) { return record_hash(record.nonce, record.ciphertext); }

namespace {

using RecordDigest = std::array<std::uint8_t, 32>;

// The SHA-256 of nonce then ciphertext; false only when it could not be
// made (memory ran out).
bool record_digest(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
                   RecordDigest& out) {
  // The digest is looked up once, and each thread keeps one context: tens of
  // thousands of records are hashed at a time, on several threads, and a
  // lookup per record takes a lock they all share.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  unsigned int length = 0;
  return sha256 != nullptr && ctx && EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), nonce.data(), nonce.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), ciphertext.data(), ciphertext.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

// The 64 lower-case hex digits of a digest.
using HexDigest = std::array<char, 64>;
HexDigest hex_digits(const RecordDigest& digest) {
  static constexpr char hex[] = "0123456789abcdef";
  HexDigest out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}
std::string hex_of(const RecordDigest& digest) {
  const HexDigest digits = hex_digits(digest);
  return std::string(digits.data(), digits.size());
}

}  // namespace

std::string record_hash(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext) {
  RecordDigest digest;
  // Only an allocation failure fails here. An empty text never equals a
  // stored hash, so the integrity check then fails instead of passing.
  if (!record_digest(nonce, ciphertext, digest)) return {};
  return hex_of(digest);
}

std::vector<RecordHash> sorted_record_hashes(std::span<const EncryptedRecord> records, std::size_t skip) {
  std::vector<RecordHash> out(records.size());
  const auto bytes = [&](std::size_t i) { return records[i].nonce.size() + records[i].ciphertext.size(); };
  base::in_weighted_parts(records.size(), min_records_per_thread, bytes, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (i != skip) out[i] = {records[i].id, record_hash(records[i])};
  });
  if (skip < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(skip));
  // std::string compares bytes as unsigned values, which is the stored order.
  // Records read from the store already come in id order.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

void SealedStream::begin(std::size_t count, std::size_t chunk) {
  std::lock_guard lock(mutex_);
  first_ = records_.data();
  count_ = count;
  chunk_ = chunk;
  done_.assign((count + chunk - 1) / chunk, 0);
  ready_ = 0;
  ended_ = false;
}

void SealedStream::sealed(std::size_t chunk) {
  {
    std::lock_guard lock(mutex_);
    done_[chunk] = 1;
    const std::size_t before = ready_;
    while (ready_ < count_ && done_[ready_ / chunk_] != 0) ready_ = std::min(count_, ready_ + chunk_);
    if (ready_ == before) return;
  }
  changed_.notify_all();
}

void SealedStream::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::span<const EncryptedRecord> SealedStream::after(std::size_t from) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_ > from || ended_; });
  if (ready_ <= from) return {};
  return {first_ + from, ready_ - from};
}

namespace {

// Items are handed to the sealing threads this many at a time, in order: a
// thread slowed by the rest of the machine holds up no more than its
// current run, and a stream's reader gets the first records early.
constexpr std::size_t seal_chunk = 128;

}  // namespace

std::expected<std::vector<EncryptedRecord>, std::string> seal_items(std::span<const std::uint8_t> key,
                                                                    std::string_view vault_id,
                                                                    std::span<const PendingItem> items,
                                                                    std::uint64_t revision,
                                                                    std::vector<RecordHash>* hashes_out,
                                                                    SealedStream* stream) {
  struct Ending {
    SealedStream* stream;
    ~Ending() {
      if (stream != nullptr) stream->end();
    }
  } ending{stream};
  const std::size_t n = items.size();
  // A stream's records stay with it should the seal fail: its reader may
  // still be storing the first of them.
  std::vector<EncryptedRecord> own;
  std::vector<EncryptedRecord>& records = stream != nullptr ? stream->records_ : own;
  // Room for the manifest too, so that adding it moves no record a reader holds.
  records.clear();
  records.reserve(n + 1);
  records.resize(n);
  std::vector<RecordHash> hashes(n);
  // Fresh ids, handed out in ascending order along the items: every read
  // hands the records over in id order, so each list comes back in the
  // order it was stored in (random ids given out as drawn would shuffle
  // every list on every save). Sorted as bytes here, written as text by the
  // thread that seals the item.
  const std::vector<std::array<std::uint8_t, 16>> ids = base::sorted_uuids(n);
  // Every item's nonce in one draw. Should the random source fail, no item
  // gets one and the first item's encryption fails as `encrypt` would.
  Bytes nonces(n * nonce_size);
  const bool drawn = base::fill_random(nonces);
  if (stream != nullptr) stream->begin(n, seal_chunk);

  FirstFailure failure;
  const std::size_t chunks = (n + seal_chunk - 1) / seal_chunk;
  std::atomic<std::size_t> next_chunk{0};
  // As many threads as parts of `n` items would take; each takes the next
  // chunk in order until none is left.
  base::in_parts(n, min_records_per_thread, [&](std::size_t, std::size_t) {
    // One plaintext buffer for the thread, grown (the old block wiped) when
    // an item does not fit, and wiped whole when the thread is done.
    base::SecretString plaintext;
    plaintext.reserve(4096);
    for (std::size_t c = next_chunk++; c < chunks; c = next_chunk++) {
      const std::size_t end = std::min(n, (c + 1) * seal_chunk);
      for (std::size_t i = c * seal_chunk; i < end; ++i) {
        if (failure.before(i)) return;
        const PendingItem& item = items[i];
        plaintext.buffer().clear();
        base::json::Writer w = base::json::Writer::within(plaintext.buffer());
        item.write(w, item.kind, item.item);
        if (!w.fits()) {
          const std::size_t size = w.size();
          plaintext.clear();
          plaintext.reserve(size);
          w = base::json::Writer::within(plaintext.buffer());
          item.write(w, item.kind, item.item);
        }
        // A record that no reader would take back must never be stored: it
        // would make every later unlock fail.
        if (w.deepest() > static_cast<std::size_t>(base::json::max_depth))
          return failure.set(i, std::string(record_too_deep));
        EncryptedRecord& r = records[i];
        const std::string id = base::uuid_string(ids[i]);
        std::span<const std::uint8_t> nonce;
        if (drawn) nonce = std::span<const std::uint8_t>(nonces).subspan(i * nonce_size, nonce_size);
        auto sealed = CryptoProvider::encrypt_with_nonce(key, id, nonce, plaintext.bytes(), record_aad(vault_id, id));
        if (!sealed) return failure.set(i, std::move(sealed.error()));
        r = std::move(*sealed);
        hashes[i] = {r.id, record_hash(r)};
      }
      if (stream != nullptr) stream->sealed(c);
    }
  });
  if (failure.index() != SIZE_MAX) return std::unexpected(failure.take_message());

  Manifest manifest;
  manifest.revision = revision;
  // In id order already, unless two ids met (then by hash).
  if (!std::is_sorted(hashes.begin(), hashes.end())) std::sort(hashes.begin(), hashes.end());
  manifest.record_hashes = std::move(hashes);
  {
    // Room for what the manifest takes when every text is written as it is
    // (ids and hashes are plain): written once; counted first only if not.
    std::size_t room = 64;
    for (const RecordHash& h : manifest.record_hashes) room += h.id.size() + h.hash.size() + 8;
    base::SecretString plaintext;
    plaintext.reserve(room);
    base::json::Writer w = base::json::Writer::within(plaintext.buffer());
    base::json::Codec<Manifest>::write(w, manifest);
    if (!w.fits()) {
      plaintext.clear();
      plaintext.reserve(w.size());
      base::json::append_compact(plaintext.buffer(), manifest);
    }
    auto sealed = CryptoProvider::encrypt(key, manifest_id, plaintext.bytes(), record_aad(vault_id, manifest_id));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    records.push_back(std::move(*sealed));
  }
  // Checked on the finished list, manifest included, so that what is refused
  // is exactly what a decode would refuse.
  if (!within_limits(records)) return fail(capacity_exceeded_on_encode);
  if (hashes_out != nullptr) *hashes_out = std::move(manifest.record_hashes);
  return std::move(records);
}

namespace {

// The manifest decrypted by whichever thread's part of the hashing holds it,
// when a decode has its key at hand already.
struct ManifestOpening {
  std::span<const std::uint8_t> key;
  std::string_view vault_id;
  std::optional<std::expected<base::SecretBytes, std::string>> plaintext;
};

std::expected<base::SecretBytes, std::string> open_manifest(std::span<const std::uint8_t> key, std::string_view vault_id,
                                                            const EncryptedRecord& manifest) {
  return CryptoProvider::decrypt(key, manifest, record_aad(vault_id, manifest_id));
}

std::expected<CheckedRecords, std::string> check_records(std::span<const EncryptedRecord> records, bool one_thread,
                                                         ManifestOpening* opening) {
  // The cheap checks come first: nothing is decrypted before the whole set
  // has been matched against the manifest.
  if (!within_limits(records)) return fail(capacity_exceeded);

  for (const EncryptedRecord& r : records)
    if (r.id.size() > max_record_id_bytes) return fail(invalid_record_id);
  // Records read from the store come in id order, where a repeated id stands
  // next to itself; any other order is checked against a set.
  const auto by_id = [](const EncryptedRecord& a, const EncryptedRecord& b) { return a.id < b.id; };
  if (std::is_sorted(records.begin(), records.end(), by_id)) {
    const auto same_id = [](const EncryptedRecord& a, const EncryptedRecord& b) { return a.id == b.id; };
    if (std::adjacent_find(records.begin(), records.end(), same_id) != records.end()) return fail(invalid_record_id);
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(records.size());
    for (const EncryptedRecord& r : records)
      if (!seen.insert(r.id).second) return fail(invalid_record_id);
  }

  std::size_t manifest_index = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].id == manifest_id) {
      manifest_index = i;
      break;
    }
  }
  if (manifest_index == records.size()) return fail(manifest_missing);

  CheckedRecords out;
  out.manifest_index = manifest_index;
  out.digests.resize(records.size());
  // A digest that could not be made is all zeros and left out of `made`: its
  // pair then never matches, and the integrity check fails.
  std::vector<char> made(records.size(), 0);
  const auto bytes = [&](std::size_t i) { return records[i].nonce.size() + records[i].ciphertext.size(); };
  // The manifest's part decrypts it instead, its bytes weighing as a
  // record's: its errors are only looked at once every digest is made.
  const auto digest = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i != manifest_index) made[i] = record_digest(records[i].nonce, records[i].ciphertext, out.digests[i]) ? 1 : 0;
      else if (opening != nullptr) opening->plaintext = open_manifest(opening->key, opening->vault_id, records[i]);
    }
  };
  if (one_thread) digest(0, records.size());
  else base::in_weighted_parts(records.size(), min_records_per_thread, bytes, digest);
  if (std::count(made.begin(), made.end(), 1) != static_cast<std::ptrdiff_t>(records.size() - 1)) {
    // What the integrity check then meets: no pair is equal to a stored one.
    out.digests.clear();
  }
  out.order.reserve(records.size() - 1);
  for (std::size_t i = 0; i < records.size(); ++i)
    if (i != manifest_index) out.order.push_back(static_cast<std::uint32_t>(i));
  // Records read from the store already come in id order.
  const auto id_before = [&](std::uint32_t a, std::uint32_t b) { return records[a].id < records[b].id; };
  if (!std::is_sorted(out.order.begin(), out.order.end(), id_before))
    std::sort(out.order.begin(), out.order.end(), id_before);
  return out;
}

}  // namespace

std::expected<CheckedRecords, std::string> check_records(std::span<const EncryptedRecord> records,
                                                         bool one_thread) {
  return check_records(records, one_thread, nullptr);
}

namespace {

// True when `text` is, byte for byte, the compact manifest an encode writes
// for exactly the pairs `checked` stands for (with any revision, put in
// `revision`). Most stored manifests are, and they are then known to read as
// those pairs without a list of texts being built; any other form (white
// space, escapes, keys in another order, the array form) is not matched
// here and is left to the reader.
// `["` id `","` 64 hex digits `"]`, less the id.
constexpr std::size_t pair_text_bytes = 2 + 3 + 64 + 2;

bool matches_written_manifest(std::string_view text, std::span<const EncryptedRecord> records,
                              const CheckedRecords& checked, std::uint64_t& revision) {
  if (checked.digests.empty() && !checked.order.empty()) return false;
  std::size_t at = 0;
  auto take = [&](std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
  };
  // Only ids that a JSON string holds as they are: no quotation mark,
  // backslash, control character or byte beyond ASCII, which a reader would
  // decode or check.
  auto plain = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  };
  if (!take("{\"revision\":")) return false;
  // A JSON integer: no leading zero, and within 64 bits.
  const std::size_t digits_at = at;
  std::uint64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  if (at == digits_at || (text[digits_at] == '0' && at - digits_at > 1)) return false;
  if (!take(",\"recordHashes\":[")) return false;
  // Each pair's text has a known length, so where each begins is known
  // before any is compared, and the pairs are compared in parts on a few
  // threads; the closing text comes right after the last.
  const std::size_t n = checked.order.size();
  std::vector<std::size_t> starts(n + 1);
  starts[0] = at;
  for (std::size_t k = 0; k < n; ++k)
    starts[k + 1] = starts[k] + (k > 0 ? 1 : 0) + pair_text_bytes + records[checked.order[k]].id.size();
  if (starts[n] > text.size()) return false;
  at = starts[n];
  if (!take("]}") || at != text.size()) return false;
  std::atomic<bool> same = true;
  base::in_parts(n, min_records_per_thread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && same.load(std::memory_order_relaxed); ++k) {
      const std::uint32_t i = checked.order[k];
      const std::string& id = records[i].id;
      std::string_view pair = text.substr(starts[k], starts[k + 1] - starts[k]);
      const auto cut = [&](std::string_view expected) {
        if (!pair.starts_with(expected)) return false;
        pair.remove_prefix(expected.size());
        return true;
      };
      if (!plain(id) || (k > 0 && !cut(",")) || !cut("[\"") || !cut(id) || !cut("\",\"") ||
          !cut(std::string_view(hex_digits(checked.digests[i]).data(), 64)) || !cut("\"]")) {
        same = false;
        return;
      }
    }
  });
  if (!same) return false;
  revision = value;
  return true;
}

// The pairs `checked` stands for, sorted as the manifest lists them.
std::vector<RecordHash> pairs_of(std::span<const EncryptedRecord> records, const CheckedRecords& checked) {
  std::vector<RecordHash> out;
  out.reserve(checked.order.size());
  for (std::uint32_t i : checked.order)
    out.push_back({records[i].id, checked.digests.empty() ? std::string() : hex_of(checked.digests[i])});
  return out;
}

}  // namespace

namespace {

// The checks from the manifest's decryption on, `plaintext` being what it
// gave.
std::expected<VerifiedRecords, std::string> verify_opened(std::span<const EncryptedRecord> records,
                                                          const CheckedRecords& checked,
                                                          std::expected<base::SecretBytes, std::string> plaintext,
                                                          bool keep_pairs) {
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  std::uint64_t revision = 0;
  if (!matches_written_manifest(plaintext->view(), records, checked, revision)) {
    auto manifest = base::json::from_text<Manifest>(plaintext->view());
    plaintext->clear();
    if (!manifest) return fail(manifest_damaged);
    // The stored list is compared as stored: a manifest whose pairs are out
    // of order fails like one whose pairs are wrong.
    if (pairs_of(records, checked) != manifest->record_hashes) return fail(integrity_failed);
    revision = manifest->revision;
    return VerifiedRecords{revision, checked.manifest_index, std::move(manifest->record_hashes)};
  }
  plaintext->clear();
  if (!keep_pairs) return VerifiedRecords{revision, checked.manifest_index, {}};
  return VerifiedRecords{revision, checked.manifest_index, pairs_of(records, checked)};
}

}  // namespace

std::expected<VerifiedRecords, std::string> verify_checked(std::span<const std::uint8_t> key,
                                                           std::string_view vault_id,
                                                           std::span<const EncryptedRecord> records,
                                                           CheckedRecords checked, bool keep_pairs) {
  return verify_opened(records, checked, open_manifest(key, vault_id, records[checked.manifest_index]), keep_pairs);
}

std::expected<VerifiedRecords, std::string> verify_records(std::span<const std::uint8_t> key,
                                                           std::string_view vault_id,
                                                           std::span<const EncryptedRecord> records,
                                                           bool keep_pairs) {
  // The manifest is decrypted while the records are hashed; what it gave is
  // looked at only after every check that comes before it has passed.
  ManifestOpening opening{key, vault_id, std::nullopt};
  auto checked = check_records(records, false, &opening);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!opening.plaintext) return verify_checked(key, vault_id, records, std::move(*checked), keep_pairs);
  return verify_opened(records, *checked, std::move(*opening.plaintext), keep_pairs);
}

std::expected<std::vector<EncryptedRecord>, std::string> encode_snapshot(std::span<const std::uint8_t> key,
                                                                         std::string_view vault_id,
                                                                         const domain::Snapshot& snapshot) {
  return encode_items(key, vault_id, snapshot, &domain::Snapshot::validate);
}

std::expected<std::vector<EncryptedRecord>, std::string> encode_validated(std::span<const std::uint8_t> key,
                                                                          std::string_view vault_id,
                                                                          const domain::Snapshot& snapshot,
                                                                          std::vector<RecordHash>* hashes) {
  return encode_validated(key, vault_id, snapshot, snapshot.revision, snapshot.cloud_session, hashes);
}

std::expected<std::vector<EncryptedRecord>, std::string> encode_validated(
    std::span<const std::uint8_t> key, std::string_view vault_id, const domain::Snapshot& snapshot,
    std::uint64_t revision, const std::optional<cloud::CloudSession>& cloud_session,
    std::vector<RecordHash>* hashes, SealedStream* stream) {
  return seal_items(key, vault_id, pending_items(snapshot, cloud_session), revision, hashes, stream);
}

std::expected<domain::Snapshot, std::string> decode_snapshot(std::span<const std::uint8_t> key,
                                                             std::string_view vault_id,
                                                             std::span<const EncryptedRecord> records) {
  return decode_items<domain::Snapshot, MemoryOwnRules>(key, vault_id, records,
                                                        &domain::Snapshot::validate_after_own_rules);
}

std::expected<domain::Snapshot, std::string> decode_verified(std::span<const std::uint8_t> key,
                                                             std::string_view vault_id,
                                                             std::span<const EncryptedRecord> records,
                                                             const VerifiedRecords& verified) {
  return decode_items<domain::Snapshot, MemoryOwnRules>(key, vault_id, records,
                                                        &domain::Snapshot::validate_after_own_rules, &verified);
}

}  // namespace vault

namespace base::json {

bool Codec<vault::RecordHash>::read(Source& s, vault::RecordHash& out) {
  auto k = s.peek();
  if (!k) return false;
  if (*k != Kind::array) return s.invalid_type("a tuple of size 2");
  if (!s.begin_array()) return false;
  std::string* parts[] = {&out.id, &out.hash};
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = s.next_element();
    if (!more) return false;
    if (!*more) return s.fail(invalid_length(i, "a tuple of size 2"));
    if (!Codec<std::string>::read(s, *parts[i])) return false;
  }
  auto more = s.next_element();
  if (!more) return false;
  if (*more) return s.fail("trailing characters in a tuple of size 2");
  return true;
}

void Codec<vault::RecordHash>::write(Writer& w, const vault::RecordHash& in) {
  w.begin_array();
  w.string(in.id);
  w.string(in.hash);
  w.end_array();
}

}  // namespace base::json
