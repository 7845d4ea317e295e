// The window's step that writes a command's answer as ASCII JSON before the
// page takes it, over a whole memory's answer of about 19 MB with much
// Chinese text, beside a floor in the same run: copying a text of the
// answer's ASCII size into a newly allocated buffer. Beside it, the cutting
// of the answer into chunks and the finding of its changes against the
// answer before. Run:
// build/release/bench/ascii_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "base/allocator.h"
#include "desktop/gtk/changes.h"
#include "desktop/gtk/pieces.h"

namespace {

// 10,000 entities of 10 fields, names, values and notes in Chinese mixed with
// ASCII and now and then an emoji, laid out as the memory's JSON.
const std::string& memory_text() {
  static const std::string text = [] {
    const char* const words[] = {"账号", "邮箱", "工作", "家庭", "备注", "密码提示", "银行卡", "地址", "电话", "生日"};
    std::mt19937 pick(11);
    auto chinese = [&](std::size_t count) {
      std::string s;
      for (std::size_t i = 0; i < count; ++i) {
        s += words[pick() % 10];
        if (pick() % 5 == 0) s += " x" + std::to_string(pick() % 1000) + " ";
        if (pick() % 40 == 0) s += "\xF0\x9F\x98\x80";
      }
      return s;
    };
    std::string t = "{\"entities\":[";
    for (int i = 0; i < 10000; ++i) {
      if (i > 0) t += ',';
      std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      t += "{\"id\":\"" + id + "\",\"name\":\"" + chinese(3) + " " + std::to_string(i) +
           "\",\"category\":\"Email\",\"status\":\"ACTIVE\",\"tags\":[\"work\",\"" + chinese(1) +
           "\"],\"created_at\":\"2026-01-02T03:04:05.123+00:00\",\"notes\":\"" + chinese(12 + pick() % 20) +
           "\",\"fields\":[";
      for (int f = 0; f < 10; ++f) {
        if (f > 0) t += ',';
        t += "{\"id\":\"" + id + "-f" + std::to_string(f) + "\",\"key\":\"" + chinese(1) + "\",\"value_type\":\"text\",\"value\":\"" +
             chinese(2 + pick() % 5) + "\",\"privacy\":\"PRIVATE\",\"searchable\":true}";
      }
      t += "]}";
    }
    t += "]}";
    return t;
  }();
  return text;
}

void set_counters(benchmark::State& state) {
  const std::string& text = memory_text();
  std::size_t high = 0;
  for (char c : text) high += static_cast<unsigned char>(c) >= 0x80;
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["non_ascii_%"] = 100.0 * static_cast<double>(high) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The floor: a buffer of the answer's ASCII size, newly allocated and filled
// by one copy, as any writing of the answer must at least do.
void Floor_CopyIntoNewBuffer(benchmark::State& state) {
  const std::string& text = memory_text();
  const std::string ascii = desktop::gtk::ascii_json(text);
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<char[]>(ascii.size());
    std::memcpy(out.get(), ascii.data(), ascii.size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  set_counters(state);
}
BENCHMARK(Floor_CopyIntoNewBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same floor on a buffer asked for huge pages before the copy, as the
// answer's own buffer is.
void Floor_CopyIntoNewHugePages(benchmark::State& state) {
  const std::string& text = memory_text();
  const std::string ascii = desktop::gtk::ascii_json(text);
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<char[]>(ascii.size());
    base::huge_pages_for(out.get(), ascii.size());
    std::memcpy(out.get(), ascii.data(), ascii.size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  set_counters(state);
}
BENCHMARK(Floor_CopyIntoNewHugePages)->Unit(benchmark::kMillisecond)->UseRealTime();

void AsciiJson(benchmark::State& state) {
  const std::string& text = memory_text();
  for (auto _ : state) {
    std::string out = desktop::gtk::ascii_json(text);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state);
}
BENCHMARK(AsciiJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work in one part, on the calling thread alone.
void AsciiJson_OnePart(benchmark::State& state) {
  const std::string& text = memory_text();
  for (auto _ : state) {
    std::string out = desktop::gtk::ascii_json(text, std::numeric_limits<std::size_t>::max());
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state);
}
BENCHMARK(AsciiJson_OnePart)->Unit(benchmark::kMillisecond)->UseRealTime();

// A long answer's chunks, found off the GUI thread for each long answer.
void CutChunks(benchmark::State& state) {
  const std::string ascii = desktop::gtk::ascii_json(memory_text());
  for (auto _ : state) {
    auto chunks = desktop::gtk::cut_chunks(ascii);
    benchmark::DoNotOptimize(chunks.ends.data());
  }
  set_counters(state);
}
BENCHMARK(CutChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The changes of an answer with one record changed in the middle against
// the one before, found on the GUI thread from both answers' chunks.
void DescribeChanges_OneRecordChanged(benchmark::State& state) {
  const std::string held = desktop::gtk::ascii_json(memory_text());
  std::string text = held;
  const std::size_t middle = text.find("\"notes\":\"", text.size() / 2);
  text.insert(middle + 9, "changed ");
  const auto held_chunks = desktop::gtk::cut_chunks(held);
  const auto text_chunks = desktop::gtk::cut_chunks(text);
  for (auto _ : state) {
    auto changes = desktop::gtk::describe_changes(held, held_chunks, text, text_chunks);
    if (!changes || changes->added.size() > 4096) state.SkipWithError("the change was not found small");
    benchmark::DoNotOptimize(changes);
  }
  set_counters(state);
}
BENCHMARK(DescribeChanges_OneRecordChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// As in the window: large buffers get pages of their own, fresh each time.
int main(int argc, char** argv) {
  base::give_back_large_buffers();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
