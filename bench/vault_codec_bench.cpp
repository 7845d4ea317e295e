// Cost of the four stages a snapshot of 10,000 entities (with 30,000 fields,
// 5,000 relations and 5,000 events: 20,001 records) passes through between
// memory and disk, each beside the floor it cannot beat, measured in the
// same run on the same bytes:
//
// - Encode (`encode_validated`, the encode a save runs once the snapshot's
//   rules have passed beside it: record JSON, fresh ids, encryption, record
//   hashes, manifest) over FloorSeal: encrypting the same plaintexts under
//   nonces drawn in one block and hashing each record so made (the AEAD and
//   hashing of the same bytes);
// - Decode (`decode_snapshot`: id set, manifest, hashes, decryption, record
//   readers, snapshot validation) over FloorOpen: hashing and decrypting the
//   same records;
// - Write (`SqliteRecordStore::write`: emptying both tables with secure
//   delete, header, every record, one durable commit) over FloorInsert:
//   inserting the same rows into an empty table in one transaction with the
//   same journal and synchronous settings;
// - Read (`SqliteRecordStore::read`) over FloorSelect: selecting the same
//   rows in id order and copying them out into a new list.
//
// A floor does its work on the threads its stage uses (the codec's parts of
// at least `min_records_per_thread` records; FloorOpen's of about equal
// bytes, as the decode cuts them), and is measured the same way:
// in each iteration of a stage its floor runs too, before it in one
// iteration and after it in the next, both timed alike, and "x_floor" is the
// stage's mean over the floor's mean across those iterations. What a call
// hands back is freed outside the timing, for a floor as for its stage, so
// neither pays for the allocator handing memory back to the system.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/random.h"
#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/record_store.h"
#include "floor_db.h"
#include "vault_fixture.h"

namespace {

using vault_bench::BareDb;
using vault_bench::entity_count;

constexpr std::string_view vault_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// The shared memory at revision 7.
domain::Snapshot ten_thousand_entities() {
  domain::Snapshot s = vault_bench::ten_thousand_entities();
  s.revision = 7;
  return s;
}

// A plaintext with the id and associated data it was sealed under.
struct Plain {
  std::string id;
  vault::Bytes aad;
  vault::Bytes bytes;
};

// Everything the stages and floors share, made once; the databases live in
// a directory removed at exit.
struct Fixture {
  const vault::Bytes key = vault::Bytes(vault::key_size, 0x42);
  domain::Snapshot snapshot = ten_thousand_entities();
  std::vector<vault::EncryptedRecord> records;  // in id order, as read back
  std::vector<Plain> plains;                    // their plaintexts, same order
  std::size_t plaintext_bytes = 0;
  vault::VaultMeta meta;
  std::filesystem::path dir;
  bool ready = false;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    auto encoded = vault::encode_snapshot(key, vault_id, snapshot);
    if (!encoded) return;
    records = std::move(*encoded);
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const vault::EncryptedRecord& r : records) {
      Plain p{r.id, vault::record_aad(vault_id, r.id), {}};
      auto opened = vault::CryptoProvider::decrypt(key, r, p.aad);
      if (!opened) return;
      p.bytes.assign(opened->data(), opened->data() + opened->size());
      plaintext_bytes += p.bytes.size();
      plains.push_back(std::move(p));
    }
    meta.vault_id = std::string(vault_id);
    meta.format_version = 1;
    meta.kdf_name = "argon2id";
    meta.kdf_params = vault::default_creation_kdf_params;
    meta.salt = vault::Bytes(vault::salt_size, 7);
    meta.cipher_suite = "xchacha20poly1305";
    meta.wrapped_key = {"key", vault::Bytes(24, 1), vault::Bytes(48, 2)};
    ready = true;
  }
  ~Fixture() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ------------------------------------------------------------ floors

