// The idle clock, moved by hand: installed on this thread while it lives,
// starting far from zero, so idle-lock tests need no sleeps. Another thread
// may move it while the installing thread reads it.
#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace test_support {

class FakeIdleClock {
 public:
  FakeIdleClock() : scope_([this] { return now_.load(); }) {}
  void advance(std::chrono::nanoseconds d) { now_.store(now_.load() + d); }

 private:
  std::atomic<base::IdleTime> now_{base::IdleTime(std::chrono::hours(1000))};
  base::ScopedIdleClock scope_;
};

}  // namespace test_support
