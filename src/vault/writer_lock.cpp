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

std::expected<WriterLock, std::string> WriterLock::acquire(const std::filesystem::path& path, Open open,
                                                           std::chrono::milliseconds wait) {
  const char* name = path.c_str();
  int fd = -1;
  bool created = false;
  switch (open) {
    case Open::existing:
      fd = ::open(name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) return WriterLock(-1, false);
        return fail("无法打开本地数据库");
      }
      break;
    case Open::create:
      fd = ::open(name, O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = fd >= 0;
        // Made by someone else in between: lock theirs.
        if (fd < 0 && errno == EEXIST) fd = ::open(name, O_RDONLY | O_CLOEXEC);
      }
      if (fd < 0) return fail("无法打开本地数据库");
      break;
    case Open::create_new:
      fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(errno == EEXIST ? "本地 Vault 已存在" : "无法打开本地数据库");
      created = true;
      break;
  }
  WriterLock lock(fd, created);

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
    if (!retry) {
      // A file made here and never used is not left behind.
      if (created) ::unlink(name);
      return fail("无法启动存储事务");
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return lock;
}

std::uint64_t WriterLock::waits_begun() { return waits.load(std::memory_order_relaxed); }

WriterLock::WriterLock(WriterLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), created_(other.created_) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    created_ = other.created_;
  }
  return *this;
}

// Closing the descriptor releases the lock.
WriterLock::~WriterLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vault
