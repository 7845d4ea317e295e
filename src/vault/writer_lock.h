// An exclusive advisory lock (flock) on a file of its own beside the vault's
// database: the database's name with "-lock" appended ("nivar.sqlite-lock").
//
// Every operation that writes the database takes it before the read that its
// write is based on (the revision check of a save, the copy a restore keeps)
// and holds it until the write has committed. A second process sharing the
// data directory then waits for the first one's save to finish and sees its
// new revision, instead of saving on top of the same revision and losing the
// first one's change. SQLite's own locks cannot give this: they cover one
// transaction, not a read followed by a write on a new connection.
//
// The lock lives on a file of its own because SQLite's locks on the database
// are POSIX record locks, which belong to the process and are all dropped
// when any descriptor of that file is closed: a second descriptor of the
// database, opened and closed beside SQLite's, could silently release them.
// Nothing but this lock ever opens the lock file. It is made (mode 0600) by
// the first writer that needs it and never deleted: deleting it while
// another process waits on it would let two writers hold two different
// files. Operations that only read never touch it.
//
// It is released when the object goes. One object per operation, on one
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vault {

class WriterLock {
 public:
  // How long to wait for another process's write before giving up: the same
  // five seconds a store statement waits for a database lock.
  static constexpr std::chrono::milliseconds default_wait{5000};

  // The lock file of the database at `database`.
  static std::filesystem::path file_of(const std::filesystem::path& database);

  // Opens (creating it when absent) and locks the lock file of `database`.
  // Fails with "无法打开本地数据库" (the lock file can neither be opened nor
  // made) or "无法启动存储事务" (still held by another after `wait`).
  static std::expected<WriterLock, std::string> acquire(const std::filesystem::path& database,
                                                        std::chrono::milliseconds wait = default_wait);

  // How many acquisitions in this process have found the lock held by
  // another holder and begun to wait for it: what shows from outside that a
  // writer is blocked.
  static std::uint64_t waits_begun();

  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vault
