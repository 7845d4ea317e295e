#include "base/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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

// Threads kept once their work is done, for the next call: on some machines
// starting a thread costs as much as a part of a few hundred records, and a
// load runs several steps of parts one after the other. A task is handed to
// a kept thread only when one is idle, and to a new thread otherwise, so that
// every task starts at once: a part that itself runs parts never waits for a
// thread that waits for it. The threads live as long as the process (the
// pool is never destroyed, so a kept thread outlives no state it waits on).
class Workers {
 public:
  // The process's threads. A child forked from a process that keeps threads
  // has none of them: it starts a pool of its own, and leaves the one it
  // inherited (whose lock a thread of the parent may have held) untouched.
  static Workers& shared() {
    static std::atomic<Workers*> workers = nullptr;
    const pid_t pid = ::getpid();
    Workers* current = workers.load(std::memory_order_acquire);
    if (current == nullptr || current->pid_ != pid) {
      static std::mutex making;
      std::lock_guard lock(making);
      current = workers.load(std::memory_order_acquire);
      if (current == nullptr || current->pid_ != pid) {
        current = new Workers(pid);
        workers.store(current, std::memory_order_release);
      }
    }
    return *current;
  }

  // Starts `task` on a thread of its own; false when no thread could be
  // started (the task has not run then).
  bool start(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (idle_ > waiting_.size()) {
        waiting_.push_back(std::move(task));
        ready_.notify_one();
        return true;
      }
      ++threads_;
    }
    try {
      std::thread(&Workers::serve, this, std::move(task)).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      --threads_;
      return false;
    }
  }

 private:
  // More threads than this end when their task is done instead of waiting.
  static constexpr std::size_t kept = 4 * max_parts;

  void serve(std::function<void()> task) {
    while (true) {
      task();
      task = nullptr;
      std::unique_lock lock(mutex_);
      if (threads_ > kept) {
        --threads_;
        return;
      }
      ++idle_;
      ready_.wait(lock, [&] { return !waiting_.empty(); });
      --idle_;
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  explicit Workers(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// Runs `work` on a thread of its own, and returns from `wait()` (or its
// destructor) once it has ended; when no thread can be started, `work` runs
// in `wait()`.
class Started {
 public:
  explicit Started(std::function<void()> work) : work_(std::move(work)) {
    started_ = Workers::shared().start([this] {
      work_();
      std::lock_guard lock(mutex_);
      done_ = true;
      ended_.notify_one();
    });
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { wait(); }
  void wait() {
    if (!started_) {
      if (!done_) work_();
      done_ = true;
      return;
    }
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return done_; });
  }

 private:
  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool started_ = false;
  bool done_ = false;
};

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
    std::array<std::optional<Started>, max_parts> started;
    for (std::size_t part = 1; part < parts; ++part) started[part].emplace([&run, part] { run(part); });
    run(0);
  }  // every part has ended here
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
    Started thread(run_other);
    try {
      here();
    } catch (...) {
      here_failure = std::current_exception();
    }
  }  // `other` has ended here
  if (here_failure) std::rethrow_exception(here_failure);
  if (other_failure) std::rethrow_exception(other_failure);
}

}  // namespace base
