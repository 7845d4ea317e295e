/*
 * Runs the file helpers against a real file system: replacing through a temporary file and a
 * rename, clearing up after dead writers, reading up to a limit, and making private copies and
 * directories. Tests work in a TempDir of their own and read contents, names and modes back with
 * plain library calls, so a helper is not judged by its own answer alone. The umask, the replace
 * pause and TMPDIR belong to the whole process, so a test that changes one sets it back at its
 * end.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each step has its own text, so the error alone tells which step failed.
constexpr base::ReplaceMessages replace_messages{"create", "write", "rename"};
constexpr base::ReadMessages read_messages{"read failed", "too large"};

using test_support::TempDir;

// A file that cannot be opened also reads as "", so an empty result alone does not prove that the
// file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// when write returns.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// 07777 keeps the setuid, setgid and sticky bits along with the permissions, so a stray one would
// fail a comparison with 0600. The file type is masked off.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A view, not a copy: the text must outlive the call that uses it. A temporary string in the
// argument list does, as it lives to the end of the full expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Folds the three possible results into one string for the tables: an error is a failed read, an
// empty optional is a file that is not there, and anything else is the content.
std::string read_outcome(const fs::path& p, std::size_t limit) {
  auto r = base::read_limited(p, limit, read_messages);
  if (!r) return "ERROR " + r.error();
  if (!*r) return "ABSENT";
  return **r;
}

TEST(ReplaceFile, CreatesAndReplacesPrivatelyLeavingNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "setting";
  ASSERT_TRUE(base::replace_file(target, bytes("first"), replace_messages));
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  // Empty content is still a replacement: the old "first" must go.
  ASSERT_TRUE(base::replace_file(target, bytes(""), replace_messages));
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"setting"});
}

TEST(ReplaceFile, EachFailingStepAnswersItsOwnText) {
  TempDir dir;
  // The temporary file is made beside the target, so a missing parent directory already fails the
  // create step.
  auto missing = base::replace_file(dir.path() / "absent" / "setting", bytes("x"), replace_messages);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "create");

  // A non-empty directory cannot be renamed over.
  fs::create_directory(dir.path() / "setting");
  write(dir.path() / "setting" / "inside", "kept");
  auto blocked = base::replace_file(dir.path() / "setting", bytes("x"), replace_messages);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "rename");
  // The temporary file was written before the rename failed, so it has to be gone again by now.
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"setting"});
  EXPECT_EQ(read(dir.path() / "setting" / "inside"), "kept");
}

// Only files of the program's own temporary naming are ever removed, and only
// when their writer is gone: a process killed in the middle of a replace
// leaves one, which goes; a replace still in progress keeps its file.
TEST(RemoveLeftovers, RemovesOnlyOwnFilesOfDeadWriters) {
  TempDir dir;
  const fs::path d = dir.path();
  write(d / "nivar.sync", "kept");
  write(d / ".tmpABCDEF", "another program's");
  write(d / ".tmp-vellamor-ABCDE", "too short");
  write(d / ".tmp-vellamor-ABCDEFG", "too long");
  write(d / ".tmp-vellamor-AB_DEF", "not our alphabet");
  write(d / "x.tmp-vellamor-ABCDEF", "not our prefix");
  // This name and the link's below have the right prefix and six characters after it, so only
  // their file type keeps them from being removed.
  fs::create_directory(d / ".tmp-vellamor-Dir123");
  TempDir elsewhere;
  write(elsewhere.path() / "target", "linked");
  fs::create_symlink(elsewhere.path() / "target", d / ".tmp-vellamor-Link12");
  // Taken once all the decoys exist: every name in it must survive remove_leftovers.
  const std::set<std::string> foreign = names(d);

  // A child killed while its replace is paused between writing and renaming.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into gtest: it stays in the hook until killed, or leaves by _exit,
  // which runs no destructors and so does not delete the parent's directory.
  if (child == 0) {
    static int out;
    out = report[1];
    // The plus turns the lambda into a plain function pointer, which allows no captures; that is
    // why out is static.
    base::set_replace_pause(+[](const fs::path& temporary) {
      const std::string name = temporary.filename().string() + "\n";
      [[maybe_unused]] auto n = ::write(out, name.data(), name.size());
      for (;;) ::pause();
    });
    (void)base::replace_file(d / "state", bytes(std::string(100'000, 's')), replace_messages);
    ::_exit(1);
  }
  ::close(report[1]);
  // The parent has closed its own write end, so if the child dies without reporting, the read
  // below meets the end of the pipe instead of waiting for ever.
  std::string left;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') left += c;
  ::close(report[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The name came only after the file was written, and the child has since been killed and waited
  // for, so this is a finished temporary file with no living writer.
  ASSERT_TRUE(left.starts_with(".tmp-vellamor-")) << left;
  EXPECT_EQ(mode_of(d / left), 0600u);
  EXPECT_EQ(fs::file_size(d / left), 100'000u);

  // A replace in progress in this process, paused the same way.
  static std::promise<fs::path>* paused;
  static std::promise<void>* resume;
  std::promise<fs::path> paused_here;
  std::promise<void> resume_here;
  // The hook cannot capture, so it reaches these two promises through the static pointers. They
  // are locals, and must outlive the writer's use of them.
  paused = &paused_here;
  resume = &resume_here;
  base::set_replace_pause(+[](const fs::path& temporary) {
    paused->set_value(temporary);
    resume->get_future().wait();
  });
  // Needs a thread of its own: a deferred call would not start before writer.get(), and the wait
  // for paused_here would never end.
  auto writer = std::async(std::launch::async, [&] {
    return base::replace_file(d / "setting", bytes("in progress"), replace_messages).has_value();
  });
  // Blocks until the writer is inside the hook, so its temporary file is there when
  // remove_leftovers runs.
  const fs::path in_progress = paused_here.get_future().get();

  // The one file removed is the dead child's; the paused writer's has the same kind of name and
  // stays.
  EXPECT_EQ(base::remove_leftovers(d), 1u);
  std::set<std::string> expected = foreign;
  expected.insert(in_progress.filename().string());
  EXPECT_EQ(names(d), expected);
  EXPECT_EQ(read(elsewhere.path() / "target"), "linked");

  // Must come before writer.get(), which would otherwise wait for a writer that is itself waiting.
  resume_here.set_value();
  EXPECT_TRUE(writer.get());
  // Cleared only once the writer is done. Left in place, the hook would make a later replace use
  // promises that are gone.
  base::set_replace_pause(nullptr);
  EXPECT_EQ(read(d / "setting"), "in progress");
  expected.erase(in_progress.filename().string());
  expected.insert("setting");
  EXPECT_EQ(names(d), expected);
  // Nothing is left to remove, and an absent directory counts as zero too.
  EXPECT_EQ(base::remove_leftovers(d), 0u);
  EXPECT_EQ(base::remove_leftovers(d / "absent"), 0u);
}

// Once the program keeps its files private, whatever it makes is 0600 or
// 0700 whatever the user's umask, while a file the user chose still gets
// the mode the user's umask gives it.
TEST(KeepFilesPrivate, OwnFilesPrivateChosenFilesAsTheUserWouldHaveThem) {
  TempDir dir;
  // umask can be read only by setting it. This call puts a known 022 in place and keeps the test
  // runner's own mask for the end.
  const mode_t before = ::umask(022);
  base::keep_files_private();
  // Reads the mask that keep_files_private has set, putting the same value back.
  const mode_t now = ::umask(077);
  EXPECT_EQ(now, 077u);
  EXPECT_EQ(base::user_umask(), 022u);

  // The chosen file gets 0666 & ~022 = 0644 although the process mask is now 077; the files made
  // below get 0666 & ~077 = 0600 and 0777 & ~077 = 0700.
  ASSERT_TRUE(base::replace_chosen_file(dir.path() / "export.json", bytes("{}"), {"c", "w", "f", "r"}));
  EXPECT_EQ(mode_of(dir.path() / "export.json"), 0644u);
  write(dir.path() / "made", "x");
  EXPECT_EQ(mode_of(dir.path() / "made"), 0600u);
  fs::create_directory(dir.path() / "sub");
  EXPECT_EQ(mode_of(dir.path() / "sub"), 0700u);
  ::umask(before);
}

TEST(ReadLimited, AbsenceAndFailuresAreTold) {
  TempDir dir;
  const fs::path p = dir.path();
  write(p / "plain", "12345");
  fs::create_directory(p / "dir");
  fs::create_symlink("loop", p / "loop");
  fs::create_symlink("nowhere", p / "dangling");
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    fs::path path;
    const char* expected;
  };
  // Absence means that the path leads to nothing. Where something is there but is not a readable
  // file, the answer is an error.
  const Case cases[] = {
      {"a file", p / "plain", "12345"},
      {"no file", p / "absent", "ABSENT"},
      {"a dangling link", p / "dangling", "ABSENT"},
      {"below a file (ENOTDIR)", p / "plain" / "x", "ABSENT"},
      {"a directory", p / "dir", "ERROR read failed"},
      {"a link loop (ELOOP)", p / "loop", "ERROR read failed"},
      {"a pipe, never opened to wait", p / "fifo", "ERROR read failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.path, 100), c.expected) << c.name;
}

TEST(ReadLimited, TheLimitIsInclusive) {
  TempDir dir;
  write(dir.path() / "f", "12345");
  EXPECT_EQ(read_outcome(dir.path() / "f", 5), "12345");
  // One byte over is an error, not the first four bytes.
  EXPECT_EQ(read_outcome(dir.path() / "f", 4), "ERROR too large");
  // A file that reports no size (as /proc files do) is still cut off.
  EXPECT_EQ(read_outcome("/proc/self/status", 4), "ERROR too large");
}

TEST(RemoveFile, AnAbsentFileIsRemovedAlready) {
  TempDir dir;
  write(dir.path() / "f", "x");
  EXPECT_TRUE(base::remove_file(dir.path() / "f"));
  EXPECT_FALSE(fs::exists(dir.path() / "f"));
  EXPECT_TRUE(base::remove_file(dir.path() / "f"));
  fs::create_directory(dir.path() / "d");
  EXPECT_FALSE(base::remove_file(dir.path() / "d"));
  EXPECT_TRUE(fs::exists(dir.path() / "d"));
}

TEST(CopyFilePrivate, CopiesIntoANewPrivateFileOnly) {
  TempDir dir;
  std::string content(200000, '\0');
  // As 7 is odd, i * 7 passes through all 256 byte values, zero and newline among them, so a copy
  // that treats the content as text would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write(dir.path() / "from", content);
  ASSERT_TRUE(base::copy_file_private(dir.path() / "from", dir.path() / "to"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200,000 bytes.
  EXPECT_TRUE(read(dir.path() / "to") == content);
  EXPECT_EQ(mode_of(dir.path() / "to"), 0600u);

  write(dir.path() / "other", "other");
  EXPECT_FALSE(base::copy_file_private(dir.path() / "from", dir.path() / "other"));
  EXPECT_EQ(read(dir.path() / "other"), "other");
  EXPECT_FALSE(base::copy_file_private(dir.path() / "absent", dir.path() / "new"));
  // A source that cannot be opened must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(MakePrivateDirectories, NewDirectoriesAre0700AndExistingOnesKeepTheirMode) {
  TempDir dir;
  fs::create_directory(dir.path() / "open");
  // Set outright, because the mode create_directory gives depends on the umask.
  fs::permissions(dir.path() / "open", fs::perms(0755));
  ASSERT_TRUE(base::make_private_directories(dir.path() / "open" / "a" / "b"));
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "a" / "b"), 0700u);
  EXPECT_TRUE(base::make_private_directories(dir.path() / "open" / "a" / "b"));

  write(dir.path() / "file", "x");
  EXPECT_FALSE(base::make_private_directories(dir.path() / "file"));
  EXPECT_FALSE(base::make_private_directories(dir.path() / "file" / "sub"));
}

// The helper every file test stands on: a directory it cannot make fails
// the test rather than leaving it to work in the current directory. /proc
// takes no new directory, not even from root.
TEST(TempDirHelper, ADirectoryThatCannotBeMadeFailsTheTest) {
  const char* previous = ::getenv("TMPDIR");
  // Copied at once: the pointer from getenv may not outlast the setenv below.
  const std::string kept = previous ? previous : "";
  ::setenv("TMPDIR", "/proc", 1);
  EXPECT_THROW({ TempDir dir; }, std::system_error);
  if (previous)
    ::setenv("TMPDIR", kept.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // Made after TMPDIR is back, to show that the failure came from the directory and not from the
  // helper.
  TempDir made;
  EXPECT_TRUE(fs::is_directory(made.path()));
}

}  // namespace
