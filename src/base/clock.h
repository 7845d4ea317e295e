// Clocks behind a seam, so that rules which read the time can be tested
// with a fixed reading.
//
// `wall_now` is the UTC wall clock. A test may install a fixed reading with
// `ScopedWallClock`; the override belongs to the calling thread only, so
// tests running side by side do not see each other's clock.
//
// `idle_now` is the clock that idle time is measured on: CLOCK_BOOTTIME,
// which never jumps with the wall clock and keeps counting while the machine
// is suspended, so a laptop closed for an hour comes back with an hour of
// idle time behind it. Its seam, `ScopedIdleClock`, is separate from the
// wall clock's and also per thread.
#pragma once

#include <chrono>
#include <functional>

namespace base {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Readings of CLOCK_BOOTTIME: time since boot, suspend included.
struct IdleClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<IdleClock>;
  static constexpr bool is_steady = true;
};
using IdleTime = IdleClock::time_point;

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

// The current CLOCK_BOOTTIME reading, or the reading installed on this thread.
IdleTime idle_now();

// Installs an idle-clock reading function on this thread while it lives.
class ScopedIdleClock {
 public:
  explicit ScopedIdleClock(std::function<IdleTime()> clock);
  ~ScopedIdleClock();
  ScopedIdleClock(const ScopedIdleClock&) = delete;
  ScopedIdleClock& operator=(const ScopedIdleClock&) = delete;

 private:
  std::function<IdleTime()> previous_;
};

}  // namespace base