// True when `work(i)` held for every index, run in the codec's parts: of
// equal counts, or of about equal `weight` when one is given, as the decode
// cuts them by record size.
bool all_in_parts(std::size_t n, const std::function<bool(std::size_t)>& work,
                  const std::function<std::size_t(std::size_t)>& weight = {}) {
  std::vector<char> ok(n, 0);
  auto part = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ok[i] = work(i) ? 1 : 0;
  };
  if (weight) base::in_weighted_parts(n, vault::min_records_per_thread, weight, part);
  else base::in_parts(n, vault::min_records_per_thread, part);
  return std::count(ok.begin(), ok.end(), 0) == 0;
}

// The sealed records and their hashes, kept until the caller lets them go.
struct Sealed {
  std::vector<vault::EncryptedRecord> records;
  std::vector<std::string> hashes;
};

bool seal_all(const Fixture& f, Sealed& out) {
  out.records.resize(f.plains.size());
  out.hashes.resize(f.plains.size());
  vault::Bytes nonces(f.plains.size() * vault::nonce_size);
  if (!base::fill_random(nonces)) return false;
  return all_in_parts(f.plains.size(), [&](std::size_t i) {
    const Plain& p = f.plains[i];
    auto nonce = std::span<const std::uint8_t>(nonces).subspan(i * vault::nonce_size, vault::nonce_size);
    auto sealed = vault::CryptoProvider::encrypt_with_nonce(f.key, p.id, nonce, p.bytes, p.aad);
    if (!sealed) return false;
    out.hashes[i] = vault::record_hash(*sealed);
    out.records[i] = std::move(*sealed);
    return true;
  });
}

bool open_all(const Fixture& f) {
  return all_in_parts(
      f.records.size(),
      [&](std::size_t i) {
        auto hash = vault::record_hash(f.records[i]);
        auto opened = vault::CryptoProvider::decrypt(f.key, f.records[i], f.plains[i].aad);
        benchmark::DoNotOptimize(hash);
        return opened.has_value();
      },
      [&](std::size_t i) { return f.records[i].ciphertext.size(); });
}

// One floor database for insert and select: emptied before each insert
// (outside the timing), filled for selects.
BareDb& bare() {
  static BareDb db(fixture().dir / "bare.sqlite");
  return db;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A stage beside its floor: both timed alike in every iteration, in turn
// first, and their totals compared.
struct Paired {
  double stage = 0, floor = 0;
  int runs = 0;
  // `timed_floor` and `timed_stage` answer their own time in seconds, or a
  // negative number when they failed.
  bool run(const std::function<double()>& timed_floor, const std::function<double()>& timed_stage) {
    const bool floor_first = runs % 2 == 0;
    const double f1 = floor_first ? timed_floor() : 0;
    const double s = timed_stage();
    const double f = floor_first ? f1 : timed_floor();
    if (s < 0 || f < 0) return false;
    stage += s;
    floor += f;
    ++runs;
    return true;
  }
  void ratio(benchmark::State& state) const {
    if (runs > 0 && floor > 0) state.counters["x_floor"] = stage / floor;
  }
};

void counts(benchmark::State& state) {
  state.counters["records"] = static_cast<double>(fixture().records.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().plaintext_bytes));
}

// The store the stages write and read, opened once.
vault::SqliteRecordStore* store() {
  static auto opened = vault::SqliteRecordStore::open(fixture().dir / "nivar.sqlite");
  return opened ? &*opened : nullptr;
}

// ------------------------------------------------------------ timed runs
//
// Each answers its time in seconds, or a negative number when it failed;
// what it made is freed after the clock has stopped.

double timed_seal() {
  Sealed out;
  const auto start = Clock::now();
  const bool ok = seal_all(fixture(), out);
  const double took = seconds_since(start);
  return ok ? took : -1;
}

double timed_encode() {
  Fixture& f = fixture();
  std::expected<std::vector<vault::EncryptedRecord>, std::string> records;
  const auto start = Clock::now();
  records = vault::encode_validated(f.key, vault_id, f.snapshot);
  const double took = seconds_since(start);
  return records && records->size() == f.records.size() ? took : -1;
}

