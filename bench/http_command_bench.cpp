// What each write command of the capture workflow costs the local web server
// on a memory of 1,000 and 10,000 entities (bench/capture_fixture.h, its
// pending capture and its proposal of every kind of change), from the request
// body to the reply's bytes, through the router over a real vault file;
// beside the two things such a command cannot do without, measured on the
// same vault in the same run:
//
// - Save/N: the vault's own save of one change (an entity renamed),
//   `save_borrowed` on the running service, the answer lent;
// - Answer/N: the reply envelope of the saved snapshot written from the
//   records (http/router.h), as every write command answers;
//   AnswerOneThread/N is the same text written on one thread, "x_answer"
//   its time over Answer/N's.
//
// Then the commands: BeginTextCapture, StageProposal (staging anew for the
// same capture), ConfirmProposal (each undone untimed before the next),
// UndoProposal (each after an untimed confirm), SaveSnapshot (the memory as
// loaded, stored again; its body read and parsed is part of it),
// SaveSnapshotSteps (the same save taken apart, each step timed alone),
// WindowSaveSnapshot (the same save through the window's command table),
// LoadSnapshot (answered again from the text kept with the memory) and
// LoadAfterSettling (the first load once the stamp of the vault's own save
// has stopped proving the file unchanged; "x_save" over Save). "x_floor" is
// a command's mean time over Save + Answer of the same size; "over_ms" is
// what it takes beyond them.
//
// Run: build/release/bench/http_command_bench [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json_record.h"
#include "capture_fixture.h"
#include "base/json_source.h"
#include "desktop/commands.h"
#include "desktop/scripted.h"
#include "desktop/startup.h"
#include "desktop/state.h"
#include "domain/snapshot_args.h"
#include "http/dispatch.h"
#include "http/router.h"
#include "http/web.h"
#include "vault/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view provider = "qwen3.5:4b-q4_K_M";

std::string json_text(std::string_view text) { return base::json::to_compact(std::string(text)); }

// A vault holding the fixture's memory behind the web router, in a
// directory removed at the end.
struct Served {
  std::filesystem::path dir;
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  desktop::AppState state;
  std::unique_ptr<http::Router> router;
  std::string capture_id;
  std::string proposal_json;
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
    bench_fixture::Shape shape;
    shape.entities = entities;
    auto m = bench_fixture::capture_memory(shape);
    capture_id = m.capture.id;
    proposal_json = base::json::to_compact(m.proposal);
    {
      auto vault = state.vault->lock();
      m.snapshot.revision = (*vault)->load().value().revision;
      if (auto saved = (*vault)->save_borrowed(std::move(m.snapshot), {}); !saved) error = saved.error();
    }
  }
  ~Served() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  http::Response call(const std::string& body) const { return router->invoke(body); }
  bool ok(const http::Response& r) {
    if (r.body.ends_with(R"("ok":true})")) return true;
    error = r.body.substr(0, 300);
    return false;
  }
  // The id of the last proposal record, read from the vault.
  std::string last_proposal() const {
    auto vault = state.vault->lock();
    return (*vault)->load_borrowed().value()->proposals.back().id;
  }
  std::string stage_body() const {
    return R"({"command":"stage_proposal","args":{"captureId":)" + json_text(capture_id) + R"(,"content":)" +
           proposal_json + R"(,"provider":)" + json_text(provider) + "}}";
  }
  std::string confirm_body(const std::string& id) const {
    return R"({"command":"confirm_proposal","args":{"proposalId":)" + json_text(id) + R"(,"content":)" + proposal_json +
           "}}";
  }
  std::string undo_body(const std::string& id) const {
    return R"({"command":"undo_proposal","args":{"proposalId":)" + json_text(id) + "}}";
  }
};

// Mean seconds of the vault's save and of the answer, by entity count.
struct Floors {
  double save = 0, answer = 0;
};
std::map<std::int64_t, Floors>& floors() {
  static std::map<std::int64_t, Floors> m;
  return m;
}

void report(benchmark::State& state, double total) {
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["ms"] = mean * 1000;
  auto f = floors().find(state.range(0));
  if (f == floors().end() || f->second.save == 0) return;
  const double floor = f->second.save + f->second.answer;
  state.counters["floor_ms"] = floor * 1000;
  state.counters["x_floor"] = mean / floor;
  state.counters["over_ms"] = (mean - floor) * 1000;
}

