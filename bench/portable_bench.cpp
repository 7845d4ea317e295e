// The portable file, the redacted export and the graph queries at the
// snapshot's caps: an exported file just under 32 MiB (10,000 entities with
// 3 fields each, 34,000 relations, 34,000 events) read and merged into a
// memory of 10,000 entities with 5 fields each, 66,000 relations and 66,000
// events (giving 20,000 / 100,000 / 100,000, the caps), the same file merged
// a second time (every record compared and skipped), and search, impact and
// the redacted export over the merged memory.
// Run: build/release/bench/portable_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "domain/graph.h"
#include "domain/portable.h"

namespace {

constexpr int entities_per_side = 10000;

// One half of the memory; `side` keeps the ids of the two halves apart.
// Relations go from entity i to i + 101 k (k = 1, 2, ...), so no link repeats.
domain::Snapshot half(const std::string& side, int fields, int relations, int events) {
  domain::Snapshot s;
  const std::string t = "2026-01-02T03:04:05.123+00:00";
  auto entity_id = [&](int i) { return side + "-entity-" + std::to_string(i); };
  for (int i = 0; i < entities_per_side; ++i) {
    domain::Entity e;
    e.id = entity_id(i);
    e.name = "账号 " + std::to_string(i) + "@" + side + ".example.com";
    e.category = i % 3 == 0 ? "Email" : "Server";
    e.status = "ACTIVE";
    e.privacy = i % 10 == 0 ? "SECRET" : i % 2 == 0 ? "PUBLIC" : "PRIVATE";
    e.tags = {"work", "邮箱"};
    e.created_at = t;
    e.updated_at = t;
    for (int f = 0; f < fields; ++f) {
      domain::Field field;
      field.id = e.id + "-f" + std::to_string(f);
      field.entity_id = e.id;
      field.key = "key" + std::to_string(f);
      field.privacy = f == 2 ? "SECRET" : "PRIVATE";
      field.searchable = true;
      switch (f % 3) {
        case 0: field.value_type = "text"; field.value = "值 " + std::to_string(i * 10 + f); break;
        case 1: field.value_type = "number"; field.value = static_cast<std::uint64_t>(i * 10 + f); break;
        default: field.value_type = "url"; field.value = "https://example.com/" + std::to_string(i); break;
      }
      if (f == 0) field.source_of_truth = domain::SourceOfTruth{"EXTERNAL", "Vaultwarden", "item-" + std::to_string(i)};
      e.fields.push_back(std::move(field));
    }
    s.entities.push_back(std::move(e));
  }
  for (int j = 0; j < relations; ++j) {
    const int source = j % entities_per_side;
    const int step = 1 + j / entities_per_side;
    domain::Relation r;
    r.id = side + "-relation-" + std::to_string(j);
    r.source_id = entity_id(source);
    r.type = "USES";
    r.target_id = entity_id((source + step * 101) % entities_per_side);
    r.privacy = j % 7 == 0 ? "SECRET" : "PRIVATE";
    if (j % 2 == 0) r.note = "note " + std::to_string(j);
    r.created_at = t;
    s.relations.push_back(std::move(r));
  }
  for (int j = 0; j < events; ++j) {
    domain::Event v;
    v.id = side + "-event-" + std::to_string(j);
    v.entity_id = entity_id(j % entities_per_side);
    v.type = "RENEWAL";
    v.status = "UPCOMING";
    v.due_at = "2027-0" + std::to_string(1 + j % 9) + "-15";
    v.due_precision = "day";
    v.recurrence = "yearly";
    s.events.push_back(std::move(v));
  }
  return s;
}

const domain::Snapshot& current() {
  static const domain::Snapshot s = half("mine", 5, 66000, 66000);
  return s;
}

const std::string& file_text() {
  static const std::string text = domain::pretty_text(domain::NivarFile{.snapshot = half("theirs", 3, 34000, 34000)});
  return text;
}

// The fixtures must hold: a benchmark of a failure measures nothing.
template <class T>
T must(std::expected<T, std::string> r) {
  if (!r) {
    std::fprintf(stderr, "fixture failed: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

const domain::Snapshot& incoming() {
  static const domain::Snapshot s = must(domain::parse_import(file_text()));
  return s;
}

const domain::Snapshot& merged() {
  static const domain::Snapshot s = must(domain::Snapshot::merge(current(), incoming()));
  return s;
}

void ParseImport(benchmark::State& state) {
  for (auto _ : state) {
    auto s = domain::parse_import(file_text());
    if (!s) state.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_text().size()));
  state.counters["file_MiB"] = static_cast<double>(file_text().size()) / (1024.0 * 1024.0);
}

void MergeNew(benchmark::State& state) {
  for (auto _ : state) {
    auto s = domain::Snapshot::merge(current(), incoming());
    if (!s) state.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
}

// Every incoming record has a known id and is compared with it.
void MergeSameFileAgain(benchmark::State& state) {
  for (auto _ : state) {
    auto s = domain::Snapshot::merge(merged(), incoming());
    if (!s) state.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
}

// The share of the merge that is its two validations (file and result).
void ValidateMerged(benchmark::State& state) {
  for (auto _ : state) {
    auto r = domain::Snapshot::validate(merged());
    benchmark::DoNotOptimize(r);
  }
}

void CopyCurrent(benchmark::State& state) {
  for (auto _ : state) {
    domain::Snapshot s = current();
    benchmark::DoNotOptimize(s);
  }
}

void Search(benchmark::State& state, std::string query) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto ids = domain::GraphService::search(merged(), query);
    found = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["results"] = static_cast<double>(found);
}

void Impact(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto ids = domain::GraphService::impact(merged(), "mine-entity-1", static_cast<std::size_t>(state.range(0)));
    found = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["results"] = static_cast<double>(found);
}

void Redacted(benchmark::State& state) {
  for (auto _ : state) {
    auto s = merged().redacted(state.range(0) != 0);
    benchmark::DoNotOptimize(s);
  }
}

void ExportText(benchmark::State& state) {
  const domain::NivarFile file{.snapshot = merged().redacted(false)};
  for (auto _ : state) {
    auto text = domain::pretty_text(file);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(ParseImport)->Unit(benchmark::kMillisecond);
BENCHMARK(MergeNew)->Unit(benchmark::kMillisecond);
BENCHMARK(MergeSameFileAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(ValidateMerged)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyCurrent)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Search, one_name, std::string("账号 1234@mine"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Search, no_match, std::string("nothing at all"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Search, every_entity, std::string("example"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Search, empty_query, std::string(""))->Unit(benchmark::kMillisecond);
BENCHMARK(Impact)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Redacted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
