// Cost of vault sync on the 10,000-entity memory of the vault benchmarks
// (30,000 fields, 5,000 relations, 5,000 events):
//
// - ReadThreeForms: reading base, local and remote from their compact JSON
//   texts with the snapshot reader, the floor a merge is set against;
// - Merge: `sync::merge` of the base, a local side with 100 entities changed
//   and 50 added, and a remote side with another 100 changed and 50 added
//   (no conflicts); "x_read" is its mean time over ReadThreeForms' best of
//   three;
// - QuietPass: a whole `sync::run` with nothing changed on either side,
//   against lighttpd's WebDAV module on loopback, each pass next to its
//   floor: one download of the remote file, one load of the local vault and
//   one write of the sealed State, the least a pass with nothing to do can
//   cost. "x_floor" is the median of the passes' times over their floors';
//   "stores" counts the revisions the local vault gained per pass (0
//   expected), "uploads" the remote file's changes (0 expected) and
//   "remote_MiB" the size of the remote file;
// - StateWrite: what a pass spends writing the sealed State back, on the same
//   vault: the whole `sync::write` (the State's JSON text sized and written,
//   fingerprinted, encrypted and replacing its file durably) as the
//   benchmark's time, and of it "json_ms", the JSON text alone (sizing and
//   writing, the encoding of the whole baseline), with "state_MiB" its size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "floor_db.h"
#include "sync/configure.h"
#include "sync/merge.h"
#include "sync/pass.h"
#include "sync/remote.h"
#include "sync/webdav_server.h"
#include "vault/crypto.h"
#include "vault/service.h"
#include "vault_fixture.h"

namespace {

using namespace vault_bench;

constexpr std::size_t changed = 100;
constexpr std::size_t added = 50;

domain::Entity added_entity(const char* kind, std::size_t i) {
  domain::Entity e;
  e.id = id_of(kind, i);
  e.name = std::string("added-") + kind + "-" + std::to_string(i);
  e.category = "Service";
  e.status = "ACTIVE";
  e.privacy = "PRIVATE";
  e.created_at = e.updated_at = stamp;
  return e;
}

// The three sides: local changes the first 100 entities and adds 50, remote
// changes the last 100 and adds 50 of its own.
struct Sides {
  domain::Snapshot base = ten_thousand_entities();
  domain::Snapshot local = base;
  domain::Snapshot remote = base;
  std::string texts[3];