double timed_open() {
  const auto start = Clock::now();
  const bool ok = open_all(fixture());
  const double took = seconds_since(start);
  return ok ? took : -1;
}

double timed_decode() {
  Fixture& f = fixture();
  std::expected<domain::Snapshot, std::string> snapshot;
  const auto start = Clock::now();
  snapshot = vault::decode_snapshot(f.key, vault_id, f.records);
  const double took = seconds_since(start);
  return snapshot && snapshot->entities.size() == entity_count ? took : -1;
}

double timed_insert() {
  if (!bare().exec("DELETE FROM rows")) return -1;
  const auto start = Clock::now();
  const bool ok = bare().insert_all(fixture().records);
  const double took = seconds_since(start);
  return ok ? took : -1;
}

double timed_write() {
  const auto start = Clock::now();
  const bool ok = store()->write(fixture().meta, fixture().records).has_value();
  const double took = seconds_since(start);
  return ok ? took : -1;
}

double timed_select() {
  std::vector<vault::EncryptedRecord> out;
  const auto start = Clock::now();
  const bool ok = bare().select_all(out);
  const double took = seconds_since(start);
  return ok && out.size() == fixture().records.size() ? took : -1;
}

double timed_read() {
  std::expected<std::optional<vault::StoredVault>, std::string> stored;
  const auto start = Clock::now();
  stored = store()->read();
  const double took = seconds_since(start);
  return stored && *stored && (*stored)->records.size() == fixture().records.size() ? took : -1;
}

// ------------------------------------------------------------ benchmarks

bool ready(benchmark::State& state, bool database) {
  if (!fixture().ready) state.SkipWithError("no fixture");
  else if (database && (bare().db == nullptr || store() == nullptr)) state.SkipWithError("no database");
  else return true;
  return false;
}

// A floor alone, as its own benchmark.
void floor_alone(benchmark::State& state, bool database, double (*timed)()) {
  if (!ready(state, database)) return;
  for (auto _ : state) {
    const double took = timed();
    if (took < 0) return state.SkipWithError("the floor failed");
    state.SetIterationTime(took);
  }
  counts(state);
}

// A stage beside its floor; the stage's time is the benchmark's.
void stage_beside(benchmark::State& state, bool database, double (*timed_floor)(), double (*timed_stage)()) {
  if (!ready(state, database)) return;
  Paired pair;
  for (auto _ : state) {
    double took = -1;
    if (!pair.run(timed_floor, [&] { return took = timed_stage(); })) return state.SkipWithError("a run failed");
    state.SetIterationTime(took);
  }
  counts(state);
  pair.ratio(state);
}

void FloorSeal(benchmark::State& state) { floor_alone(state, false, timed_seal); }
void Encode(benchmark::State& state) { stage_beside(state, false, timed_seal, timed_encode); }
void FloorOpen(benchmark::State& state) { floor_alone(state, false, timed_open); }
void Decode(benchmark::State& state) { stage_beside(state, false, timed_open, timed_decode); }
void FloorInsert(benchmark::State& state) { floor_alone(state, true, timed_insert); }
void Write(benchmark::State& state) { stage_beside(state, true, timed_insert, timed_write); }
void FloorSelect(benchmark::State& state) {
  if (ready(state, true) && !(bare().exec("DELETE FROM rows") && bare().insert_all(fixture().records)))
    return state.SkipWithError("insert failed");
  floor_alone(state, true, timed_select);
}
void Read(benchmark::State& state) {
  if (ready(state, true) && !(bare().exec("DELETE FROM rows") && bare().insert_all(fixture().records) &&
                              store()->write(fixture().meta, fixture().records)))
    return state.SkipWithError("store failed");
  stage_beside(state, true, timed_select, timed_read);
}

BENCHMARK(FloorSeal)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Encode)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(FloorInsert)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Write)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(FloorSelect)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Read)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(FloorOpen)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Decode)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
