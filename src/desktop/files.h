// The size limit of the file-dialog commands: the largest text an export
// writes and the largest file an import reads, 128 MiB.
#pragma once

#include <cstddef>

namespace desktop::files {

inline constexpr std::size_t limit_bytes = 134'217'728;

// The limit in force: `limit_bytes`, or a test's lower one.
std::size_t max_bytes();

namespace testing {
// Lowers the limit while it lives (tests only; not for use while commands
// run on other threads).
class ScopedLimit {
 public:
  explicit ScopedLimit(std::size_t bytes);
  ~ScopedLimit();
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  std::size_t previous_;
};
}  // namespace testing

}  // namespace desktop::files
