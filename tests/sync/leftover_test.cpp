// A sync pass killed (SIGKILL) in the middle of writing the sealed State or a
// conflict copy leaves a temporary file behind; the next pass removes it, so
// nothing stays that was not there before, apart from the conflict copies
// the killed pass had finished. A child process runs the pass and stops in
// the middle of its Nth file write, where the test kills it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/files.h"
#include "sync/configure.h"
#include "sync/pass.h"
#include "sync/webdav_server.h"
#include "vault/service_support.h"

using namespace vellamor;

namespace {

std::string outcome(const std::expected<sync::Status, std::string>& status) {
  if (!status) return status.error();
  return status->conflicts.empty() ? "synced" : "conflicts";
}

// Every file below `dir`, by its path relative to it.
std::set<std::string> files_below(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (!entry.is_directory()) out.insert(std::filesystem::relative(entry.path(), dir).string());
  return out;
}

// In the child: the write to stop in, and where to say which file it is.
int stop_at_write = 0;
int writes_seen = 0;
int report_fd = -1;

void pause_at_chosen_write(const std::filesystem::path& temporary) {
  if (++writes_seen != stop_at_write) return;
  const std::string path = temporary.string() + "\n";
  [[maybe_unused]] auto n = ::write(report_fd, path.data(), path.size());
  for (;;) ::pause();
}

// Runs a pass in a child that is killed during its `write`th file write;
// answers the temporary file it was writing ("" when it never got there).
std::string kill_during_write(vault::VaultService& service, const std::optional<std::string>& strategy, int write) {
  int report[2];
  if (::pipe(report) != 0) return "";
  pid_t child = ::fork();
  if (child < 0) return "";
  if (child == 0) {
    ::close(report[0]);
    stop_at_write = write;
    report_fd = report[1];
    base::set_replace_pause(&pause_at_chosen_write);
    (void)sync::run(service, strategy);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string path;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') path += c;
  ::close(report[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return path;
}

TEST(KilledPass, LeavesNothingAfterTheNextPass) {
  sync_test::WebDavServer dav;
  ASSERT_TRUE(dav.ok()) << dav.log();
  vault_test::VaultDir dir;
  ASSERT_TRUE(dir.create());
  sync::Config config;
  config.url = dav.url("vellamor.nivar-backup.json");
  config.username = sync_test::WebDavServer::user;
  config.password = sync_test::WebDavServer::password;
  ASSERT_TRUE(sync::configure(dir.service, config));
  ASSERT_EQ(outcome(sync::run(dir.service, std::nullopt)), "synced");

  // A pass without changes writes the State alone; one with a strategy
  // writes the local conflict copy, the remote one, then the State.
  struct Case {
    std::string name;
    std::optional<std::string> strategy;
    int write;
    std::filesystem::path where;  // the directory of the cut-off write
    std::size_t finished_copies;  // copies the killed pass completed before
  } cases[] = {
      {"the State", std::nullopt, 1, "", 0},
      {"the local conflict copy", "local", 1, "sync-conflicts", 0},
      {"the remote conflict copy", "local", 2, "sync-conflicts", 1},
      {"the State after the copies", "local", 3, "", 2},
  };
  for (const Case& c : cases) {
    const std::set<std::string> before = files_below(dir.dir.path());
    const std::filesystem::path left = kill_during_write(dir.service, c.strategy, c.write);
    ASSERT_FALSE(left.empty()) << c.name;
    EXPECT_EQ(left.parent_path(), c.where.empty() ? dir.dir.path() : dir.dir.path() / c.where) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(left.c_str(), &st), 0) << c.name << ": the killed write left no file";
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_GT(st.st_size, 0) << c.name;

    ASSERT_EQ(outcome(sync::run(dir.service, std::nullopt)), "synced") << c.name;
    std::set<std::string> added;
    for (const std::string& f : files_below(dir.dir.path()))
      if (!before.contains(f)) added.insert(f);
    std::size_t copies = 0;
    for (const std::string& f : added) {
      EXPECT_TRUE(f.starts_with("sync-conflicts/") && (f.ends_with("-local.json") || f.ends_with("-remote.json")))
          << c.name << ": " << f;
      ++copies;
    }
    EXPECT_EQ(copies, c.finished_copies) << c.name;
    EXPECT_FALSE(std::filesystem::exists(left)) << c.name;
  }
}

}  // namespace
