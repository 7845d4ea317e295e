#include "vault/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vault {

bool change_time_moves(std::int64_t file_system) {
  // The local file systems of Linux that keep a change time of their own;
  // FUSE, FAT, exFAT, NTFS and network file systems are left out.
  static constexpr std::array<std::int64_t, 11> kept_apart = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0xCA451A4E,  // bcachefs
      0x2FC12FC1,  // zfs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x794C7630,  // overlayfs (the change times of its upper file system)
  };
  return std::find(kept_apart.begin(), kept_apart.end(), file_system) != kept_apart.end();
}

bool FileStamp::proves(const FileStamp& now) const {
  if (!same_file(now) || !change_time_moves(file_system)) return false;
  if (after_own_write) return now.taken < taken + settle_time;
  const std::chrono::nanoseconds last_change(std::max(modified_ns, changed_ns));
  return last_change + settle_time <= taken.time_since_epoch();
}

namespace {

// The parts of a stamp that `st` and the header's change counter give.
void fill(FileStamp& stamp, const struct stat& st, const std::uint8_t (&counter)[4]) {
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.commits = std::uint32_t{counter[0]} << 24 | std::uint32_t{counter[1]} << 16 | std::uint32_t{counter[2]} << 8 |
                  std::uint32_t{counter[3]};
}

// The change counter: four bytes, big-endian, at offset 24 of the header.
bool read_counter(int fd, std::uint8_t (&counter)[4]) {
  return ::pread(fd, counter, sizeof counter, 24) == sizeof counter;
}

// The stamp of the file open as `fd`, taken at `taken`.
std::optional<FileStamp> stamp_open(int fd, base::WallTime taken) {
  FileStamp stamp;
  stamp.taken = taken;
  struct stat st {};
  struct statfs fs {};
  std::uint8_t counter[4] = {};
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0 || !read_counter(fd, counter)) return std::nullopt;
  fill(stamp, st, counter);
  stamp.file_system = static_cast<std::int64_t>(fs.f_type);
  return stamp;
}

}  // namespace

std::optional<FileStamp> stamp_file(const std::filesystem::path& path) {
  const base::WallTime taken = base::wall_now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<FileStamp> stamp = stamp_open(fd, taken);
  ::close(fd);
  return stamp;
}

FileStamper::FileStamper(FileStamper&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      file_system_(other.file_system_) {}

FileStamper& FileStamper::operator=(FileStamper&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    file_system_ = other.file_system_;
  }
  return *this;
}

void FileStamper::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<FileStamp> FileStamper::stamp(const std::filesystem::path& path) {
  const base::WallTime taken = base::wall_now();
  if (fd_ >= 0 && path.native() == path_.native()) {
    struct stat st {};
    std::uint8_t counter[4] = {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ && read_counter(fd_, counter)) {
      FileStamp stamp;
      stamp.taken = taken;
      fill(stamp, st, counter);
      stamp.file_system = file_system_;
      return stamp;
    }
  }
  release();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return std::nullopt;
  std::optional<FileStamp> stamp = stamp_open(fd_, taken);
  if (!stamp) {
    release();
    return std::nullopt;
  }
  path_ = path;
  device_ = stamp->device;
  inode_ = stamp->inode;
  file_system_ = stamp->file_system;
  return stamp;
}

}  // namespace vault
