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

namespace {

constexpr std::string_view password = "correct horse battery staple";
constexpr std::size_t entity_count = 10000;
constexpr const char* stamp = "2026-01-02T03:04:05.123+00:00";

std::string id_of(const char* kind, std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%s%010zu", kind, i);
  return buf;
}

domain::Field field(const domain::Entity& e, int n, std::string key, std::string type, base::json::Value value) {
  domain::Field f;
  f.id = e.id + "-f" + std::to_string(n);
  f.entity_id = e.id;
  f.key = std::move(key);
  f.value_type = std::move(type);
  f.value = std::move(value);
  f.privacy = "PRIVATE";
  f.searchable = true;
  return f;
}

domain::Snapshot ten_thousand_entities() {
  domain::Snapshot s;
  for (std::size_t i = 0; i < entity_count; ++i) {
    domain::Entity e;
    e.id = id_of("e1", i);
    e.name = "service-" + std::to_string(i) + " 服务";
    e.template_id = "generic";
    e.category = "Service";
    e.status = "ACTIVE";
    e.privacy = i % 5 == 0 ? "PUBLIC" : "PRIVATE";
    e.tags = {"tag-" + std::to_string(i % 9)};
    e.created_at = e.updated_at = stamp;
    e.fields.push_back(field(e, 0, "url", "url", "https://example.com/" + std::to_string(i)));
    e.fields.push_back(field(e, 1, "owner", "text", "张三 " + std::to_string(i % 13)));
    e.fields.push_back(field(e, 2, "seats", "number", static_cast<std::uint64_t>(i % 50)));
    s.entities.push_back(std::move(e));
  }
  for (std::size_t i = 0; i + 1 < entity_count; i += 2) {
    domain::Relation r;
    r.id = id_of("r1", i);
    r.source_id = s.entities[i].id;
    r.type = "MANAGES";
    r.target_id = s.entities[i + 1].id;
    r.privacy = "PRIVATE";
    r.created_at = stamp;
    s.relations.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < entity_count; i += 2) {
    domain::Event ev;
    ev.id = id_of("v1", i);
    ev.entity_id = s.entities[i].id;
    ev.type = "RENEWAL";
    ev.status = "UPCOMING";
    ev.due_at = "2026-05-01";
    ev.due_precision = "day";
    ev.recurrence = "yearly";
    ev.policy = "REVIEW";
    s.events.push_back(std::move(ev));
  }
  return s;
}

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
