// The file-dialog commands through the command table, over the scripted
// desktop's dialogs and real files.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/files.h"
#include "shell_fixture.h"

namespace {

using desktop_test::ShellFixture;

// The tests that write whole files run at a lower limit; the real one is
// checked where nothing but the read is large.
constexpr std::size_t small_limit = 4096;

std::string save_args(std::string_view filename, std::string_view payload) {
  base::json::Value args = base::json::Value::object();
  args["filename"] = std::string(filename);
  args["payload"] = std::string(payload);
  return base::json::compact(args);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The JSON string of `text`, as the command answers it.
std::string json_text(std::string_view text) { return base::json::compact(base::json::Value(std::string(text))); }

struct FileFixture : ShellFixture {
  std::filesystem::path chosen = dir.path() / "chosen.json";
  FileFixture() { platform.script().dialog_path = chosen; }
};

TEST(FileCommands, ASuggestedNameNotEndingInDotJsonIsRefusedBeforeAnyDialog) {
  FileFixture f;
  for (std::string_view name : {"a.JSON", ".json.txt", "json", "x.jso", "", "a.json "}) {
    EXPECT_EQ(f.error("save_export_file", save_args(name, "{}")), "导出文件无效") << name;
  }
  EXPECT_TRUE(f.platform.take_effects().empty());
  EXPECT_FALSE(std::filesystem::exists(f.chosen));

  EXPECT_EQ(f.ok("save_export_file", save_args(".json", "{}")), "true");
  EXPECT_EQ(f.platform.take_effects(), std::vector<std::string>{"save dialog .json"});
  EXPECT_EQ(read_file(f.chosen), "{}");
}

TEST(FileCommands, SavingWritesThePayloadByteForByteOverAnyOldContentKeepingItsMode) {
  FileFixture f;
  EXPECT_EQ(f.ok("save_export_file", save_args("vellamor-redacted.json", "")), "true");
  EXPECT_EQ(read_file(f.chosen), "");
  // A new file gets the mode of any new file.
  mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(f.chosen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

  write_file(f.chosen, std::string(5000, 'x'));
  ASSERT_EQ(::chmod(f.chosen.c_str(), 0640), 0);
  std::string payload = "{\"名\":\"值\"}\n";
  EXPECT_EQ(f.ok("save_export_file", save_args("vellamor-encrypted-backup.json", payload)), "true");
  EXPECT_EQ(read_file(f.chosen), payload);
  ASSERT_EQ(::stat(f.chosen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path()), {}), 2);  // data/ and the file

  // The path the user typed is written whatever its name.
  f.platform.script().dialog_path = f.dir.path() / "plain";
  EXPECT_EQ(f.ok("save_export_file", save_args("a.json", "1")), "true");
  EXPECT_EQ(read_file(f.dir.path() / "plain"), "1");
}

TEST(FileCommands, CancellingEitherDialogTouchesNothing) {
  FileFixture f;
  f.platform.script().dialog_path.reset();
  EXPECT_EQ(f.ok("save_export_file", save_args("a.json", "{}")), "false");
  EXPECT_EQ(f.ok("read_import_file"), "null");
  EXPECT_EQ(f.platform.take_effects(), (std::vector<std::string>{"save dialog a.json", "open dialog"}));
  EXPECT_FALSE(std::filesystem::exists(f.chosen));
}

TEST(FileCommands, AWriteThatCannotStartIsTheOpenMessage) {
  FileFixture f;
  f.platform.script().dialog_path = f.dir.path() / "missing-folder" / "a.json";
  EXPECT_EQ(f.error("save_export_file", save_args("a.json", "{}")), "无法写入所选文件");
  // A folder picked as the file stays a folder.
  f.platform.script().dialog_path = f.dir.path();
  EXPECT_EQ(f.error("save_export_file", save_args("a.json", "{}")), "无法写入所选文件");
}

// A small tmpfs mounted for the test's life; none when this process may not
// mount (only root may).
struct SmallDisk {
  std::filesystem::path at;
  bool mounted = false;
  std::string why;
  explicit SmallDisk(std::filesystem::path where) : at(std::move(where)) {
    std::filesystem::create_directory(at);
    if (::geteuid() != 0) {
      why = "filling a disk needs a small tmpfs, and only root may mount one";
      return;
    }
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      why = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(FileCommands, AFailingOverwriteOnAFullDiskLeavesTheOldFileAsItWas) {
  FileFixture f;
  SmallDisk disk(f.dir.path() / "disk");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  std::filesystem::path target = disk.at / "backup.json";
  std::string old(16 * 1024, 'o');
  write_file(target, old);
  f.platform.script().dialog_path = target;
  EXPECT_EQ(f.error("save_export_file", save_args("a.json", std::string(100 * 1024, 'n'))), "导出写入失败");
  EXPECT_EQ(read_file(target), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.at), {}), 1);
}

TEST(FileCommands, AnExportAtTheLimitIsWrittenOneByteMoreIsRefusedBeforeTheDialog) {
  FileFixture f;
  desktop::files::testing::ScopedLimit lower(small_limit);
  const std::size_t limit = small_limit;
  std::string payload(limit, 'a');
  EXPECT_EQ(f.ok("save_export_file", save_args("a.json", payload)), "true");
  EXPECT_EQ(std::filesystem::file_size(f.chosen), limit);
  f.platform.take_effects();
  payload.push_back('a');
  EXPECT_EQ(f.error("save_export_file", save_args("a.json", payload)), "导出文件无效");
  EXPECT_TRUE(f.platform.take_effects().empty());
}

TEST(FileCommands, ReadingAnswersTheTextUnchangedAndRefusesWhatIsNotUtf8) {
  FileFixture f;
  write_file(f.chosen, "");
  EXPECT_EQ(f.ok("read_import_file"), "\"\"");
  // Not JSON is no concern of the reader: the import refuses it.
  write_file(f.chosen, "不是 JSON\n");
  EXPECT_EQ(f.ok("read_import_file"), json_text("不是 JSON\n"));
  write_file(f.chosen, std::string("\xff\xfe{\0\"\0", 6));  // UTF-16
  EXPECT_EQ(f.error("read_import_file"), "文件不是 UTF-8 JSON");
  f.platform.script().dialog_path = f.dir.path() / "absent.json";
  EXPECT_EQ(f.error("read_import_file"), "无法读取所选文件");
  // A folder opens but cannot be read.
  f.platform.script().dialog_path = f.dir.path();
  EXPECT_EQ(f.error("read_import_file"), "文件不是 UTF-8 JSON");
}

TEST(FileCommands, AnImportAtTheLimitIsReadOneByteMoreIsRefused) {
  FileFixture f;
  desktop::files::testing::ScopedLimit lower(small_limit);
  std::string text(small_limit, ' ');
  write_file(f.chosen, text);
  EXPECT_EQ(f.ok("read_import_file"), json_text(text));
  text.push_back('a');
  write_file(f.chosen, text);
  EXPECT_EQ(f.error("read_import_file"), "文件超过容量限制");
}

TEST(FileCommands, TheImportLimitIs128MiBAndTheUtf8CheckComesFirst) {
  FileFixture f;
  const std::size_t limit = desktop::files::limit_bytes;
  EXPECT_EQ(desktop::files::max_bytes(), limit);
  // 128 MiB of spaces, then what decides.
  auto spaces_then = [&](std::string_view tail) {
    std::ofstream out(f.chosen, std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, ' ');
    for (std::size_t i = 0; i < limit / block.size(); ++i) out.write(block.data(), block.size());
    out << tail;
  };
  spaces_then("a");
  EXPECT_EQ(f.error("read_import_file"), "文件超过容量限制");
  // The first byte past the limit starts a character the cut splits.
  spaces_then("中文");
  EXPECT_EQ(f.error("read_import_file"), "文件不是 UTF-8 JSON");
}

}  // namespace
