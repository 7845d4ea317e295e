// Cost of the vault service on a vault of 10,000 entities (with 30,000
// fields, 5,000 relations and 5,000 events) created at the real cost
// (Argon2id, 64 MiB, 3 passes, 4 lanes), in a real SQLite file, each
// operation beside the floor it cannot beat, measured in the same run:
//
// - BareArgon2id: the key derivation alone, one thread per lane as unlocking
//   runs it; BareArgon2idOneThread the same on one thread, for comparison;
// - FloorDecode: `decode_snapshot` of the stored records, once;
// - Unlock: reading, the derivation, one decode and the lock setting; its
//   "x_floor" is its mean time over the best of three of BareArgon2id plus
//   the best of three of FloorDecode;
// - Load: reading, decrypting and verifying without the derivation;
// - FloorSave: encrypting the same plaintexts (nonces drawn in one block, on
//   the threads an encode uses) and inserting the same rows into an empty
//   table of the same shape in one transaction, with the store's journal and
//   durability settings;
// - Save: touch, validation, the stored records found unchanged, re-encryption
//   of every item under new ids and nonces, the rewrite of the whole
//   database, and the saved memory handed back as a copy; "x_floor" over
//   FloorSave's best of three;
// - SaveBorrowed: the running program's save of one change (an entity
//   renamed), `save_borrowed` on the unlocked service, the answer lent, not
//   copied; the same floor.
//
// "syncs" counts the disk syncs (file and directory) that SQLite asked for
// per operation, through a counting file-system layer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/random.h"
#include "floor_db.h"
#include "sync_counter.h"
#include "vault/argon2id.h"
#include "vault/codec.h"
#include "vault/crypto.h"
#include "vault/record_store.h"
#include "vault/service.h"
#include "vault_fixture.h"

namespace {

using namespace vault_bench;

constexpr std::string_view password = "correct horse battery staple";
constexpr std::string_view floor_vault_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// A plaintext with the id and associated data it was sealed under.
struct Plain {
  std::string id;
  vault::Bytes aad;
  vault::Bytes bytes;
};

// One vault for all benchmarks, in a directory removed at exit, and the
// material of the floors: the stored records as read back, and the same
// memory's records and plaintexts under a key of the floor's own.
struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path db;
  vault::Bytes stored_key;
  std::string stored_vault_id;
  std::vector<vault::EncryptedRecord> stored;
  const vault::Bytes floor_key = vault::Bytes(vault::key_size, 0x42);
  std::vector<vault::EncryptedRecord> floor_records;
  std::vector<Plain> plains;
  bool ready = false;

