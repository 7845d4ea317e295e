// When a stamp of the database file proves the file unchanged: only on file
// systems whose change time moves with every write, within the settling
// rule, and never when any part of the stamp differs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "vault/file_stamp.h"

namespace {

using namespace std::chrono_literals;
using vault::FileStamp;

constexpr std::int64_t ext4 = 0xEF53, tmpfs = 0x01021994, btrfs = 0x9123683E, xfs = 0x58465342;
constexpr std::int64_t fuse = 0x65735546, exfat = 0x2011BAB0, vfat = 0x4D44, ntfs3 = 0x7366746E, nfs = 0x6969,
                       smb = 0xFF534D42;

// A file last changed at t = 100 s, stamped at `taken` seconds.
FileStamp stamp_at(std::int64_t file_system, std::chrono::milliseconds taken) {
  FileStamp s;
  s.device = 2049;
  s.inode = 77;
  s.size = 65536 * 4;
  s.modified_ns = 100'000'000'000;
  s.changed_ns = 100'000'000'000;
  s.commits = 9;
  s.file_system = file_system;
  s.taken = base::WallTime(taken);
  return s;
}

TEST(FileStamp, ProvesTheFileUnchangedOnlyWhereAWriteMovesItsChangeTime) {
  const struct Case {
    const char* name;
    std::int64_t file_system;
    std::chrono::milliseconds taken;  // the remembered stamp's
    bool after_own_write;
    std::function<void(FileStamp&)> since;  // what the file shows now
    bool proves;
  } cases[] = {
      {"ext4, settled, untouched", ext4, 103s, false, [](FileStamp&) {}, true},
      {"tmpfs, settled, untouched", tmpfs, 103s, false, [](FileStamp&) {}, true},
      {"btrfs, settled, untouched", btrfs, 103s, false, [](FileStamp&) {}, true},
      {"xfs, settled, untouched", xfs, 103s, false, [](FileStamp&) {}, true},
      {"ext4, stamped within the settling time of the last change", ext4, 101'500ms, false, [](FileStamp&) {}, false},
      {"ext4, right after its own write", ext4, 100'010ms, true, [](FileStamp& now) { now.taken += 1s; }, true},
      {"ext4, its own write longer ago than the settling time", ext4, 100'010ms, true,
       [](FileStamp& now) { now.taken += 2s; }, false},
      {"ext4, modification time moved", ext4, 103s, false, [](FileStamp& now) { now.modified_ns += 1; }, false},
      {"ext4, change time moved", ext4, 103s, false, [](FileStamp& now) { now.changed_ns += 1'000'000; }, false},
      {"ext4, size changed", ext4, 103s, false, [](FileStamp& now) { now.size += 65536; }, false},
      {"ext4, a commit since", ext4, 103s, false, [](FileStamp& now) { now.commits += 1; }, false},
      {"ext4, another file in its place", ext4, 103s, false, [](FileStamp& now) { now.inode += 1; }, false},
      {"ext4, another device", ext4, 103s, false, [](FileStamp& now) { now.device += 1; }, false},
      {"moved to another file system", ext4, 103s, false, [](FileStamp& now) { now.file_system = tmpfs; }, false},
      // A write in place with the modification time set back leaves every
      // part of the stamp as it was on these: nothing proves the file.
      {"exFAT through FUSE, settled, stamp unchanged", fuse, 103s, false, [](FileStamp&) {}, false},
      {"exFAT through FUSE, right after its own write", fuse, 100'010ms, true, [](FileStamp&) {}, false},
      {"exFAT, settled, stamp unchanged", exfat, 103s, false, [](FileStamp&) {}, false},
      {"FAT, settled, stamp unchanged", vfat, 103s, false, [](FileStamp&) {}, false},
      {"NTFS, settled, stamp unchanged", ntfs3, 103s, false, [](FileStamp&) {}, false},
      {"NFS, settled, stamp unchanged", nfs, 103s, false, [](FileStamp&) {}, false},
      {"SMB share, settled, stamp unchanged", smb, 103s, false, [](FileStamp&) {}, false},
      {"unknown file system", 0, 103s, false, [](FileStamp&) {}, false},
  };
  for (const Case& c : cases) {
    FileStamp remembered = stamp_at(c.file_system, c.taken);
    remembered.after_own_write = c.after_own_write;
    FileStamp now = remembered;
    now.after_own_write = false;
    now.taken += 1ms;
    c.since(now);
    EXPECT_EQ(remembered.proves(now), c.proves) << c.name;
  }
}

TEST(FileStamp, TakesTheFileSystemTheFileLiesOn) {
  test_support::TempDir dir;
  const std::filesystem::path db = dir.path() / "nivar.sqlite";
  EXPECT_FALSE(vault::stamp_file(db));  // nothing there
  std::ofstream(db) << std::string(100, 'x');
  auto stamp = vault::stamp_file(db);
  ASSERT_TRUE(stamp);
  struct statfs fs {};
  ASSERT_EQ(::statfs(db.c_str(), &fs), 0);
  EXPECT_EQ(stamp->file_system, static_cast<std::int64_t>(fs.f_type));
  EXPECT_EQ(stamp->size, 100u);
  EXPECT_EQ(stamp->commits, 0x78787878u);  // the header's bytes 24..27
}

// Every part of a stamp but the moment it was taken.
bool same_parts(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->same_file(*b);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A stamper that keeps the file open between stamps answers what a fresh
// stamp answers, whatever happened to the file in between: written in place,
// grown, replaced by another file, removed, made again, or another path.
TEST(FileStamper, StampsAsAFreshStampWouldAfterEveryChange) {
  test_support::TempDir dir;
  const std::filesystem::path db = dir.path() / "nivar.sqlite";
  const std::filesystem::path other = dir.path() / "other.sqlite";
  const auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  };
  const struct Case {
    const char* name;
    std::function<void()> change;
    std::filesystem::path stamped;  // the path stamped the second time
  } cases[] = {
      {"untouched", [] {}, db},
      {"its change counter rewritten in place, times set back",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(db.c_str(), &before), 0);
         const int fd = ::open(db.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "ABCD", 4, 24), 4);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       db},
      {"grown", [&] { std::ofstream(db, std::ios::binary | std::ios::app) << "more"; }, db},
      {"replaced by another file",
       [&] {
         write(other, std::string(100, 'x'));
         std::filesystem::rename(other, db);
       },
       db},
      {"removed", [&] { std::filesystem::remove(db); }, db},
      {"removed and made again", [&] {
         std::filesystem::remove(db);
         write(db, std::string(100, 'y'));
       },
       db},
      {"another path", [&] { write(other, std::string(64, 'z')); }, other},
  };
  for (const Case& c : cases) {
    write(db, std::string(100, 'x'));
    std::filesystem::remove(other);
    vault::FileStamper stamper;
    ASSERT_TRUE(same_parts(stamper.stamp(db), vault::stamp_file(db))) << c.name;
    c.change();
    const std::optional<FileStamp> kept = stamper.stamp(c.stamped);
    EXPECT_TRUE(same_parts(kept, vault::stamp_file(c.stamped))) << c.name;
    EXPECT_EQ(kept.has_value(), std::filesystem::exists(c.stamped)) << c.name;
  }
}

// One descriptor is kept, whatever the file went through, and none after
// `release`.
TEST(FileStamper, KeepsOneDescriptorAndLetsItGo) {
  test_support::TempDir dir;
  const std::filesystem::path db = dir.path() / "nivar.sqlite";
  std::ofstream(db) << std::string(100, 'x');
  const std::size_t before = open_descriptors();
  vault::FileStamper stamper;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stamper.stamp(db));
    std::ofstream(dir.path() / "next") << std::string(100, 'a' + i);
    std::filesystem::rename(dir.path() / "next", db);
    ASSERT_TRUE(stamper.stamp(db));
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  std::filesystem::remove(db);
  EXPECT_FALSE(stamper.stamp(db));
  EXPECT_EQ(open_descriptors(), before);
  std::ofstream(db) << std::string(100, 'y');
  ASSERT_TRUE(stamper.stamp(db));
  stamper.release();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
