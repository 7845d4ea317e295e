#include "base/parallel.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

namespace base {

std::uint32_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint32_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

void in_parts(std::size_t count, std::size_t min_part, const std::function<void(std::size_t, std::size_t)>& work) {
  if (count == 0) return;
  std::size_t parts = std::min<std::size_t>(max_parts, usable_processors());
  parts = std::max<std::size_t>(1, std::min(parts, count / std::max<std::size_t>(1, min_part)));
  if (parts == 1) return work(0, count);

  std::array<std::exception_ptr, max_parts> failures{};
  auto run = [&](std::size_t part) {
    try {
      work(count * part / parts, count * (part + 1) / parts);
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
