// Staging, confirming and undoing one proposal of every kind of change on a
// memory of 2,000 entities (bench/capture_fixture.h; confirming also at
// 10,000), each as its command does it: load the vault, run the capture
// operation, save the outcome. A real vault file in a temporary directory;
// the counters split each command into its load, its operation and its
// save, and give the save's share.
//
// SaveThroughVault/N, measured first, is one save of the same vault (the
// loaded snapshot stored again, one after the other as commands follow each
// other); each command's "x_save" is its mean time over that save's mean.
// Judged: every x_save at most 1.25.
// Run: build/release/bench/capture_confirm_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "capture/operations.h"
#include "capture_fixture.h"
#include "vault/crypto.h"
#include "vault/service.h"

namespace {

using Clock = std::chrono::steady_clock;

// A vault holding the fixture's memory, with its proposal staged, in a
// directory removed at the end.
class StagedVault {
 public:
  explicit StagedVault(std::size_t entities) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "no temporary directory";
      return;
    }
    dir_ = pattern;
    service.set_path(dir_ / "nivar.sqlite");
    vault::ScopedCreationKdfParams cheap(vault::KdfParams{8192, 1, 1});  // creation is not measured
    if (auto made = service.initialize("benchmark password"); !made) {
      error_ = made.error();
      return;
    }
    bench_fixture::Shape shape;
    shape.entities = entities;
    auto m = bench_fixture::capture_memory(shape);
    m.snapshot.revision = 0;
    capture_id = m.capture.id;
    proposal = m.proposal;
    if (auto seeded = service.save(std::move(m.snapshot), {}); !seeded) {
      error_ = seeded.error();
      return;
    }
    Phases ignored;
    auto staged = run(ignored, [&](capture::Valid s) {
      return capture::stage_proposal(s, capture_id, proposal, "qwen3.5:4b-q4_K_M");
    });
    if (!staged) {
      error_ = staged.error();
      return;
    }
    proposal_id = staged->proposals.back().id;
    reviewed = staged->proposals.back().content;
  }
  ~StagedVault() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Seconds spent in each part of the commands run so far.
  struct Phases {
    double load = 0, operation = 0, save = 0;
    int commands = 0;
  };

  // One command: load, `op`, save; the time of each part added to `phases`.
  template <class Op>
  std::expected<domain::Snapshot, std::string> run(Phases& phases, Op op) {
    const auto t0 = Clock::now();
    // As the command frame loads and runs its rule (desktop/frame.h): the
    // vault's memory borrowed, as `capture::Valid`.
    auto loaded = service.load_borrowed();
    if (!loaded) return std::unexpected(loaded.error());
    const auto t1 = Clock::now();
    auto outcome = op(capture::Valid{**loaded});
    if (!outcome) return std::unexpected(outcome.error());
    const auto t2 = Clock::now();
    // As the command frame stores it (desktop/frame.h): the saved memory
    // lent by the vault, copied here only after the time is taken.
    auto stored = service.save_borrowed(std::move(outcome->snapshot), outcome->unlink_ids);
    if (!stored) return std::unexpected(stored.error());
    const auto t3 = Clock::now();
    phases.load += std::chrono::duration<double>(t1 - t0).count();
    phases.operation += std::chrono::duration<double>(t2 - t1).count();
    phases.save += std::chrono::duration<double>(t3 - t2).count();
    ++phases.commands;
    return **stored;
  }

  std::expected<domain::Snapshot, std::string> confirm(Phases& phases) {
    return run(phases, [&](capture::Valid s) {
      return capture::confirm_proposal(s, proposal_id, reviewed);
    });
  }
  std::expected<domain::Snapshot, std::string> undo(Phases& phases) {
    return run(phases, [&](capture::Valid s) { return capture::undo_proposal(s, proposal_id); });
  }

  const std::string& error() const { return error_; }

  vault::VaultService service{};
  std::string capture_id;
  std::string proposal_id;
  capture::Proposal proposal;
  capture::Proposal reviewed;

 private:
  std::filesystem::path dir_;
  std::string error_;
};

// Mean seconds of one save, by entity count, from SaveThroughVault.
std::map<std::int64_t, double>& save_means() {
  static std::map<std::int64_t, double> m;
  return m;
}

void report(benchmark::State& state, const StagedVault::Phases& p) {
  if (p.commands == 0) return;
  const double n = p.commands;
  state.counters["load_ms"] = p.load * 1000 / n;
  state.counters["operation_ms"] = p.operation * 1000 / n;
  state.counters["save_ms"] = p.save * 1000 / n;
  state.counters["save_share"] = p.save / (p.load + p.operation + p.save);
  if (auto save = save_means().find(state.range(0)); save != save_means().end())
    state.counters["x_save"] = (p.load + p.operation + p.save) / n / save->second;
}

// One save of the vault as it stands, the loaded snapshot stored again.
void SaveThroughVault(benchmark::State& state) {
  StagedVault v(static_cast<std::size_t>(state.range(0)));
  if (!v.error().empty()) return state.SkipWithError(v.error().c_str());
  auto loaded = v.service.load();
  if (!loaded) return state.SkipWithError(loaded.error().c_str());
  domain::Snapshot snapshot = std::move(*loaded);
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto saved = v.service.save(std::move(snapshot), {});
    total += std::chrono::duration<double>(Clock::now() - start).count();
    if (!saved) return state.SkipWithError(saved.error().c_str());
    snapshot = std::move(*saved);
  }
  save_means()[state.range(0)] = total / static_cast<double>(state.iterations());
}

// Staging anew for the same capture: the earlier pending record is dismissed
// and one more record is stored each time.
void StageThroughVault(benchmark::State& state) {
  StagedVault v(static_cast<std::size_t>(state.range(0)));
  if (!v.error().empty()) return state.SkipWithError(v.error().c_str());
  StagedVault::Phases phases;
  for (auto _ : state) {
    auto stored = v.run(phases, [&](capture::Valid s) {
      return capture::stage_proposal(s, v.capture_id, v.proposal, "qwen3.5:4b-q4_K_M");
    });
    if (!stored) return state.SkipWithError(stored.error().c_str());
  }
  report(state, phases);
}

// Each confirm is undone, untimed, before the next.
void ConfirmThroughVault(benchmark::State& state) {
  StagedVault v(static_cast<std::size_t>(state.range(0)));
  if (!v.error().empty()) return state.SkipWithError(v.error().c_str());
  StagedVault::Phases timed, untimed;
  for (auto _ : state) {
    if (auto stored = v.confirm(timed); !stored) return state.SkipWithError(stored.error().c_str());
    state.PauseTiming();
    auto back = v.undo(untimed);
    state.ResumeTiming();
    if (!back) return state.SkipWithError(back.error().c_str());
  }
  report(state, timed);
}

// Each undo follows an untimed confirm.
void UndoThroughVault(benchmark::State& state) {
  StagedVault v(static_cast<std::size_t>(state.range(0)));
  if (!v.error().empty()) return state.SkipWithError(v.error().c_str());
  StagedVault::Phases timed, untimed;
  for (auto _ : state) {
    state.PauseTiming();
    auto confirmed = v.confirm(untimed);
    state.ResumeTiming();
    if (!confirmed) return state.SkipWithError(confirmed.error().c_str());
    if (auto stored = v.undo(timed); !stored) return state.SkipWithError(stored.error().c_str());
  }
  report(state, timed);
}

BENCHMARK(SaveThroughVault)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StageThroughVault)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConfirmThroughVault)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UndoThroughVault)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
