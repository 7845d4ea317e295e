#include "base/clock.h"

namespace base {

namespace {
thread_local std::function<WallTime()> installed_wall_clock;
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

}  // namespace base
