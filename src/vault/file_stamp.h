// What identifies the database file as it was at one moment, and when a
// stamp taken later proves that the file still holds what it held then.
//
// A stamp is the file's device, inode, size, modification and change times,
// the change counter SQLite raises in the file's header on every commit (of
// this program's connections or any other's), and the type of the file
// system the file lies on. A write to the file, in place or by replacing it,
// changes one of these on the local file systems of Linux: each sets the
// change time to the time of every write and of every change of the
// modification time, and nothing but the kernel can set it. Other file
// systems (FAT and exFAT, those served through FUSE, network shares) keep no
// change time of their own, or report whatever their server or driver says:
// there a write in place with the modification time set back leaves every
// part of the stamp as it was, so a stamp proves nothing and the file is read.
//
// Timestamps have a granularity, so a raw write in the same tick as an
// earlier one may leave them as they were: a stamp taken before a read proves
// the file unchanged only once the file's last change lies `settle_time`
// before the stamp; a stamp taken right after this program's own commit
// (under the writer lock, so no other writer of the program came between)
// proves it for `settle_time` after it was taken.
//
// `FileStamp` and `stamp_file` are plain values and a pure read, safe on any
// thread; a `FileStamper` keeps a descriptor and belongs to one caller at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/clock.h"

namespace vault {

// How long after a write the file's times may still be shared by another
// write: covers the coarsest timestamps of the file systems a data directory
// may lie on.
inline constexpr std::chrono::seconds settle_time{2};

struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  std::uint32_t commits = 0;
  // `statfs`'s f_type of the file system holding the file.
  std::int64_t file_system = 0;
  base::WallTime taken{};
  bool after_own_write = false;

  bool same_file(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns && commits == other.commits &&
           file_system == other.file_system;
  }
  // True when a file stamped `now` is proven to be the file stamped here:
  // the same stamp, on a file system whose change time moves with every
  // write, within the settling rule above.
  bool proves(const FileStamp& now) const;
};

// True for the file systems (by `statfs`'s f_type) known to set a file's
// change time on every write and every change of its modification time,
// keeping it apart from the modification time.
bool change_time_moves(std::int64_t file_system);

// The stamp of the file at `path` now, taken at `base::wall_now()`; none
// when the file cannot be opened, stated or its header read.
std::optional<FileStamp> stamp_file(const std::filesystem::path& path);

// Takes the stamps of one file again and again, as `stamp_file` would take
// them, with the descriptor of the file it last stamped kept open between
// calls: a file still in its place is stamped with one lookup of its path
// and one read of its header, instead of an open, two status calls, a read
// and a close.
//
// The file system's type is asked only when the file was opened. That holds
// because the descriptor stays open: while it does, the file's inode stays
// allocated, so no other file on that file system gets its number, and the
// mounted file system stays alive even when it is unmounted (lazily), so no
// other mount gets its device number. A path that shows the kept device and
// inode therefore names the very file held open, on the very file system
// asked about. Any other device or inode, a failed lookup or another path
// lets the descriptor go and starts over as `stamp_file` does.
//
// Not safe on several threads at once; move-only.
class FileStamper {
 public:
  FileStamper() = default;
  ~FileStamper() { release(); }
  FileStamper(const FileStamper&) = delete;
  FileStamper& operator=(const FileStamper&) = delete;
  FileStamper(FileStamper&& other) noexcept;
  FileStamper& operator=(FileStamper&& other) noexcept;

  // The stamp of the file at `path` now, taken at `base::wall_now()`; none
  // when the file cannot be opened, stated or its header read.
  std::optional<FileStamp> stamp(const std::filesystem::path& path);
  // Closes the kept descriptor, if any.
  void release();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
  std::int64_t file_system_ = 0;
};

}  // namespace vault
