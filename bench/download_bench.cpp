// Cost of receiving a large body with the program's HTTP client, beside a
// bare libcurl GET of the same file, both against lighttpd on loopback.
//
// The file is 52 MiB, the size of the remote file a sync pass downloads at
// 10,000 entities. BareGet is the floor: one libcurl easy transfer with
// libcurl's defaults whose body is copied into room made for it in advance
// (the least a caller holding the body in memory can do). ClientGet is
// `base::http::Client::send` followed by `Response::read_all` under the
// sync file's 128 MiB limit, as a pass downloads. Each ClientGet is set
// against a BareGet measured next to it (before it, then after it, in turn);
// "x_bare" is the median of those ratios, so one slow moment of a shared
// machine spoils one ratio, not the result.
//
//   build/release/bench/download_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "sync/webdav_server.h"

namespace {

constexpr std::size_t file_bytes = 52u << 20;
constexpr std::size_t limit = 134'217'728;

struct Fixture {
  sync_test::WebDavServer dav;
  std::string url;
  bool ready = false;
  Fixture() {
    if (!dav.ok()) return;
    // Bytes that no transfer coding could shrink.
    std::string body(file_bytes, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(body.data() + i, &v, 8);
    }
    std::ofstream(dav.file("remote.json"), std::ios::binary) << body;
    url = dav.url("remote.json");
    ready = true;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Sink {
  std::string body;
};

std::size_t into_sink(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->body.append(data, size * count);
  return size * count;
}

// The floor's time in seconds, or a negative number when it failed.
double bare_once() {
  Fixture& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  Sink sink;
  sink.body.reserve(file_bytes);
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(e, CURLOPT_USERNAME, sync_test::WebDavServer::user);
  curl_easy_setopt(e, CURLOPT_PASSWORD, sync_test::WebDavServer::password);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &into_sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  const CURLcode result = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(sink.body.data());
  return result == CURLE_OK && status == 200 && sink.body.size() == file_bytes ? took : -1;
}

// The client's time in seconds, or a negative number when it failed.
double client_once() {
  Fixture& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  auto client = base::http::Client::make({});
  if (!client) return -1;
  base::http::Request request("GET", f.url);
  request.basic(sync_test::WebDavServer::user, sync_test::WebDavServer::password);
  auto response = client->send(std::move(request));
  if (!response || response->status() != 200) return -1;
  auto body = response->read_all(limit);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return body && body->size() == file_bytes ? took : -1;
}

void BareGet(benchmark::State& state) {
  if (!fixture().ready) return state.SkipWithError("no lighttpd");
  for (auto _ : state)
    if (bare_once() < 0) return state.SkipWithError("the GET failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}
BENCHMARK(BareGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void ClientGet(benchmark::State& state) {
  if (!fixture().ready) return state.SkipWithError("no lighttpd");
  std::vector<double> ratios;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = ratios.size() % 2 == 0 ? bare_once() : 0;
    state.ResumeTiming();
    const double took = client_once();
    state.PauseTiming();
    const double floor = ratios.size() % 2 == 0 ? before : bare_once();
    state.ResumeTiming();
    if (took < 0 || floor <= 0) return state.SkipWithError("a GET failed");
    ratios.push_back(took / floor);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  if (n > 0) state.counters["x_bare"] = (ratios[(n - 1) / 2] + ratios[n / 2]) / 2;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}
BENCHMARK(ClientGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
