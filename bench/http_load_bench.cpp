// Load driver of the local web server: 8 clients send 2,000 requests between
// them, each on a connection of its own as the server's one-request
// connections demand, and every answer is checked. Prints requests per
// second for `vault_status` on an unlocked vault (a full load and decrypt
// per request) that is empty and that holds the 10,000-entity memory of the
// vault benchmarks, on a locked vault, and for `GET /api/runtime`. Then the
// time one page request takes to be answered, alone and while 200 slow
// connections of each stalling shape are open (tests/http/slow_crowd.h),
// over IPv4 and IPv6 loopback, as medians and maxima with their ratio to the
// request alone.
//
//   build/release/bench/http_load_bench [requests] [clients] [page requests]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/web.h"
#include "vault/crypto.h"
#include "vault_fixture.h"
#include "../tests/http/slow_crowd.h"

namespace {

constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One request on a fresh connection; the whole answer.
std::string exchange(std::uint16_t port, const std::string& request, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(port);
  std::string answer;
  const int connected = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (connected == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

struct Run {
  double seconds;
  int answered;
};

Run load(std::uint16_t port, const std::string& request, const std::string& expected_body, int requests, int clients) {
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = c; i < requests; i += clients) {
        std::string answer = exchange(port, request);
        if (answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\n" + expected_body)) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), answered.load()};
}

struct Times {
  double median;
  double max;
  int answered;
};

// `count` page requests one after the other, each timed from connect to the
// end of the answer.
Times answer_times(std::uint16_t port, bool v6, const std::string& request, const std::string& expected, int count) {
  std::vector<double> seconds;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string answer = exchange(port, request, v6);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (answer.ends_with("\r\n\r\n" + expected)) ++answered;
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], seconds.back(), answered};
}

void report(const char* what, const Run& r, int requests) {
  std::printf("%-42s %5d of %5d answered  %7.3f s  %8.0f requests/s\n", what, r.answered, requests, r.seconds,
              requests / r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  char dir_template[] = "/tmp/vellamor-web-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);

  desktop::AppState state;
  {
    vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
    auto v = state.vault->lock().value();
    v->set_path(dir / "nivar.sqlite");
    if (!v->initialize("correct horse battery")) return 1;
  }
  auto handle = http::start(state.vault, "127.0.0.1:0", token, "http://localhost:5011");
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  const std::string body = R"({"command":"vault_status"})";
  const std::string status = "POST /api/invoke HTTP/1.1\r\nHost: localhost:5011\r\nAuthorization: Bearer " +
                             std::string(token) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string runtime = "GET /api/runtime HTTP/1.1\r\nHost: localhost:5011\r\n\r\n";

  std::printf("%d requests over %d clients, one connection each\n", requests, clients);
  report("vault_status, unlocked (empty)", load(handle->port, status,
         R"({"data":{"deviceUnlockEnabled":false,"entityCount":0,"exists":true,"idleMinutes":0,"unlocked":true},"ok":true})",
         requests, clients), requests);
  {
    auto v = state.vault->lock().value();
    domain::Snapshot memory = vault_bench::ten_thousand_entities();
    memory.revision = 0;
    if (!v->save(std::move(memory), {})) return 1;
  }
  const int fewer = std::max(clients, requests / 20);
  report("vault_status, unlocked, 10,000 entities", load(handle->port, status,
         R"({"data":{"deviceUnlockEnabled":false,"entityCount":10000,"exists":true,"idleMinutes":0,"unlocked":true},"ok":true})",
         fewer, clients), fewer);
  state.vault->lock().value()->lock();
  report("vault_status, locked", load(handle->port, status,
         R"({"data":{"deviceUnlockEnabled":false,"entityCount":0,"exists":true,"idleMinutes":0,"unlocked":false},"ok":true})",
         requests, clients), requests);
  report("GET /api/runtime", load(handle->port, runtime, R"({"persistent":true,"platform":"web"})", requests, clients),
         requests);

  const int samples = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;
  const std::string expected = R"({"persistent":true,"platform":"web"})";
  std::printf("\none page request (GET /api/runtime), %d times, alone and with slow connections open\n", samples);
  for (bool v6 : {false, true}) {
    if (v6 && exchange(handle->port, runtime, true).empty()) {
      std::printf("no IPv6 loopback here\n");
      continue;
    }
    const Times alone = answer_times(handle->port, v6, runtime, expected, samples);
    std::printf("%s %-24s      %3d of %3d answered  median %9.3f ms  max %9.3f ms\n", v6 ? "IPv6" : "IPv4",
                "alone", alone.answered, samples, alone.median * 1e3, alone.max * 1e3);
    // 200 fit in the table; 700 do not, so slots are taken from them.
    for (std::size_t count : {200, 700}) {
      for (test::Stall shape : {test::Stall::silent, test::Stall::byte_a_second, test::Stall::endless_head,
                                test::Stall::endless_body}) {
        test::SlowCrowd crowd(handle->port, v6, shape, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const Times t = answer_times(handle->port, v6, runtime, expected, samples);
        std::printf("%s %-24s x%3zu %3d of %3d answered  median %9.3f ms  max %9.3f ms  median %7.1fx alone\n",
                    v6 ? "IPv6" : "IPv4", std::string(test::stall_name(shape)).c_str(), count, t.answered, samples,
                    t.median * 1e3, t.max * 1e3, t.median / alone.median);
      }
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
