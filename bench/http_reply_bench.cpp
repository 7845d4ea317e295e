// What one web command that answers the whole memory costs the local web
// server, stage by stage, for the 10,000-entity memory of the vault
// benchmarks (bench/vault_fixture.h) and a tenth of it:
//
// - ToValue/N: the snapshot turned into a dynamic JSON value;
// - CompactOfValue/N: that value written as compact text;
// - ValueReply/N: the two together with the envelope around them, which is
//   how a reply was made before replies were written straight from the
//   records (kept as the floor the new way is compared with);
// - Reply/N: the envelope of a snapshot answer as the server writes it now
//   (keys in byte order at every level, straight from the records);
//   "x_value" is its time over ValueReply/N's, measured in the same run;
// - ParseBody/N and ReadSnapshot/N: a `save_snapshot` body parsed into a
//   dynamic value and its snapshot read from that, the way every save was
//   read before and a body the one-pass reader refuses still is;
// - ReadSnapshotFromText/N: the snapshot read straight from text, as the
//   server reads a save's body now;
// - LoadSnapshot/N, SaveSnapshot/N: the whole command through the router
//   over a real vault file (the vault's own load and save included), from
//   the request body to the reply's bytes.
//
// Run: build/release/bench/http_reply_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/json_record.h"
#include "desktop/state.h"
#include "http/dispatch.h"
#include "http/reply.h"
#include "http/router.h"
#include "http/web.h"
#include "vault/crypto.h"
#include "vault_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

const domain::Snapshot& memory(std::size_t entities) {
  static std::map<std::size_t, domain::Snapshot> made;
  auto it = made.find(entities);
  if (it == made.end()) it = made.emplace(entities, vault_bench::memory_of(entities)).first;
  return it->second;
}

std::map<std::size_t, double>& value_reply_means() {
  static std::map<std::size_t, double> means;
  return means;
}

void ToValue(benchmark::State& state) {
  const auto& s = memory(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::to_value(s));
}

void CompactOfValue(benchmark::State& state) {
  const auto value = base::json::to_value(memory(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::compact(value));
}

void ValueReply(benchmark::State& state) {
  const auto& s = memory(static_cast<std::size_t>(state.range(0)));
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    base::json::Value data = base::json::to_value(s);
    base::json::Value out = base::json::Value::object();
    out["ok"] = true;
    out["data"] = data;
    benchmark::DoNotOptimize(http::reply(out));
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  value_reply_means()[static_cast<std::size_t>(state.range(0))] = total / static_cast<double>(state.iterations());
}

void Reply(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto& s = memory(n);
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(http::envelope(commands::Answer(commands::written(s))));
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  double mean = total / static_cast<double>(state.iterations());
  if (auto floor = value_reply_means().find(n); floor != value_reply_means().end())
    state.counters["x_value"] = mean / floor->second;
}

std::string save_body(const domain::Snapshot& s) {
  std::string body = R"({"args":{"snapshot":)";
  body += base::json::to_compact(s);
  body += R"(,"unlinkIds":[]},"command":"save_snapshot"})";
  return body;
}

void ParseBody(benchmark::State& state) {
  const std::string body = save_body(memory(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse(body));
}

void ReadSnapshot(benchmark::State& state) {
  const auto value = base::json::to_value(memory(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::from_value<domain::Snapshot>(value));
}

void ReadSnapshotFromText(benchmark::State& state) {
  const std::string text = base::json::to_compact(memory(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::from_text<domain::Snapshot>(text));
}

// A router over a vault file of its own holding the memory.
struct Served {
  std::filesystem::path dir;
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  desktop::AppState state;
  std::unique_ptr<http::Router> router;
  std::string error;

  explicit Served(std::size_t entities) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary directory";
      return;
    }
    dir = pattern;
    state.vault->lock().value()->set_path(dir / "nivar.sqlite");
    router = std::make_unique<http::Router>(http::web_router(state.vault, std::string(64, 'a'), "http://localhost:5011"));
    if (!ok(call(R"({"command":"initialize_vault","args":{"password":"benchmark password"}})"))) return;
    domain::Snapshot s = memory(entities);
    s.revision = revision();
    ok(call(save_body(s)));
  }
  ~Served() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  http::Response call(const std::string& body) const { return router->invoke(body); }
  std::uint64_t revision() const {
    auto loaded = base::json::parse(call(R"({"command":"load_snapshot","args":{}})").body);
    return loaded->at("data").at("revision").get<std::uint64_t>();
  }
  bool ok(const http::Response& r) {
    if (r.body.ends_with(R"("ok":true})")) return true;
    error = r.body.substr(0, 200);
    return false;
  }
};

void LoadSnapshot(benchmark::State& state) {
  Served served(static_cast<std::size_t>(state.range(0)));
  if (!served.error.empty()) return state.SkipWithError(served.error.c_str());
  const std::string body = R"({"command":"load_snapshot","args":{}})";
  for (auto _ : state) benchmark::DoNotOptimize(served.call(body));
}

void SaveSnapshot(benchmark::State& state) {
  Served served(static_cast<std::size_t>(state.range(0)));
  if (!served.error.empty()) return state.SkipWithError(served.error.c_str());
  domain::Snapshot s = memory(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    s.revision = served.revision();
    const std::string body = save_body(s);
    state.ResumeTiming();
    if (!served.ok(served.call(body))) return state.SkipWithError(served.error.c_str());
  }
}

}  // namespace

BENCHMARK(ToValue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(CompactOfValue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ValueReply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(Reply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseBody)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadSnapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadSnapshotFromText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadSnapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveSnapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
