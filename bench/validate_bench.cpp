// Snapshot::validate on memories of growing size up to every cap (20,000
// entities with ten fields each, 100,000 relations, 100,000 events), to show
// that it stays linear, beside the time to read the same memory from its
// compact text, which every load pays before validating: the two times side
// by side give validation's share of a load.
// Run: build/release/bench/validate_bench
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "domain/snapshot.h"

namespace {

constexpr const char* kTime = "2026-01-02T03:04:05.123+00:00";
constexpr std::size_t kFieldsPerEntity = 10;

std::string id(const char* kind, std::size_t i) {
  return "00000000-0000-4000-8000-" + std::string(kind) + std::to_string(100000000 + i);
}

// `entities` entities and five relations and five events per entity, so that
// 20,000 entities put every list at its cap.
domain::Snapshot make_snapshot(std::size_t entities) {
  domain::Snapshot s;
  s.entities.reserve(entities);
  for (std::size_t i = 0; i < entities; ++i) {
    domain::Entity e;
    e.id = id("e", i);
    e.name = "账号 " + std::to_string(i) + "@example.com";
    e.category = "Email";
    e.status = "ACTIVE";
    e.privacy = "PRIVATE";
    e.tags = {"work", "邮箱"};
    e.created_at = kTime;
    e.updated_at = kTime;
    // Every value type, each twice: ten fields per entity.
    const char* types[] = {"text", "url", "date", "number", "boolean", "json"};
    for (std::size_t f = 0; f < kFieldsPerEntity; ++f) {
      const std::size_t kind = f % 6;
      domain::Field field;
      field.id = e.id + "-f" + std::to_string(f);
      field.entity_id = e.id;
      field.key = std::string("Key ") + types[kind] + " " + std::to_string(f);
      field.value_type = types[kind];
      field.privacy = "PRIVATE";
      field.searchable = true;
      switch (kind) {
        case 0: field.value = "值 " + std::to_string(i); break;
        case 1: field.value = "https://example.com/login?user=" + std::to_string(i); break;
        case 2: field.value = "2027-03-14"; break;
        case 3: field.value = static_cast<std::uint64_t>(i); break;
        case 4: field.value = i % 2 == 0; break;
        default: field.value = base::json::Value{{"plan", "年付"}, {"seats", f}}; break;
      }
      if (kind == 1) field.source_of_truth = domain::SourceOfTruth{"EXTERNAL", "Vaultwarden", "item-" + std::to_string(i)};
      e.fields.push_back(std::move(field));
    }
    s.entities.push_back(std::move(e));
  }
  const std::size_t relations = entities * 5;
  s.relations.reserve(relations);
  for (std::size_t k = 0; k < relations; ++k) {
    // Distinct (source, target) pairs: each source links to its next five.
    std::size_t source = k % entities, step = k / entities + 1;
    s.relations.push_back({id("r", k), s.entities[source].id, "RELATED_TO",
                           s.entities[(source + step) % entities].id, "备注", "PRIVATE", kTime});
  }
  const std::size_t events = entities * 5;
  const char* precisions[] = {"day", "month", "year", "unknown"};
  const char* dates[] = {"2027-03-14", "2027-03", "2027", ""};
  s.events.reserve(events);
  for (std::size_t k = 0; k < events; ++k) {
    std::size_t p = k % 4;
    s.events.push_back({id("v", k), s.entities[k % entities].id, "RENEWAL", dates[p], precisions[p], "yearly",
                        "MANUAL", p == 3 ? "UNKNOWN" : "UPCOMING", std::nullopt});
  }
  s.ai_config = ai::AiConfig::default_();
  return s;
}

// Entities, their fields, relations and events.
std::size_t records_of(const domain::Snapshot& s) {
  return s.entities.size() * (1 + kFieldsPerEntity) + s.relations.size() + s.events.size();
}

const domain::Snapshot& snapshot(std::size_t entities) {
  static std::map<std::size_t, domain::Snapshot> made;
  auto it = made.find(entities);
  if (it == made.end()) it = made.emplace(entities, make_snapshot(entities)).first;
  return it->second;
}

void ValidateSnapshot(benchmark::State& state) {
  const auto entities = static_cast<std::size_t>(state.range(0));
  const domain::Snapshot& s = snapshot(entities);
  if (auto r = domain::Snapshot::validate(s); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(domain::Snapshot::validate(s));
  const std::size_t records = records_of(s);
  state.SetComplexityN(static_cast<benchmark::IterationCount>(records));
  state.counters["records"] = static_cast<double>(records);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ValidateSnapshot)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Reading the same memory from its compact text, as a load does before it
// validates: the yardstick the validation's time is set against.
void ParseSnapshotText(benchmark::State& state) {
  const domain::Snapshot& s = snapshot(static_cast<std::size_t>(state.range(0)));
  const std::string text = base::json::to_compact(s);
  if (auto r = base::json::from_text<domain::Snapshot>(text); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(base::json::from_text<domain::Snapshot>(text));
  state.SetComplexityN(static_cast<benchmark::IterationCount>(records_of(s)));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ParseSnapshotText)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The floor under the validation: one pass that only hashes every id of the
// same memory. When the memory outgrows the processor's caches, this pass
// slows per record as well, so a rise in the validation's time per record at
// the larger sizes that this pass shares comes from memory, not from the
// rules.
void HashEveryId(benchmark::State& state) {
  const domain::Snapshot& s = snapshot(static_cast<std::size_t>(state.range(0)));
  std::hash<std::string_view> h;
  for (auto _ : state) {
    std::size_t sum = 0;
    for (const domain::Entity& e : s.entities) {
      sum += h(e.id);
      for (const domain::Field& f : e.fields) sum += h(f.id);
    }
    for (const domain::Relation& r : s.relations) sum += h(r.id) + h(r.source_id) + h(r.target_id);
    for (const domain::Event& e : s.events) sum += h(e.id) + h(e.entity_id);
    benchmark::DoNotOptimize(sum);
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(records_of(s)));
}
BENCHMARK(HashEveryId)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(
    benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
