// Where the vendor cloud and its payment pages live: the two settings of the
// cloud client. Their values are fixed in the program (`cloud_base_url` in
// cloud/base_url.h, `payment_page_hosts` below); the functions read them
// through one seam so that tests can point the client at a loopback double.
//
// The seam is process-wide (the commands run the client on pool threads) and
// meant for tests and the harness only; the program never installs it. Every
// function may be called from several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/base_url.h"

namespace cloud {

// The payment processor's hosted checkout page and billing portal: the only
// hosts a payment page may lead to, written as the URL parser writes hosts.
inline constexpr std::array<std::string_view, 2> payment_page_hosts = {"checkout.stripe.com", "billing.stripe.com"};

// The base every request and page address starts with (no trailing "/").
std::string base_url();
// The two payment hosts.
std::vector<std::string> payment_hosts();

namespace testing {

// While it lives, `base_url` and `payment_hosts` answer these values, in
// every thread. Not nested across threads: one at a time.
class ScopedSettings {
 public:
  ScopedSettings(std::string base_url, std::vector<std::string> payment_hosts);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::string previous_base_;
  std::vector<std::string> previous_hosts_;
  bool had_previous_;
};

// While it lives, every cloud request uses `limit` as its connect limit and
// its overall limit, in every thread, in place of the real 10, 30 and 140
// seconds.
class ScopedTimeLimit {
 public:
  explicit ScopedTimeLimit(std::chrono::milliseconds limit);
  ~ScopedTimeLimit();
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// The limit installed by `ScopedTimeLimit`, zero when none.
std::chrono::milliseconds time_limit();

}  // namespace testing

}  // namespace cloud
