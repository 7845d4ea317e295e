// The vault status command (`vault_status`, as the page polls it) on an
// unlocked vault of 10 and of 10,000 entities (the shape of
// bench/vault_fixture.h: three fields per entity, a relation per two
// entities and an event per two), through the desktop command table over a
// real data directory:
//
// - Status/10 and Status/10000: the vault unchanged since it was last read
//   and its file settled; "x_at_10" is the mean time over Status/10's mean
//   (measured first in the same run). Judged: within 3x.
// - StatusAfterASave/N: the first status after each save of this process
//   (the page polls right after every confirm or undo); its "x_load" is over
//   a full load of the same vault.
// - FullLoad/N: what every status cost when each one decrypted and decoded
//   the whole vault: a load with nothing remembered.
//
// Run: build/release/bench/vault_status_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "desktop/commands.h"
#include "desktop/scripted.h"
#include "desktop/startup.h"
#include "vault/crypto.h"
#include "vault/service_access.h"
#include "vault_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bench memory cut to `entities` entities, with the relations and
// events that stay within them.
domain::Snapshot memory_of(std::size_t entities) {
  domain::Snapshot s = vault_bench::ten_thousand_entities();
  s.entities.resize(entities);
  std::erase_if(s.relations, [&](const domain::Relation& r) {
    return r.source_id > s.entities.back().id || r.target_id > s.entities.back().id;
  });
  std::erase_if(s.events, [&](const domain::Event& e) { return e.entity_id > s.entities.back().id; });
  return s;
}

// A shell started over a data directory of its own, with its vault created
// (cheaply: creation is not measured) and holding `entities` entities.
struct Desk {
  std::filesystem::path dir;
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  std::unique_ptr<desktop::ScriptedPlatform> platform;
  desktop::InlineExecutor executor;
  std::unique_ptr<desktop::Shell> shell;
  std::string error;

  explicit Desk(std::size_t entities) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary directory";
      return;
    }
    dir = pattern;
    platform = std::make_unique<desktop::ScriptedPlatform>(dir / "data");
    shell = std::make_unique<desktop::Shell>(*platform, executor);
    if (auto ready = desktop::setup(*shell); !ready) {
      error = ready.error();
      return;
    }
    if (auto made = desktop::invoke(*shell, "initialize_vault", R"({"password":"benchmark password"})"); !made) {
      error = made.error();
      return;
    }
    if (auto saved = save(memory_of(entities)); !saved) error = saved.error();
  }
  ~Desk() {
    shell.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  std::expected<void, std::string> save(domain::Snapshot memory) {
    auto vault = shell->state.vault->lock();
    if (!vault) return std::unexpected(vault.error());
    auto current = (*vault)->load();
    if (!current) return std::unexpected(current.error());
    memory.revision = current->revision;
    auto saved = (*vault)->save(std::move(memory), {});
    if (!saved) return std::unexpected(saved.error());
    return {};
  }

  // One status call; false when it failed or counted other than `entities`.
  bool status(std::size_t entities) {
    auto reply = desktop::invoke(*shell, "vault_status", "{}");
    return reply && reply->find("\"entityCount\":" + std::to_string(entities) + ",") != std::string::npos;
  }
};

std::map<std::size_t, double>& means() {
  static std::map<std::size_t, double> m;
  return m;
}

void Status(benchmark::State& state) {
  const auto entities = static_cast<std::size_t>(state.range(0));
  Desk desk(entities);
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  // Unchanged means: nothing written for longer than file times can be
  // trusted to tell apart, and read once since.
  std::this_thread::sleep_for(vault::VaultService::settle_time + std::chrono::milliseconds(100));
  if (!desk.status(entities)) return state.SkipWithError("status failed");
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = desk.status(entities);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return state.SkipWithError("status failed");
  }
  const double mean = total / static_cast<double>(state.iterations());
  means()[entities] = mean;
  if (means().contains(10)) state.counters["x_at_10"] = mean / means()[10];
}
BENCHMARK(Status)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void FullLoad(benchmark::State& state) {
  const auto entities = static_cast<std::size_t>(state.range(0));
  Desk desk(entities);
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  auto vault = desk.shell->state.vault->lock();
  if (!vault) return state.SkipWithError(vault.error().c_str());
  for (auto _ : state) {
    vault::ServiceAccess::forget_stored(**vault);
    auto loaded = (*vault)->load();
    if (!loaded || loaded->entities.size() != entities) return state.SkipWithError("load failed");
  }
}
BENCHMARK(FullLoad)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void StatusAfterASave(benchmark::State& state) {
  const auto entities = static_cast<std::size_t>(state.range(0));
  Desk desk(entities);
  if (!desk.error.empty()) return state.SkipWithError(desk.error.c_str());
  double total = 0, load_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto saved = desk.save(memory_of(entities)); !saved) return state.SkipWithError(saved.error().c_str());
    {
      // The reference: the same vault loaded with nothing remembered.
      auto vault = desk.shell->state.vault->lock();
      if (!vault) return state.SkipWithError(vault.error().c_str());
      vault::ServiceAccess::forget_stored(**vault);
      const auto start = Clock::now();
      auto loaded = (*vault)->load();
      load_total += std::chrono::duration<double>(Clock::now() - start).count();
      if (!loaded) return state.SkipWithError(loaded.error().c_str());
    }
    if (auto saved = desk.save(memory_of(entities)); !saved) return state.SkipWithError(saved.error().c_str());
    state.ResumeTiming();
    const auto start = Clock::now();
    const bool ok = desk.status(entities);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return state.SkipWithError("status failed");
  }
  if (load_total > 0) state.counters["x_load"] = total / load_total;
}
BENCHMARK(StatusAfterASave)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
