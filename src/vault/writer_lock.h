// An exclusive advisory lock (flock) on the vault's database file.
//
// Every operation that writes the database takes it before the read that its
// write is based on (the revision check of a save, the copy a restore keeps)
// and holds it until the write has committed. A second process sharing the
// data directory then waits for the first one's save to finish and sees its
// new revision, instead of saving on top of the same revision and losing the
// first one's change. SQLite's own locks cannot give this: they cover one
// transaction, not a read followed by a write on a new connection.
//
// The lock is separate from SQLite's (POSIX record locks), which it neither
// takes nor disturbs. It is released when the object goes; it must outlive
// every store connection opened under it, because closing the descriptor is
// what drops the lock. One object per operation, on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vault {

class WriterLock {
 public:
  enum class Open {
    existing,    // lock the file at the path; no file: an empty lock (nothing to protect)
    create,      // create the file (mode 0600) when absent, then lock it
    create_new,  // create the file (mode 0600), failing when anything stands there
  };

  // How long to wait for another process's write before giving up: the same
  // five seconds a store statement waits for a database lock.
  static constexpr std::chrono::milliseconds default_wait{5000};

  // Opens and locks. Fails with "本地 Vault 已存在" (create_new over an
  // existing file), "无法打开本地数据库" (the file cannot be opened or
  // created), or "无法启动存储事务" (still held by another after `wait`).
  static std::expected<WriterLock, std::string> acquire(const std::filesystem::path& path, Open open,
                                                        std::chrono::milliseconds wait = default_wait);

  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  // How many acquisitions in this process have found the lock held by
  // another holder and begun to wait for it: what shows from outside that a
  // writer is blocked.
  static std::uint64_t waits_begun();

  // True when this acquisition created the file.
  bool created() const { return created_; }
  // True when a file is locked (false for an `existing` lock on no file).
  bool held() const { return fd_ >= 0; }

 private:
  WriterLock(int fd, bool created) : fd_(fd), created_(created) {}
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace vault
