// Cost of the vault service on a vault of 10,000 entities (with 30,000
// fields, 5,000 relations and 5,000 events) created at the real cost
// (Argon2id, 64 MiB, 3 passes, 4 lanes), in a real SQLite file:
//
// - BareArgon2id: the key derivation alone, at the same parameters;
// - Unlock: derivation, reading every record and decrypting and verifying
//   it; its "x_argon2id" counter is its mean time over the bare derivation's
//   (best of three);
// - Load: reading, decrypting and verifying without the derivation;
// - Save: touch, validation, a full load, re-encryption of every item under
//   new ids and nonces, and the rewrite of the whole database with
//   synchronous=FULL; "x_argon2id" again relates it to the derivation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "vault/crypto.h"
#include "vault/service.h"
#include "vault_fixture.h"

namespace {

using namespace vault_bench;

constexpr std::string_view password = "correct horse battery staple";
// One vault for all benchmarks, in a directory removed at exit.
struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path db;
  bool ready = false;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    db = dir / "nivar.sqlite";
    vault::VaultService service(db);
    if (!service.initialize(password)) return;
    domain::Snapshot memory = ten_thousand_entities();
    ready = service.save(std::move(memory), {}).has_value();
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

double argon2id_seconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto key = vault::CryptoProvider::derive_key(password, salt, vault::default_creation_kdf_params);
      benchmark::DoNotOptimize(key);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }();
  return seconds;
}

// Wall time of the measured calls, for the ratios.
struct Elapsed {
  double total = 0;
  int runs = 0;
  void add(std::chrono::steady_clock::time_point start) {
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  double mean() const { return runs == 0 ? 0 : total / runs; }
};

void BareArgon2id(benchmark::State& state) {
  for (auto _ : state) {
    auto key = vault::CryptoProvider::derive_key(password, salt, vault::default_creation_kdf_params);
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

void Unlock(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no vault");
  vault::VaultService service(f.db);
  Elapsed elapsed;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto snapshot = service.unlock(password);
    elapsed.add(start);
    if (!snapshot || snapshot->entities.size() != entity_count) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["x_argon2id"] = elapsed.mean() / argon2id_seconds();
}
BENCHMARK(Unlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void Load(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no vault");
  vault::VaultService service(f.db);
  if (!service.unlock(password)) return state.SkipWithError("unlock failed");
  for (auto _ : state) {
    auto snapshot = service.load();
    if (!snapshot) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(Load)->Unit(benchmark::kMillisecond)->UseRealTime();

void Save(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("no vault");
  vault::VaultService service(f.db);
  auto current = service.unlock(password);
  if (!current) return state.SkipWithError("unlock failed");
  domain::Snapshot snapshot = std::move(*current);
  Elapsed elapsed;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto saved = service.save(std::move(snapshot), {});
    elapsed.add(start);
    if (!saved) {
      state.SkipWithError("save failed");
      break;
    }
    snapshot = std::move(*saved);
  }
  state.counters["x_argon2id"] = elapsed.mean() / argon2id_seconds();
}
BENCHMARK(Save)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
