#include "vault/writer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

namespace vault {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

constexpr std::chrono::milliseconds poll_interval{10};

std::atomic<std::uint64_t> waits{0};

}  // namespace

std::filesystem::path WriterLock::file_of(const std::filesystem::path& database) {
  std::filesystem::path out = database;
  out += "-lock";
  return out;
}

std::expected<WriterLock, std::string> WriterLock::acquire(const std::filesystem::path& database,
                                                           std::chrono::milliseconds wait) {
  const std::filesystem::path file = file_of(database);
  // Opened for reading where it exists, so that a lock file on storage this
  // process may not write still serves; made only where it is missing.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("无法打开本地数据库");
  WriterLock lock(fd);

  // Polled rather than blocking, so that a process stopped while holding the
  // lock cannot hang this one (and the window with it) for ever.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool waiting = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (!waiting && errno == EWOULDBLOCK) {
      waiting = true;
      waits.fetch_add(1, std::memory_order_relaxed);
    }
    bool retry = (errno == EWOULDBLOCK || errno == EINTR) && std::chrono::steady_clock::now() < deadline;
    if (!retry) return fail("无法启动存储事务");
    std::this_thread::sleep_for(poll_interval);
  }
  return lock;
}

std::uint64_t WriterLock::waits_begun() { return waits.load(std::memory_order_relaxed); }

WriterLock::WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
WriterLock::~WriterLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vault
