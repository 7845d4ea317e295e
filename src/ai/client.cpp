/*
 * Makes time-limited HTTP clients for model calls and turns a received response into a parsed JSON
 * value or a message for the user. A caller makes a client, sends to the address derived from its
 * configuration, then moves the response into the reader, which checks status, size and syntax in
 * that order. The per-thread overrides are read when a client is made or an address is asked for,
 * so a change does not reach a client already made.
 */
#include "ai/client.h"

#include <sched.h>

#include <algorithm>

#include "base/url.h"

namespace ai {

namespace {

constexpr std::chrono::seconds connect_limit{5};

thread_local std::chrono::milliseconds test_limit{0};  // zero: none installed
thread_local std::string test_local_address;           // empty: none installed

}  // namespace

std::string http_status_message(int status) {
  return "模型返回 HTTP " + std::to_string(status) + "；请检查地址、模型名称和兼容格式";
}

std::expected<base::http::Client, std::string> client(std::uint64_t overall_seconds) {
  base::http::Options options;
  options.connect_limit = connect_limit;
  // Clamped so that the millisecond count cannot overflow.
  options.overall_limit = std::chrono::seconds(std::min<std::uint64_t>(overall_seconds, 1'000'000'000));
  // Comes after the ordinary limits because it replaces both; zero or a negative duration leaves
  // them in place.
  if (test_limit.count() > 0) {
    options.connect_limit = test_limit;
    options.overall_limit = test_limit;
  }
  options.max_redirects = 0;
  auto made = base::http::Client::make(options);
  if (!made) return std::unexpected(std::string(msg_client_failed));
  return std::move(*made);
}

std::expected<base::json::Value, std::string> bounded_json(base::http::Response response) {
  if (response.status() < 200 || response.status() > 299)
    return std::unexpected(http_status_message(response.status()));
  auto body = response.read_all(max_reply_bytes);
  if (!body) {
    if (body.error().failure == base::http::Failure::too_large) return std::unexpected(std::string(msg_too_large));
    return std::unexpected(std::string(msg_read_failed));
  }
  auto value = base::json::parse(*body);
  if (!value) return std::unexpected(std::string(msg_not_json));
  return std::move(*value);
}

unsigned cpu_threads_for(long available) {
  if (available <= 0) return 4;
  // 16 available gives 8 and 3 gives 3. The check above keeps a negative count from wrapping in
  // the cast.
  return static_cast<unsigned>(std::min(available, 8L));
}

unsigned cpu_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpu_threads_for(0);
  return cpu_threads_for(CPU_COUNT(&set));
}

std::string base_address(const AiConfig& config) {
  std::string address;
  if (config.kind == "local" && !test_local_address.empty()) {
    address = test_local_address;
  } else {
    auto url = base::parse_url(config.base_url);
    address = url ? url->href() : config.base_url;
  }
  while (address.ends_with('/')) address.pop_back();
  return address;
}

std::string local_address() {
  return test_local_address.empty() ? std::string(local_base_url) : test_local_address;
}

namespace testing {

// Saving the earlier value lets scopes nest. The object must be destroyed on the thread that made
// it, since the override is per thread.
ScopedTimeLimit::ScopedTimeLimit(std::chrono::milliseconds limit) : previous_(test_limit) { test_limit = limit; }
ScopedTimeLimit::~ScopedTimeLimit() { test_limit = previous_; }

ScopedLocalAddress::ScopedLocalAddress(std::string address) : previous_(test_local_address) {
  test_local_address = std::move(address);
}
ScopedLocalAddress::~ScopedLocalAddress() { test_local_address = previous_; }

}  // namespace testing

}  // namespace ai