void Save(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto vault = s.state.vault->lock();
  domain::Snapshot memory = *(*vault)->load_borrowed().value();
  double total = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    domain::Snapshot next = memory;
    next.entities[0].name = "renamed " + std::to_string(++round);
    state.ResumeTiming();
    const auto start = Clock::now();
    auto saved = (*vault)->save_borrowed(std::move(next), {});
    total += std::chrono::duration<double>(Clock::now() - start).count();
    if (!saved) return state.SkipWithError(saved.error().c_str());
    memory.revision = (*saved)->revision;
  }
  floors()[state.range(0)].save = total / static_cast<double>(state.iterations());
  report(state, total);
}

void Answer(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto vault = s.state.vault->lock();
  const domain::Snapshot& memory = *(*vault)->load_borrowed().value();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(http::envelope(commands::Answer(commands::written(memory))));
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  floors()[state.range(0)].answer = total / static_cast<double>(state.iterations());
  state.counters["ms"] = total / static_cast<double>(state.iterations()) * 1000;
}

// The answer as one thread writes it (`to_sorted_compact`), for comparison
// with Answer/N.
void AnswerOneThread(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto vault = s.state.vault->lock();
  const domain::Snapshot& memory = *(*vault)->load_borrowed().value();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(
        http::envelope(commands::Answer(http::Data::written(base::json::to_sorted_compact(memory)))));
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["ms"] = mean * 1000;
  if (auto f = floors().find(state.range(0)); f != floors().end() && f->second.answer > 0)
    state.counters["x_answer"] = mean / f->second.answer;
}

// Runs `body` timed and checks its answer; false (the state skipped) on a
// refusal.
bool timed(benchmark::State& state, Served& s, const std::string& body, double& total) {
  const auto start = Clock::now();
  http::Response r = s.call(body);
  total += std::chrono::duration<double>(Clock::now() - start).count();
  if (s.ok(r)) return true;
  state.SkipWithError(s.error.c_str());
  return false;
}

bool untimed(benchmark::State& state, Served& s, const std::string& body) {
  if (s.ok(s.call(body))) return true;
  state.SkipWithError(s.error.c_str());
  return false;
}

void BeginTextCapture(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string body = R"({"command":"begin_text_capture","args":{"text":"今天续费了 Nova 项目的域名"}})";
  double total = 0;
  for (auto _ : state)
    if (!timed(state, s, body, total)) return;
  report(state, total);
}

void StageProposal(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string body = s.stage_body();
  double total = 0;
  for (auto _ : state)
    if (!timed(state, s, body, total)) return;
  report(state, total);
}

void ConfirmProposal(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!untimed(state, s, s.stage_body())) return;
  const std::string id = s.last_proposal();
  double total = 0;
  for (auto _ : state) {
    if (!timed(state, s, s.confirm_body(id), total)) return;
    state.PauseTiming();
    const bool back = untimed(state, s, s.undo_body(id));
    state.ResumeTiming();
    if (!back) return;
  }
  report(state, total);
}

void UndoProposal(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!untimed(state, s, s.stage_body())) return;
  const std::string id = s.last_proposal();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool confirmed = untimed(state, s, s.confirm_body(id));
    state.ResumeTiming();
    if (!confirmed || !timed(state, s, s.undo_body(id), total)) return;
  }
  report(state, total);
}

void SaveSnapshot(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body;
    {
      auto vault = s.state.vault->lock();
      body = R"({"args":{"snapshot":)" + base::json::to_compact(*(*vault)->load_borrowed().value()) +
             R"(,"unlinkIds":[]},"command":"save_snapshot"})";
    }
    state.ResumeTiming();
    if (!timed(state, s, body, total)) return;
  }
  report(state, total);
}

// SaveSnapshot taken apart, each step timed on its own in the order the
// command runs them: reading the snapshot from the arguments' text (the
// reader the router uses), the snapshot rules alone (a save runs them beside
// the sealing), the vault's save of that snapshot, the answer written from
// the saved memory, and the reply envelope around it. "ms" is their sum.
void SaveSnapshotSteps(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  double read = 0, rules = 0, save = 0, answer = 0, envelope = 0;
  auto since = [](Clock::time_point& from) {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - from).count();
    from = now;
    return seconds;
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::string args;
    {
      auto vault = s.state.vault->lock();
      args = R"({"snapshot":)" + base::json::to_compact(*(*vault)->load_borrowed().value()) + R"(,"unlinkIds":[]})";
    }
    state.ResumeTiming();
    auto vault = s.state.vault->lock();
    auto at = Clock::now();
    base::json::TextSource source(args);
    domain::ArgsAhead ahead;
    if (!domain::read_args_ahead(source, ahead) || !ahead.snapshot) return state.SkipWithError("unread arguments");
    read += since(at);
    if (auto valid = domain::Snapshot::validate(*ahead.snapshot); !valid) return state.SkipWithError(valid.error().c_str());
    rules += since(at);
    auto saved = (*vault)->save_borrowed(std::move(*ahead.snapshot), {});
    if (!saved) return state.SkipWithError(saved.error().c_str());
    save += since(at);
    commands::Answer text = commands::written(**saved);
    answer += since(at);
    benchmark::DoNotOptimize(http::envelope(std::move(text)));
    envelope += since(at);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = read / n * 1000;
  state.counters["rules_ms"] = rules / n * 1000;
  state.counters["save_ms"] = save / n * 1000;
  state.counters["answer_ms"] = answer / n * 1000;
  state.counters["envelope_ms"] = envelope / n * 1000;
  state.counters["ms"] = (read + rules + save + answer + envelope) / n * 1000;
}

