// Reading and writing a list of 10,000 entities with 10 fields each, as
// compact text, beside the same text through nlohmann's own DOM parse and
// dump. Run: build/release/bench/json_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domain/records.h"

namespace {

// Every value comes from the indexes i and f, with no clock or random source, so each run encodes
// the same text. Names, tags and text values mix ASCII with multi-byte UTF-8, which puts both
// kinds of string in the measurement.
std::vector<domain::Entity> make_entities(int count) {
  std::vector<domain::Entity> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    domain::Entity e;
    // Counting up from a 12-digit number keeps the last group at 12 digits without padding: i = 42
    // gives 100000000042, so every id has the 36 characters of a UUID.
    e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    e.name = "账号 " + std::to_string(i) + "@example.com";
    e.category = "Email";
    e.status = "ACTIVE";
    e.privacy = "PRIVATE";
    e.tags = {"work", "邮箱"};
    e.created_at = "2026-01-02T03:04:05.123+00:00";
    e.updated_at = "2026-01-02T03:04:05.123456+00:00";
    for (int f = 0; f < 10; ++f) {
      domain::Field field;
      field.id = e.id + "-f" + std::to_string(f);
      field.entity_id = e.id;
      field.key = "key" + std::to_string(f);
      field.privacy = "PRIVATE";
      field.searchable = true;
      // Over f = 0 to 9 this gives text for 0, 4, 8, number for 1, 5, 9, boolean for 2, 6 and url
      // for 3, 7. In the text and number kinds i * 10 + f differs from field to field: entity 12,
      // field 5 holds 125.
      switch (f % 4) {
        case 0: field.value_type = "text"; field.value = "值 " + std::to_string(i * 10 + f); break;
        case 1: field.value_type = "number"; field.value = static_cast<std::uint64_t>(i * 10 + f); break;
        case 2: field.value_type = "boolean"; field.value = (f % 2) == 0; break;
        default: field.value_type = "url"; field.value = "https://example.com/" + std::to_string(i); break;
      }
      // One field in ten carries the nested record, so both its presence and its absence are read
      // and written.
      if (f == 9) field.source_of_truth = domain::SourceOfTruth{"EXTERNAL", "Vaultwarden", "item-" + std::to_string(i)};
      e.fields.push_back(std::move(field));
    }
    out.push_back(std::move(e));
  }
  return out;
}

const std::vector<domain::Entity>& entities() {
  static const auto list = make_entities(10000);
  return list;
}

const std::string& text() {
  static const std::string t = base::json::to_compact(entities());
  return t;
}

void ReadRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto list = base::json::from_text<std::vector<domain::Entity>>(text());
    if (!list) state.SkipWithError(list.error().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void WriteRecords(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = base::json::to_compact(entities());
    benchmark::DoNotOptimize(out);
  }
  // Each pass writes the same text that text() holds, so that size stands for the bytes written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void NlohmannDump(benchmark::State& state) {
  // Parsed ahead of the loop so that the timing covers the dump alone.
  const nlohmann::json v = nlohmann::json::parse(text());
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

BENCHMARK(ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
