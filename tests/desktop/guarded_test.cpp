// The poisoning lock: an exception unwinding through a holder marks the
// guard for good; an orderly release does not.
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/guarded.h"

namespace {

// Takes one guard through an abnormal end, an unwinding it has no part in, and a contested
// attempt. lock() yields the value or the message given at construction; try_lock() wraps that
// result in an optional, which is empty while the lock is held elsewhere.
TEST(Guarded, AnAbnormalEndPoisonsForTheRestOfTheRun) {
  desktop::Guarded<int> guard("状态不可用", 1);
  { **guard.lock() = 2; }
  EXPECT_EQ(**guard.lock(), 2);
  try {
    auto held = guard.lock();
    **held = 3;
    throw std::runtime_error("abnormal end");
  } catch (const std::runtime_error&) {
  }
  auto after = guard.lock();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "状态不可用");
  auto tried = guard.try_lock();
  ASSERT_TRUE(tried.has_value());
  EXPECT_EQ(tried->error(), "状态不可用");
}

TEST(Guarded, ALockTakenWhileAnotherExceptionUnwindsIsNoAbnormalEnd) {
  desktop::Guarded<int> guard("状态不可用", 1);
  struct TakesTheLockInItsDestructor {
    desktop::Guarded<int>& g;
    // Runs with the exception already in flight, yet takes and releases normally. Asking merely
    // whether some exception is unwinding would wrongly poison here.
    ~TakesTheLockInItsDestructor() { **g.lock() = 5; }
  };
  try {
    TakesTheLockInItsDestructor cleanup{guard};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto after = guard.lock();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, 5);
}

TEST(Guarded, TryLockNeverWaits) {
  desktop::Guarded<int> guard("状态不可用", 0);
  auto held = guard.lock();
  std::thread other([&] { EXPECT_FALSE(guard.try_lock().has_value()); });
  other.join();
}

}  // namespace
