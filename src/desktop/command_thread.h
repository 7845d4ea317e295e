// The thread the synchronous commands run on.
//
// A synchronous command may wait: for the vault while a sync pass holds it
// across its network transfers, for the clipboard, for the desktop's URL
// handler. Run on the GUI thread, such a wait would freeze the window. The
// window layer therefore hands every call of the page to one thread of its
// own, in arrival order: synchronous commands run there one at a time, as
// they would on the GUI thread, and background commands are handed from
// there to the executor. Whatever a command needs of the GUI hops to it
// through the platform (desktop/platform.h), which never waits for this
// thread, so the two cannot wait for each other.
//
// `post` never waits. Destroying the thread runs what was posted, then ends
// it; the program itself never destroys it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace desktop {

class CommandThread {
 public:
  // Starts the thread, named `name` (at most 15 bytes). Throws
  // std::system_error when no thread can be started.
  explicit CommandThread(std::string_view name = "vellamor-cmd");
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `task` behind every task posted before it. `task` must not
  // throw.
  void post(std::function<void()> task);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace desktop
