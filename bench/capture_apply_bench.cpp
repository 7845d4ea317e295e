// Applying one proposal of 20 items, of every kind of change, to a memory of
// 2,000 entities with 10 fields each, 10,000 relations and 10,000 events
// (bench/capture_fixture.h), beside the two parts of it that grow with the
// memory: copying the snapshot and validating the result. Applying has to stay
// far under 150 ms.
// Run: build/release/bench/capture_apply_bench
#include <benchmark/benchmark.h>

#include "capture/apply.h"
#include "capture_fixture.h"

namespace {

const bench_fixture::CaptureMemory& memory() {
  static const auto m = [] {
    bench_fixture::Shape shape;
    shape.entities = 2000;
    shape.fields = 10;
    shape.relations = 10000;
    shape.events = 10000;
    // 4 creates, 4 updates, 4 links, 4 events and 4 removals.
    shape.per_kind = 4;
    shape.ring = false;
    auto m = bench_fixture::capture_memory(shape);
    m.proposal.uncertainty.clear();
    return m;
  }();
  return m;
}

std::size_t items(const capture::Proposal& p) {
  return p.entities_to_create.size() + p.entities_to_update.size() + p.relations_to_create.size() +
         p.events_to_create.size() + p.entities_to_delete.size() + p.relations_to_delete.size() +
         p.events_to_delete.size() + p.uncertainty.size();
}

void ApplyProposal(benchmark::State& state) {
  const auto& m = memory();
  if (items(m.proposal) != 20) {
    state.SkipWithError("the proposal does not hold 20 items");
    return;
  }
  for (auto _ : state) {
    auto applied = capture::apply_proposal(m.snapshot, m.capture, m.proposal);
    if (!applied) {
      state.SkipWithError(applied.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(applied->touched_ids.data());
  }
  state.counters["entities"] = static_cast<double>(m.snapshot.entities.size());
  state.counters["relations"] = static_cast<double>(m.snapshot.relations.size());
  state.counters["events"] = static_cast<double>(m.snapshot.events.size());
  std::size_t fields = 0;
  for (const auto& e : m.snapshot.entities) fields += e.fields.size();
  state.counters["fields"] = static_cast<double>(fields);
  state.counters["items"] = static_cast<double>(items(m.proposal));
}
BENCHMARK(ApplyProposal)->Unit(benchmark::kMillisecond);

// A proposal that fails at its last removal check: the cost of a refusal.
void ApplyRefused(benchmark::State& state) {
  const auto& m = memory();
  capture::Proposal p = m.proposal;
  p.events_to_delete.push_back(p.events_to_delete.front());
  for (auto _ : state) {
    auto applied = capture::apply_proposal(m.snapshot, m.capture, p);
    if (applied) {
      state.SkipWithError("the repeated event removal was accepted");
      return;
    }
    benchmark::DoNotOptimize(applied.error().data());
  }
}
BENCHMARK(ApplyRefused)->Unit(benchmark::kMillisecond);

void CopySnapshot(benchmark::State& state) {
  const auto& m = memory();
  for (auto _ : state) {
    domain::Snapshot copy = m.snapshot;
    benchmark::DoNotOptimize(copy.entities.data());
  }
}
BENCHMARK(CopySnapshot)->Unit(benchmark::kMillisecond);

void ValidateSnapshot(benchmark::State& state) {
  const auto& m = memory();
  for (auto _ : state) {
    auto ok = domain::Snapshot::validate(m.snapshot);
    if (!ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
  }
}
BENCHMARK(ValidateSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
