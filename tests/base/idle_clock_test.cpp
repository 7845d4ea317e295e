#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "base/clock.h"

namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds boot_time() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Idle time must count time asleep: the reading is CLOCK_BOOTTIME's, which
// runs ahead of CLOCK_MONOTONIC by every suspension since boot.
TEST(IdleClock, ReadsTheBootTimeClock) {
  auto before = boot_time();
  auto reading = base::idle_now().time_since_epoch();
  auto after = boot_time();
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
}

TEST(IdleClock, AnInstalledReadingBelongsToItsThreadAndScope) {
  const base::IdleTime fixed{5h};
  {
    base::ScopedIdleClock scope([&] { return fixed; });
    EXPECT_EQ(base::idle_now(), fixed);
    // The wall clock has a seam of its own.
    EXPECT_GT(base::wall_now().time_since_epoch(), 24h * 365 * 50);
  }
  EXPECT_NE(base::idle_now(), fixed);
}

}  // namespace
