#include "base/parallel.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

std::uint32_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint32_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// How many parts `count` items make: no more than `max_parts` or the usable
// processors, none smaller than `min_part` items, at least one.
std::size_t parts_for(std::size_t count, std::size_t min_part) {
  const std::size_t parts = std::min<std::size_t>(max_parts, usable_processors());
  return std::max<std::size_t>(1, std::min(parts, count / std::max<std::size_t>(1, min_part)));
}

// Runs `work` over [starts[p], starts[p + 1]) for every part p, the first
// on the calling thread.
void run_parts(const std::array<std::size_t, max_parts + 1>& starts, std::size_t parts,
               const std::function<void(std::size_t, std::size_t)>& work) {
  std::array<std::exception_ptr, max_parts> failures{};
  auto run = [&](std::size_t part) {
    try {
      work(starts[part], starts[part + 1]);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  {
    std::array<std::jthread, max_parts> threads;
    for (std::size_t part = 1; part < parts; ++part) {
      try {
        threads[part] = std::jthread(run, part);
      } catch (const std::system_error&) {
        run(part);
      }
    }
    run(0);
  }  // joined here
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void in_parts(std::size_t count, std::size_t min_part, const std::function<void(std::size_t, std::size_t)>& work) {
  if (count == 0) return;
  const std::size_t parts = parts_for(count, min_part);
  if (parts == 1) return work(0, count);
  std::array<std::size_t, max_parts + 1> starts{};
  for (std::size_t part = 0; part <= parts; ++part) starts[part] = count * part / parts;
  run_parts(starts, parts, work);
}

void in_weighted_parts(std::size_t count, std::size_t min_part, const std::function<std::size_t(std::size_t)>& weight,
                       const std::function<void(std::size_t, std::size_t)>& work) {
  if (count == 0) return;
  const std::size_t parts = parts_for(count, min_part);
  if (parts == 1) return work(0, count);
  std::vector<std::size_t> weights(count);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += weights[i] = std::max<std::size_t>(1, weight(i));
  // Part p starts at the first item before which at least p/parts of the
  // total lies; a part may be empty, none is skipped.
  std::array<std::size_t, max_parts + 1> starts{};
  std::size_t part = 1, before = 0;
  for (std::size_t i = 0; i < count && part < parts; ++i) {
    while (part < parts && before >= total / parts * part) starts[part++] = i;
    before += weights[i];
  }
  while (part <= parts) starts[part++] = count;
  run_parts(starts, parts, work);
}

void side_by_side(const std::function<void()>& other, const std::function<void()>& here) {
  std::exception_ptr other_failure;
  auto run_other = [&] {
    try {
      other();
    } catch (...) {
      other_failure = std::current_exception();
    }
  };
  std::exception_ptr here_failure;
  {
    std::jthread thread;
    try {
      thread = std::jthread(run_other);
    } catch (const std::system_error&) {
    }
    try {
      here();
    } catch (...) {
      here_failure = std::current_exception();
    }
    if (thread.joinable()) thread.join();
    else run_other();
  }
  if (here_failure) std::rethrow_exception(here_failure);
  if (other_failure) std::rethrow_exception(other_failure);
}

}  // namespace base
