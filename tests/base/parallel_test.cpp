#include "base/parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using Parts = std::vector<std::pair<std::size_t, std::size_t>>;

// The parts a call made, in order.
template <class Call>
Parts parts_of(Call call) {
  Parts parts;
  std::mutex mutex;
  call([&](std::size_t begin, std::size_t end) {
    std::lock_guard lock(mutex);
    parts.emplace_back(begin, end);
  });
  std::sort(parts.begin(), parts.end());
  return parts;
}

// True when the parts cover [0, count) once, in order, without a gap.
bool cover(const Parts& parts, std::size_t count) {
  std::size_t next = 0;
  for (const auto& [begin, end] : parts) {
    if (begin != next || end < begin) return false;
    next = end;
  }
  return next == count;
}

TEST(WeightedParts, CoverEveryItemOnceWhateverTheWeights) {
  using Weight = std::function<std::size_t(std::size_t)>;
  const Weight one = [](std::size_t) -> std::size_t { return 1; };
  struct Case {
    const char* name;
    std::size_t count;
    Weight weight;
  } cases[] = {
      {"nothing", 0, one},
      {"fewer than a part", 100, one},
      {"even", 5000, one},
      {"the heavy ones first", 5000, [](std::size_t i) -> std::size_t { return i % 10 < 3 ? 50 : 1; }},
      {"zero weights count as one", 5000, [](std::size_t) -> std::size_t { return 0; }},
      {"one huge item last", 5000, [](std::size_t i) -> std::size_t { return i == 4999 ? 1'000'000 : 1; }},
      {"one huge item first", 5000, [](std::size_t i) -> std::size_t { return i == 0 ? 1'000'000 : 1; }},
  };
  for (const Case& c : cases) {
    const Weight& weight = c.weight;
    Parts parts = parts_of([&](auto work) { base::in_weighted_parts(c.count, 256, weight, work); });
    if (c.count == 0) {
      EXPECT_TRUE(parts.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(cover(parts, c.count)) << c.name;
    // As many parts as an even cut makes.
    Parts even = parts_of([&](auto work) { base::in_parts(c.count, 256, work); });
    EXPECT_EQ(parts.size(), even.size()) << c.name;
  }
}

TEST(WeightedParts, HeavyItemsTogetherAreSpreadOverTheParts) {
  if (std::min<std::size_t>(base::max_parts, base::usable_processors()) < 2) GTEST_SKIP() << "one processor";
  // The first quarter of the items carries nine tenths of the weight, as a
  // vault's entity records do against its events.
  const std::size_t count = 8000;
  auto weight = [&](std::size_t i) -> std::size_t { return i < count / 4 ? 27 : 1; };
  Parts parts = parts_of([&](auto work) { base::in_weighted_parts(count, 256, weight, work); });
  ASSERT_TRUE(cover(parts, count));
  ASSERT_GE(parts.size(), 2u);
  std::size_t total = 0, heaviest = 0;
  for (const auto& [begin, end] : parts) {
    std::size_t sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += weight(i);
    total += sum;
    heaviest = std::max(heaviest, sum);
  }
  // No part carries much more than its share (one item's weight over it).
  EXPECT_LE(heaviest, total / parts.size() + 27);
}

TEST(WeightedParts, AFailingPartIsThrownAfterAllHaveEnded) {
  std::vector<char> done(4000, 0);
  auto weight = [](std::size_t) -> std::size_t { return 1; };
  EXPECT_THROW(base::in_weighted_parts(4000, 256, weight,
                                       [&](std::size_t begin, std::size_t end) {
                                         for (std::size_t i = begin; i < end; ++i) done[i] = 1;
                                         if (begin == 0) throw std::bad_alloc();
                                       }),
               std::bad_alloc);
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 4000);
}

// The threads of one call are kept for the next: calls made from inside a
// part, beside one another, or in a child forked after the threads were
// made still run every part once.
TEST(KeptThreads, EveryCallRunsEveryPartWhereverItIsMade) {
  const std::size_t count = 4000;
  // Each item counted by a call of its own kind; true when all were, once.
  auto once = [&](const std::vector<int>& seen) {
    return std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; });
  };
  auto flat = [&] {
    std::vector<int> seen(count, 0);
    base::in_parts(count, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    return once(seen);
  };
  auto nested = [&] {
    std::vector<int> seen(count, 0);
    base::in_parts(count, 256, [&](std::size_t begin, std::size_t end) {
      base::in_parts(end - begin, 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = begin + b; i < begin + e; ++i) ++seen[i];
      });
    });
    return once(seen);
  };
  auto beside = [&] {
    std::vector<int> left(count, 0), right(count, 0);
    auto fill = [&](std::vector<int>& seen) {
      base::in_parts(count, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++seen[i];
      });
    };
    base::side_by_side([&] { fill(left); }, [&] { fill(right); });
    return once(left) && once(right);
  };
  auto in_a_child = [&] {
    ASSERT_TRUE(flat());  // the parent has kept threads now
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A child that waited on threads it does not have would never end.
      ::alarm(60);
      ::_exit(flat() && nested() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(flat()) << round;
    EXPECT_TRUE(nested()) << round;
    EXPECT_TRUE(beside()) << round;
  }
  in_a_child();
  EXPECT_TRUE(flat());
}

}  // namespace