// The same save through the window's command table (desktop/commands.h)
// over a data directory of its own: the argument text read, the memory
// saved, the window's answer written. "x_floor" is over Save + Answer.
void WindowSaveSnapshot(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellamor-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no temporary directory");
  const std::filesystem::path dir = pattern;
  double total = 0;
  std::string error;
  {
    vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
    desktop::ScriptedPlatform platform(dir / "data");
    desktop::InlineExecutor executor;
    desktop::Shell shell(platform, executor);
    auto run = [&](std::string_view command, std::string_view args) {
      auto reply = desktop::invoke(shell, command, args);
      if (!reply) error = reply.error();
      return reply.has_value();
    };
    bench_fixture::Shape shape;
    shape.entities = static_cast<std::size_t>(state.range(0));
    auto m = bench_fixture::capture_memory(shape);
    m.snapshot.revision = 0;
    if (auto ready = desktop::setup(shell); !ready) error = ready.error();
    if (error.empty() && run("initialize_vault", R"({"password":"benchmark password"})") &&
        run("save_snapshot", R"({"snapshot":)" + base::json::to_compact(m.snapshot) + "}")) {
      for (auto _ : state) {
        state.PauseTiming();
        std::string args;
        {
          auto vault = shell.state.vault->lock();
          args = R"({"snapshot":)" + base::json::to_compact(*(*vault)->load_borrowed().value()) +
                 R"(,"unlinkIds":[]})";
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        const bool saved = run("save_snapshot", args);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!saved) break;
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  report(state, total);
}

void LoadSnapshot(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string body = R"({"command":"load_snapshot","args":{}})";
  double total = 0;
  for (auto _ : state)
    if (!timed(state, s, body, total)) return;
  state.counters["ms"] = total / static_cast<double>(state.iterations()) * 1000;
}

// The first load after the vault's own save once that save's stamp no
// longer proves the file unchanged (`settle_time` later, as when the user
// reads a review card before confirming): the stored records are read and
// compared with those remembered. Each round saves untimed, then moves the
// wall clock on past the settling time and loads.
void LoadAfterSettling(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto vault = s.state.vault->lock();
  domain::Snapshot memory = *(*vault)->load_borrowed().value();
  std::chrono::nanoseconds ahead{0};
  base::ScopedWallClock clock([&] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + ahead;
  });
  double total = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    domain::Snapshot next = memory;
    next.entities[0].name = "renamed " + std::to_string(++round);
    auto saved = (*vault)->save_borrowed(std::move(next), {});
    if (!saved) return state.SkipWithError(saved.error().c_str());
    memory.revision = (*saved)->revision;
    ahead += vault::VaultService::settle_time + std::chrono::seconds(1);
    state.ResumeTiming();
    const auto start = Clock::now();
    auto loaded = (*vault)->load_borrowed();
    total += std::chrono::duration<double>(Clock::now() - start).count();
    if (!loaded) return state.SkipWithError(loaded.error().c_str());
  }
  state.counters["ms"] = total / static_cast<double>(state.iterations()) * 1000;
  if (auto f = floors().find(state.range(0)); f != floors().end() && f->second.save > 0)
    state.counters["x_save"] = total / static_cast<double>(state.iterations()) / f->second.save;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
}

}  // namespace

BENCHMARK(Save)->Apply(sizes);
BENCHMARK(Answer)->Apply(sizes);
BENCHMARK(AnswerOneThread)->Apply(sizes);
BENCHMARK(BeginTextCapture)->Apply(sizes);
BENCHMARK(StageProposal)->Apply(sizes);
BENCHMARK(ConfirmProposal)->Apply(sizes);
BENCHMARK(UndoProposal)->Apply(sizes);
BENCHMARK(SaveSnapshot)->Apply(sizes);
BENCHMARK(SaveSnapshotSteps)->Apply(sizes);
BENCHMARK(WindowSaveSnapshot)->Apply(sizes);
BENCHMARK(LoadSnapshot)->Apply(sizes);
BENCHMARK(LoadAfterSettling)->Apply(sizes);

BENCHMARK_MAIN();
