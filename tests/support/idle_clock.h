// The idle clock, moved by hand: installed on this thread while it lives,
// starting far from zero, so idle-lock tests need no sleeps.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace test_support {

class FakeIdleClock {
 public:
  FakeIdleClock() : scope_([this] { return now_; }) {}
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  base::IdleTime now_{std::chrono::hours(1000)};
  base::ScopedIdleClock scope_;
};

}  // namespace test_support
