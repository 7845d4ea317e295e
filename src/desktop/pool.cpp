#include "desktop/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace desktop {

// Shared between the pool and its threads, so that a thread that is ending
// never touches memory the pool has already released.
struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;

  mutable std::mutex mutex;
  std::condition_variable work;   // a task arrived, or the pool is going
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> tasks;
  std::size_t live = 0;
  std::size_t idle = 0;
  bool closing = false;
};

void BlockingPool::serve(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> held(s->mutex);
  for (;;) {
    if (s->tasks.empty()) {
      ++s->idle;
      bool woken = s->work.wait_for(held, s->idle_timeout, [&] { return !s->tasks.empty() || s->closing; });
      --s->idle;
      if (!woken || s->tasks.empty()) break;
    }
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    held.unlock();
    task();
    task = nullptr;  // the task's captures go before the lock is taken again
    held.lock();
  }
  --s->live;
  s->ended.notify_all();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  std::unique_lock<std::mutex> held(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
  state_->ended.wait(held, [&] { return state_->live == 0 && state_->tasks.empty(); });
}

void BlockingPool::spawn(std::function<void()> task) {
  std::unique_lock<std::mutex> held(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->idle > 0 || state_->live >= state_->max_threads) {
    state_->work.notify_one();
    return;
  }
  ++state_->live;
  try {
    std::thread([s = state_] { serve(s); }).detach();
  } catch (const std::system_error&) {
    --state_->live;
    if (state_->live > 0) return;  // a running thread takes it when it is free
    // No thread at all: the task must still run, so it runs here.
    std::function<void()> now = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    held.unlock();
    now();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> held(state_->mutex);
  return state_->live;
}

}  // namespace desktop
