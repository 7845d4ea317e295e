/*
 * Keeps one process-wide override of the cloud addresses and one of the time limit, both behind a
 * single mutex. The getters return copies made under the lock, so a caller's value survives a
 * later change. Each scoped object saves the earlier value and puts it back when destroyed, so
 * nested scopes must end in reverse order.
 */
#include "cloud/settings.h"

#include <mutex>
#include <optional>

namespace cloud {

namespace {

struct Override {
  std::string base_url;
  std::vector<std::string> hosts;
};

std::mutex mutex;
std::optional<Override> installed;              // guarded by mutex
std::chrono::milliseconds installed_limit{0};  // guarded by mutex

}  // namespace

std::string base_url() {
  std::lock_guard held(mutex);
  return installed ? installed->base_url : std::string(cloud_base_url);
}

std::vector<std::string> payment_hosts() {
  std::lock_guard held(mutex);
  if (installed) return installed->hosts;
  return {payment_page_hosts.begin(), payment_page_hosts.end()};
}

namespace testing {

ScopedSettings::ScopedSettings(std::string base_url, std::vector<std::string> payment_hosts) {
  std::lock_guard held(mutex);
  had_previous_ = installed.has_value();
  if (installed) {
    // Moving out leaves `installed` engaged but hollow; it is replaced below before the lock is
    // released, so no reader sees that state.
    previous_base_ = std::move(installed->base_url);
    previous_hosts_ = std::move(installed->hosts);
  }
  installed = Override{std::move(base_url), std::move(payment_hosts)};
}

ScopedSettings::~ScopedSettings() {
  std::lock_guard held(mutex);
  // Without an outer scope the override is cleared, and the getters answer the built-in constants
  // again.
  if (had_previous_) installed = Override{std::move(previous_base_), std::move(previous_hosts_)};
  else installed.reset();
}

ScopedTimeLimit::ScopedTimeLimit(std::chrono::milliseconds limit) {
  std::lock_guard held(mutex);
  previous_ = installed_limit;
  installed_limit = limit;
}

ScopedTimeLimit::~ScopedTimeLimit() {
  std::lock_guard held(mutex);
  installed_limit = previous_;
}

std::chrono::milliseconds time_limit() {
  std::lock_guard held(mutex);
  return installed_limit;
}

}  // namespace testing

}  // namespace cloud
