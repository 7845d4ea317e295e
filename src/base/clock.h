// Clocks behind a seam, so that rules which read the time can be tested
// with a fixed reading.
//
// `wall_now` is the UTC wall clock. A test may install a fixed reading with
// `ScopedWallClock`; the override belongs to the calling thread only, so
// tests running side by side do not see each other's clock.
#pragma once

#include <chrono>
#include <functional>

namespace base {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time, or the reading installed on this thread.
WallTime wall_now();

// Installs a wall-clock reading function on this thread while it lives.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(std::function<WallTime()> clock);
  ~ScopedWallClock();
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

 private:
  std::function<WallTime()> previous_;
};

}  // namespace base
