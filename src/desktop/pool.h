// The blocking pool: where the slow part of the background commands runs.
//
// A background command may block for minutes (a model download, a sync over
// a slow network, a file dialog), so its task gets a thread of its own: the
// pool starts a thread whenever a task arrives and none is idle, up to
// `max_threads`; beyond that, tasks wait in arrival order for the next free
// thread. A thread that has found no work for `idle_timeout` ends, so an idle
// program holds no threads.
//
// The pool never looks inside a task and never stops one. Destroying the pool
// waits until every task given to it has run and every thread has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "desktop/platform.h"

namespace desktop {

class BlockingPool : public Executor {
 public:
  static constexpr std::size_t default_max_threads = 64;
  static constexpr std::chrono::milliseconds default_idle_timeout{10'000};

  explicit BlockingPool(std::size_t max_threads = default_max_threads,
                        std::chrono::milliseconds idle_timeout = default_idle_timeout);
  ~BlockingPool() override;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; starts a thread for it when none is idle and the bound
  // allows. Never waits. A thread that cannot be started leaves the task to
  // the threads already running (the first task runs on the calling thread
  // when there are none).
  void spawn(std::function<void()> task) override;

  // The threads alive now, busy or idle.
  std::size_t threads() const;

 private:
  struct State;
  // One thread's life: tasks while there are any, then idle until a task
  // comes, the timeout passes or the pool goes.
  static void serve(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace desktop
