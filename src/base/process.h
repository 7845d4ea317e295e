// Child processes the program starts and owns: the model runtime and the
// speech tool.
//
// Every child starts the same safe way, whatever the caller asks:
// - standard input, output and error are the null device (the program never
//   reads a child's output);
// - every other descriptor of the program is closed in the child, so a
//   child never holds the vault's database, the web server's sockets or a
//   lock file;
// - the environment is the program's own without `VELLAMOR_ACCESS_TOKEN`
//   and `VELLAMOR_SELF_SYNC_URL` (they configure the program's own sync and
//   are nobody else's business), with the caller's variables set on top in
//   their order;
// - no blocked signal and no ignored signal is passed on.
//
// A `Child` owns one running process: destroying it kills the process and
// waits for it, so that no path out of an operation leaves a running child
// or a zombie behind. A child that has been seen to end (by `poll`) is
// reaped then (later questions answer the same end), and destroying it
// afterwards does nothing.
//
// A `Child` is used by one thread at a time. No exception leaves this header.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

struct ChildCommand {
  std::filesystem::path program;  // an absolute path; no search along PATH
  std::vector<std::string> args;  // after the program's own name
  // Set on top of the program's environment, in this order.
  std::vector<std::pair<std::string, std::string>> env{};
  // Where the child starts; none: the program's own working directory.
  std::optional<std::filesystem::path> working_directory{};
};

// How a child ended, as `waitpid` tells it.
struct ChildEnd {
  int wait_status = 0;
  // A normal exit with code 0.
  bool succeeded() const;
};

class Child {
 public:
  // Starts the command as above; fails with the `errno` of the failed step
  // (the program missing or not executable included).
  static std::expected<Child, int> spawn(const ChildCommand& command);

  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's process id, also after it has been reaped.
  pid_t pid() const { return pid_; }

  // Asks without waiting whether the child has ended: none while it runs,
  // how it ended once it has (the child is reaped then, and every later
  // question answers the same), or the `errno` of a failed question.
  std::expected<std::optional<ChildEnd>, int> poll();

  // Kills the child (SIGKILL) and waits for it; nothing when it has already
  // been reaped. Failures are ignored. Later questions answer the kill.
  void kill_and_reap();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;                 // -1: moved from
  std::optional<ChildEnd> ended_;  // once reaped: nothing left to kill or wait for
};

}  // namespace base
