// Cost of the four stages a snapshot of 10,000 entities (with 30,000 fields,
// 5,000 relations and 5,000 events: 20,001 records) passes through between
// memory and disk, each beside the floor it cannot beat, measured in the
// same run on the same bytes:
//
// - Encode (`encode_snapshot`: record JSON, fresh ids, encryption, record
//   hashes, manifest) over FloorSeal: encrypting the same plaintexts and
//   hashing each record so made (the AEAD and hashing of the same bytes);
// - Decode (`decode_snapshot`: id set, manifest, hashes, decryption, record
//   readers, snapshot validation) over FloorOpen: hashing and decrypting the
//   same records;
// - Write (`SqliteRecordStore::write`: emptying both tables with secure
//   delete, header, every record, one durable commit) over FloorInsert:
//   inserting the same rows into an empty table in one transaction with the
//   same journal and synchronous settings;
// - Read (`SqliteRecordStore::read`) over FloorSelect: selecting the same
//   rows in id order and copying them out.
//
// Each stage's "x_floor" counter is its mean time over the best of three
// runs of its floor.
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

#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/record_store.h"
#include "floor_db.h"
#include "vault_fixture.h"

namespace {

using vault_bench::BareDb;
using vault_bench::best_of_three;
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

bool seal_all(const Fixture& f) {
  for (const Plain& p : f.plains) {
    auto sealed = vault::CryptoProvider::encrypt(f.key, p.id, p.bytes, p.aad);
    if (!sealed) return false;
    auto hash = vault::record_hash(*sealed);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(hash);
  }
  return true;
}

bool open_all(const Fixture& f) {
  for (std::size_t i = 0; i < f.records.size(); ++i) {
    auto hash = vault::record_hash(f.records[i]);
    auto opened = vault::CryptoProvider::decrypt(f.key, f.records[i], f.plains[i].aad);
    if (!opened) return false;
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(opened);
  }
  return true;
}

// One floor database for insert and select: emptied before each insert
// (outside the timing), filled for selects.
BareDb& bare() {
  static BareDb db(fixture().dir / "bare.sqlite");
  return db;
}

double seal_seconds() {
  static const double s = best_of_three([] { return seal_all(fixture()); });
  return s;
}
double open_seconds() {
  static const double s = best_of_three([] { return open_all(fixture()); });
  return s;
}
double insert_seconds() {
  static const double s =
      best_of_three([] { return bare().insert_all(fixture().records); }, [] { bare().exec("DELETE FROM rows"); });
  return s;
}
double select_seconds() {
  static const double s = [] {
    bare().exec("DELETE FROM rows");
    bare().insert_all(fixture().records);
    std::vector<vault::EncryptedRecord> out;
    return best_of_three([&] { return bare().select_all(out) && out.size() == fixture().records.size(); });
  }();
  return s;
}

// Wall time of the measured calls, for the ratios.
struct Elapsed {
  double total = 0;
  int runs = 0;
  void add(std::chrono::steady_clock::time_point start) {
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  void ratio(benchmark::State& state, double floor) const {
    if (runs > 0 && floor > 0) state.counters["x_floor"] = total / runs / floor;
  }
};

void counts(benchmark::State& state) {
  state.counters["records"] = static_cast<double>(fixture().records.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().plaintext_bytes));
}

// ------------------------------------------------------------ benchmarks

void FloorSeal(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no fixture");
  for (auto _ : state)
    if (!seal_all(f)) state.SkipWithError("encryption failed");
  counts(state);
}
BENCHMARK(FloorSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

void Encode(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no fixture");
  const double floor = seal_seconds();
  Elapsed elapsed;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto records = vault::encode_snapshot(f.key, vault_id, f.snapshot);
    elapsed.add(start);
    if (!records || records->size() != f.records.size()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(records);
  }
  counts(state);
  elapsed.ratio(state, floor);
}
BENCHMARK(Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void FloorInsert(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready || bare().db == nullptr) return state.SkipWithError("no fixture");
  for (auto _ : state) {
    state.PauseTiming();
    bare().exec("DELETE FROM rows");
    state.ResumeTiming();
    if (!bare().insert_all(f.records)) state.SkipWithError("insert failed");
  }
  counts(state);
}
BENCHMARK(FloorInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void Write(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready || bare().db == nullptr) return state.SkipWithError("no fixture");
  const double floor = insert_seconds();
  auto store = vault::SqliteRecordStore::open(f.dir / "nivar.sqlite");
  if (!store) return state.SkipWithError("open failed");
  Elapsed elapsed;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto written = store->write(f.meta, f.records);
    elapsed.add(start);
    if (!written) state.SkipWithError("write failed");
  }
  counts(state);
  elapsed.ratio(state, floor);
}
BENCHMARK(Write)->Unit(benchmark::kMillisecond)->UseRealTime();

void FloorSelect(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready || bare().db == nullptr) return state.SkipWithError("no fixture");
  bare().exec("DELETE FROM rows");
  if (!bare().insert_all(f.records)) return state.SkipWithError("insert failed");
  std::vector<vault::EncryptedRecord> out;
  for (auto _ : state)
    if (!bare().select_all(out) || out.size() != f.records.size()) state.SkipWithError("select failed");
  counts(state);
}
BENCHMARK(FloorSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void Read(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready || bare().db == nullptr) return state.SkipWithError("no fixture");
  const double floor = select_seconds();
  auto store = vault::SqliteRecordStore::open(f.dir / "nivar.sqlite");
  if (!store || !store->write(f.meta, f.records)) return state.SkipWithError("store failed");
  Elapsed elapsed;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto stored = store->read();
    elapsed.add(start);
    if (!stored || !*stored || (*stored)->records.size() != f.records.size()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(stored);
  }
  counts(state);
  elapsed.ratio(state, floor);
}
BENCHMARK(Read)->Unit(benchmark::kMillisecond)->UseRealTime();

void FloorOpen(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no fixture");
  for (auto _ : state)
    if (!open_all(f)) state.SkipWithError("decryption failed");
  counts(state);
}
BENCHMARK(FloorOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void Decode(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no fixture");
  const double floor = open_seconds();
  Elapsed elapsed;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto snapshot = vault::decode_snapshot(f.key, vault_id, f.records);
    elapsed.add(start);
    if (!snapshot || snapshot->entities.size() != entity_count) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(snapshot);
  }
  counts(state);
  elapsed.ratio(state, floor);
}
BENCHMARK(Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