  Fixture() {
    bench_sync::install();
    std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    db = dir / "nivar.sqlite";
    vault::VaultService service(db);
    if (!service.initialize(password)) return;
    domain::Snapshot memory = ten_thousand_entities();
    if (!service.save(memory, {})) return;
    auto store = vault::SqliteRecordStore::open(db);
    if (!store) return;
    auto read = store->read();
    if (!read || !*read) return;
    stored = std::move((*read)->records);
    stored_vault_id = (*read)->meta.vault_id;
    auto key = vault::unlock_key((*read)->meta, password);
    if (!key) return;
    stored_key.assign(key->span().begin(), key->span().end());

    memory.revision = 2;
    auto encoded = vault::encode_snapshot(floor_key, floor_vault_id, memory);
    if (!encoded) return;
    floor_records = std::move(*encoded);
    for (const vault::EncryptedRecord& r : floor_records) {
      Plain p{r.id, vault::record_aad(floor_vault_id, r.id), {}};
      auto opened = vault::CryptoProvider::decrypt(floor_key, r, p.aad);
      if (!opened) return;
      p.bytes.assign(opened->data(), opened->data() + opened->size());
      plains.push_back(std::move(p));
    }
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

const vault::Bytes salt(vault::salt_size, 7);

bool derive() {
  auto key = vault::CryptoProvider::derive_key(password, salt, vault::default_creation_kdf_params);
  benchmark::DoNotOptimize(key);
  return key.has_value();
}

bool derive_on_one_thread() {
  const vault::KdfParams& p = vault::default_creation_kdf_params;
  vault::Bytes key(32);
  vault::detail::Argon2idInput in;
  in.password = {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
  in.salt = salt;
  in.memory_kib = p.memory_kib;
  in.iterations = p.iterations;
  in.lanes = p.lanes;
  in.threads = 1;
  return vault::detail::argon2id(key, in);
}

bool decode_stored() {
  const Fixture& f = fixture();
  auto snapshot = vault::decode_snapshot(f.stored_key, f.stored_vault_id, f.stored);
  benchmark::DoNotOptimize(snapshot);
  return snapshot && snapshot->entities.size() == entity_count;
}

BareDb& floor_db() {
  static BareDb db(fixture().dir / "floor.sqlite");
  return db;
}

// The save's floor: the same plaintexts sealed, the same rows inserted into
// an empty table in one transaction with the store's settings.
bool seal_and_insert() {
  const Fixture& f = fixture();
  std::vector<vault::EncryptedRecord> sealed(f.plains.size());
  std::vector<char> ok(f.plains.size(), 0);
  vault::Bytes nonces(f.plains.size() * vault::nonce_size);
  if (!base::fill_random(nonces)) return false;
  base::in_parts(f.plains.size(), vault::min_records_per_thread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Plain& p = f.plains[i];
      auto nonce = std::span<const std::uint8_t>(nonces).subspan(i * vault::nonce_size, vault::nonce_size);
      auto r = vault::CryptoProvider::encrypt_with_nonce(f.floor_key, p.id, nonce, p.bytes, p.aad);
      if (!r) continue;
      sealed[i] = std::move(*r);
      ok[i] = 1;
    }
  });
  if (std::count(ok.begin(), ok.end(), 0) != 0) return false;
  return floor_db().db != nullptr && floor_db().insert_all(sealed);
}

void empty_floor() { floor_db().exec("DELETE FROM rows"); }

double argon2id_seconds() {
  static const double s = best_of_three(derive);
  return s;
}
double decode_seconds() {
  static const double s = best_of_three(decode_stored);
  return s;
}
double save_floor_seconds() {
  static const double s = best_of_three(seal_and_insert, empty_floor);
  return s;
}

// Wall time and disk syncs of the measured calls, for the counters.
struct Measured {
  double total = 0;
  std::uint64_t syncs = 0;
  int runs = 0;
  std::chrono::steady_clock::time_point start;
  std::uint64_t syncs_at_start = 0;
  void begin() {
    syncs_at_start = bench_sync::syncs();
    start = std::chrono::steady_clock::now();
  }
  void end() {
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    syncs += bench_sync::syncs() - syncs_at_start;
    ++runs;
  }
  void report(benchmark::State& state, double floor) const {
    if (runs == 0) return;
    if (floor > 0) state.counters["x_floor"] = total / runs / floor;
    state.counters["syncs"] = static_cast<double>(syncs) / runs;
  }
};

void BareArgon2id(benchmark::State& state) {
  for (auto _ : state)
    if (!derive()) state.SkipWithError("derivation failed");
}
BENCHMARK(BareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareArgon2idOneThread(benchmark::State& state) {
  for (auto _ : state)
    if (!derive_on_one_thread()) state.SkipWithError("derivation failed");
}
BENCHMARK(BareArgon2idOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void FloorDecode(benchmark::State& state) {
  if (!fixture().ready) return state.SkipWithError("no vault");
  for (auto _ : state)
    if (!decode_stored()) state.SkipWithError("decode failed");
}
BENCHMARK(FloorDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void Unlock(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no vault");
  const double floor = argon2id_seconds() + decode_seconds();
  vault::VaultService service(f.db);
  Measured measured;
  for (auto _ : state) {
    measured.begin();
    auto snapshot = service.unlock(password);
    measured.end();
    if (!snapshot || snapshot->entities.size() != entity_count) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(snapshot);
  }
  measured.report(state, floor);
}
BENCHMARK(Unlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void Load(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no vault");
  const double floor = decode_seconds();
  vault::VaultService service(f.db);
  if (!service.unlock(password)) return state.SkipWithError("unlock failed");
  Measured measured;
  for (auto _ : state) {
    measured.begin();
    auto snapshot = service.load();
    measured.end();
    if (!snapshot) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(snapshot);
  }
  measured.report(state, floor);
}
BENCHMARK(Load)->Unit(benchmark::kMillisecond)->UseRealTime();

void FloorSave(benchmark::State& state) {
  if (!fixture().ready || floor_db().db == nullptr) return state.SkipWithError("no vault");
  Measured measured;
  for (auto _ : state) {
    state.PauseTiming();
    empty_floor();
    state.ResumeTiming();
    measured.begin();
    bool ok = seal_and_insert();
    measured.end();
    if (!ok) state.SkipWithError("floor failed");
  }
  measured.report(state, 0);
}
BENCHMARK(FloorSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void Save(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no vault");
  const double floor = save_floor_seconds();
  vault::VaultService service(f.db);
  auto current = service.unlock(password);
  if (!current) return state.SkipWithError("unlock failed");
  domain::Snapshot snapshot = std::move(*current);
  Measured measured;
  for (auto _ : state) {
    measured.begin();
    auto saved = service.save(std::move(snapshot), {});
    measured.end();
    if (!saved) {
      state.SkipWithError("save failed");
      break;
    }
    snapshot = std::move(*saved);
  }
  measured.report(state, floor);
}
BENCHMARK(Save)->Unit(benchmark::kMillisecond)->UseRealTime();

void SaveBorrowed(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no vault");
  const double floor = save_floor_seconds();
  vault::VaultService service(f.db);
  auto current = service.unlock_borrowed(password);
  if (!current) return state.SkipWithError("unlock failed");
  domain::Snapshot memory = **current;
  Measured measured;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    domain::Snapshot next = memory;
    next.entities[0].name = "renamed " + std::to_string(++round);
    state.ResumeTiming();
    measured.begin();
    auto saved = service.save_borrowed(std::move(next), {});
    measured.end();
    if (!saved) {
      state.SkipWithError("save failed");
      break;
    }
    memory.revision = (*saved)->revision;
  }
  measured.report(state, floor);
}
BENCHMARK(SaveBorrowed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
