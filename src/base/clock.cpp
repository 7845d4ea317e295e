#include "base/clock.h"

#include <time.h>

namespace base {

namespace {
thread_local std::function<WallTime()> installed_wall_clock;
thread_local std::function<IdleTime()> installed_idle_clock;
}

WallTime wall_now() {
  if (installed_wall_clock) return installed_wall_clock();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

ScopedWallClock::ScopedWallClock(std::function<WallTime()> clock)
    : previous_(std::move(installed_wall_clock)) {
  installed_wall_clock = std::move(clock);
}

ScopedWallClock::~ScopedWallClock() { installed_wall_clock = std::move(previous_); }

IdleTime idle_now() {
  if (installed_idle_clock) return installed_idle_clock();
  timespec ts{};
  // CLOCK_BOOTTIME cannot fail for a valid clock id and pointer; should it
  // ever, a zero reading makes time stand still rather than jump.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return IdleTime{};
  return IdleTime{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
}

ScopedIdleClock::ScopedIdleClock(std::function<IdleTime()> clock) : previous_(std::move(installed_idle_clock)) {
  installed_idle_clock = std::move(clock);
}

ScopedIdleClock::~ScopedIdleClock() { installed_idle_clock = std::move(previous_); }

}  // namespace base