  Sides() {
    for (std::size_t i = 0; i < changed; ++i) {
      local.entities[i].name += " (local)";
      remote.entities[entity_count - 1 - i].name += " (remote)";
    }
    for (std::size_t i = 0; i < added; ++i) {
      local.entities.push_back(added_entity("a1", i));
      remote.entities.push_back(added_entity("b1", i));
    }
    texts[0] = base::json::to_compact(base);
    texts[1] = base::json::to_compact(local);
    texts[2] = base::json::to_compact(remote);
  }
};

Sides& sides() {
  static Sides s;
  return s;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool read_three() {
  for (const std::string& text : sides().texts) {
    auto read = base::json::from_text<domain::Snapshot>(text);
    if (!read) return false;
    benchmark::DoNotOptimize(read);
  }
  return true;
}

bool merge_once() {
  auto merged = vellamor::sync::merge(sides().base, sides().local, sides().remote, std::nullopt);
  if (!merged || !merged->conflicts.empty()) return false;
  benchmark::DoNotOptimize(merged);
  return true;
}

void ReadThreeForms(benchmark::State& state) {
  for (auto _ : state)
    if (!read_three()) state.SkipWithError("a side does not read");
}
// A few seconds each, so that the first runs in fresh memory do not decide.
BENCHMARK(ReadThreeForms)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void Merge(benchmark::State& state) {
  static const double floor = best_of_three(read_three);
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!merge_once()) return state.SkipWithError("the merge failed or found conflicts");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  if (runs > 0 && floor > 0) state.counters["x_read"] = total / runs / floor;
}
BENCHMARK(Merge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A vault holding the memory, in step with its remote file on a local
// lighttpd WebDAV share after a first pass and a quiet one.
struct PassFixture {
  sync_test::WebDavServer dav;
  test_support::TempDir dir;
  // The key derivation is no part of a pass.
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  vault::VaultService service{dir.path() / "nivar.sqlite"};
  bool ready = false;

  PassFixture() {
    if (!dav.ok() || !service.initialize("correct horse battery staple")) return;
    if (!service.save(ten_thousand_entities(), {})) return;
    vellamor::sync::Config config;
    config.url = dav.url("vellamor.nivar-backup.json");
    config.username = sync_test::WebDavServer::user;
    config.password = sync_test::WebDavServer::password;
    if (!vellamor::sync::configure(service, config)) return;
    // The first pass uploads; the second downloads that upload and finds
    // both sides equal to its merge, which every later pass then knows.
    ready = vellamor::sync::run(service, std::nullopt) && vellamor::sync::run(service, std::nullopt);
  }
};

// The least a quiet pass can cost: the download, the load and the State
// written back as read. Answers its time in seconds, or a negative number
// when a step failed.
double floor_once(PassFixture& f) {
  auto state = vellamor::sync::read(f.service);
  if (!state || !*state) return -1;
  auto http = vellamor::sync::client();
  if (!http) return -1;
  const auto start = std::chrono::steady_clock::now();
  auto copy = vellamor::sync::remote(*http, (*state)->config);
  auto loaded = f.service.load();
  auto written = vellamor::sync::write(f.service, std::move(**state));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return copy && *copy && loaded && written ? took : -1;
}

// Each pass is set against a floor measured next to it (before it, then
// after it, in turn), and the median of those ratios is the figure: on a
// shared machine one slow moment then spoils one ratio, not the result.
PassFixture& pass_fixture() {
  static PassFixture f;
  return f;
}

void QuietPass(benchmark::State& state) {
  PassFixture& f = pass_fixture();
  if (!f.ready) return state.SkipWithError("no vault in step with a WebDAV share");
  const auto revision = [&] { return f.service.load().value_or(domain::Snapshot{}).revision; };
  const auto remote = [&] { return file_bytes(f.dav.file("vellamor.nivar-backup.json")); };
  const auto revision_before = revision();
  const auto remote_before = remote();
  std::vector<double> ratios;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = ratios.size() % 2 == 0 ? floor_once(f) : 0;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto status = vellamor::sync::run(f.service, std::nullopt);
    const double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status) return state.SkipWithError(status.error().c_str());
    state.PauseTiming();
    const double floor = ratios.size() % 2 == 0 ? before : floor_once(f);
    state.ResumeTiming();
    if (floor <= 0) return state.SkipWithError("the floor's download, load or write failed");
    ratios.push_back(pass / floor);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  state.counters["stores"] = static_cast<double>(revision() - revision_before) / state.iterations();
  state.counters["uploads"] = remote() == remote_before ? 0 : 1;
  state.counters["remote_MiB"] = static_cast<double>(remote_before.size()) / (1 << 20);
  if (n > 0) state.counters["x_floor"] = (ratios[(n - 1) / 2] + ratios[n / 2]) / 2;
}
BENCHMARK(QuietPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void StateWrite(benchmark::State& state) {
  PassFixture& f = pass_fixture();
  if (!f.ready) return state.SkipWithError("no vault in step with a WebDAV share");
  auto kept = vellamor::sync::read(f.service);
  if (!kept || !*kept) return state.SkipWithError("no State");
  const vellamor::sync::State& read = **kept;
  double json = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vellamor::sync::State copy = read;
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    text.reserve(base::json::compact_size_of(copy));
    base::json::append_compact(text, copy);
    json += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes = text.size();
    state.ResumeTiming();
    if (!vellamor::sync::write(f.service, std::move(copy))) return state.SkipWithError("the write failed");
  }
  state.counters["json_ms"] = json * 1e3 / static_cast<double>(state.iterations());
  state.counters["state_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(StateWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace


BENCHMARK_MAIN();
