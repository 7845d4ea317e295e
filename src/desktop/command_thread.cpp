/*
 * Runs posted tasks one at a time on a single thread: `post` appends under the mutex and wakes
 * `serve`, which takes the front task and runs it with the mutex released.
 */
#include "desktop/command_thread.h"

#include <pthread.h>

#include <string>
#include <utility>

namespace desktop {

CommandThread::CommandThread(std::string_view name) {
  thread_ = std::thread([this] { serve(); });
  pthread_setname_np(thread_.native_handle(), std::string(name.substr(0, 15)).c_str());
}

CommandThread::~CommandThread() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void CommandThread::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void CommandThread::serve() {
  std::unique_lock<std::mutex> held(mutex_);
  while (true) {
    ready_.wait(held, [this] { return stopping_ || !tasks_.empty(); });
    // The queue is tested, not `stopping_`, so tasks still queued at the stop run first.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Without this, a task that posts another would deadlock.
    held.unlock();
    task();
    // The task's captures (arguments, answer channel) go before the next.
    task = nullptr;
    held.lock();
  }
}

}  // namespace desktop
