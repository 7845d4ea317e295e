// The start-up steps that need no window: the data directory, the vault
// path, the access token and the web-server hook.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "desktop/scripted.h"
#include "desktop/startup.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

// Runs the start-up functions on real temporary directories and compares the results, file modes
// and error texts. Env stands in for the process environment when the data directory is resolved;
// the Setup tests build a Shell over a ScriptedPlatform, replace its hooks with lambdas that
// record their arguments, and call setup(). The order they pin down is data directory first, then
// the vault path, then the web server. A failure in the directory or the vault lock ends setup()
// with an error, while a web server that fails is merely reported.
struct Env {
  std::map<std::string, std::string> values;
  // The returned function keeps a pointer to this Env and hands out pointers into `values`, so the
  // Env must outlive it and the map must not change meanwhile. An unset name gives nullptr but an
  // empty value gives "", which lets the cases tell the two apart.
  std::function<const char*(const char*)> getenv() const {
    return [this](const char* name) -> const char* {
      auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  }
};

// XDG_DATA_HOME counts only when it holds an absolute path. Unset, empty and relative values
// ("data") fall back to .local/share below HOME.
TEST(DataDirectory, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"data home", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/org.drumel.nivar"},
      {"no data home", {{"HOME", "/home/u"}}, "/home/u/.local/share/org.drumel.nivar"},
      {"empty data home", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/org.drumel.nivar"},
      {"relative data home", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/org.drumel.nivar"},
  };
  for (const Case& c : cases) {
    Env env{c.env};
    auto dir = desktop::xdg_data_directory(env.getenv());
    ASSERT_TRUE(dir.has_value()) << c.name;
    EXPECT_EQ(dir->string(), c.expected) << c.name;
  }
}

TEST(DataDirectory, IsCreatedPrivateWithItsMissingParentsWhateverTheUmask) {
  TempDir tmp;
  // Under umask 022 a directory made with the default mode would come out as 0755, so the 0700
  // expected below has to come from create_data_directory itself.
  mode_t previous = ::umask(022);
  auto dir = tmp.path() / "a" / "b" / "org.drumel.nivar";
  auto made = desktop::create_data_directory(dir);
  ::umask(previous);
  // The umask belongs to the whole process and a failed ASSERT returns from the test, so it is
  // restored before this check.
  ASSERT_TRUE(made.has_value()) << made.error();
  for (const auto& d : {tmp.path() / "a", tmp.path() / "a" / "b", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // A second start finds it there.
  EXPECT_TRUE(desktop::create_data_directory(dir).has_value());
}

TEST(DataDirectory, AFileInItsPlaceStopsTheStartUpWithTheSystemsMessage) {
  TempDir tmp;
  std::ofstream(tmp.path() / "data") << "x";
  desktop::ScriptedPlatform platform(tmp.path() / "data");
  desktop::InlineExecutor executor;
  desktop::Shell shell(platform, executor);
  // These flags show how far setup() got: both must stay false, because the failed directory step
  // comes before either hook.
  bool quick_capture_ran = false, web_ran = false;
  shell.hooks.initialize_quick_capture = [&](desktop::Shell&) -> std::expected<void, std::string> {
    quick_capture_ran = true;
    return {};
  };
  shell.hooks.start_web_server = [&](desktop::SharedVault, std::string_view, std::string_view,
                                     std::string_view) -> std::expected<desktop::WebHandle, std::string> {
    web_ran = true;
    return std::unexpected(std::string("unused"));
  };
  auto started = desktop::setup(shell);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Not a directory");
  EXPECT_FALSE(quick_capture_ran);
  EXPECT_FALSE(web_ran);
  // The vault path is still empty, so the failure came before setup() pointed the vault anywhere.
  EXPECT_TRUE((*shell.state.vault->lock())->path().empty());

  // Below a file the system says the same.
  desktop::ScriptedPlatform below(tmp.path() / "data" / "sub");
  desktop::Shell other(below, executor);
  EXPECT_EQ(desktop::setup(other).error(), "Not a directory");
}

TEST(Setup, PointsTheVaultIntoTheDataDirectoryAndStartsTheWebServerWithAFreshToken) {
  TempDir tmp;
  desktop::ScriptedPlatform platform(tmp.path() / "data");
  desktop::InlineExecutor executor;
  desktop::Shell shell(platform, executor);
  std::string seen_token, seen_address, seen_origin;
  desktop::SharedVault seen_vault;
  shell.hooks.start_web_server = [&](desktop::SharedVault vault, std::string_view address, std::string_view token,
                                     std::string_view origin) -> std::expected<desktop::WebHandle, std::string> {
    // The views are copied into strings because they are compared after setup() has returned.
    seen_vault = vault;
    seen_address = address;
    seen_token = token;
    seen_origin = origin;
    return desktop::WebHandle{base::SecretString(token), 5011};
  };
  ASSERT_TRUE(desktop::setup(shell).has_value());
  EXPECT_EQ((*shell.state.vault->lock())->path(), tmp.path() / "data" / "nivar.sqlite");
  // The hook gets the same shared vault the commands use, not a second one over the same file.
  EXPECT_EQ(seen_vault, shell.state.vault);
  EXPECT_EQ(seen_address, "127.0.0.1:5011");
  EXPECT_EQ(seen_origin, "http://localhost:5011");
  EXPECT_EQ(seen_token.size(), 64u);
  auto web = shell.web.handle.lock();
  // Two layers are checked: the outer value says the lock was obtained, the inner one that a
  // server handle was stored.
  ASSERT_TRUE(web.has_value() && web->operator*().has_value());
  EXPECT_EQ((**web)->token.view(), seen_token);
  EXPECT_EQ((**web)->port, 5011);
}

TEST(Setup, AWebServerThatCannotStartLeavesTheProgramRunningWithoutIt) {
  TempDir tmp;
  desktop::ScriptedPlatform platform(tmp.path() / "data");
  desktop::InlineExecutor executor;
  desktop::Shell shell(platform, executor);
  shell.hooks.start_web_server = [](desktop::SharedVault, std::string_view, std::string_view,
                                    std::string_view) -> std::expected<desktop::WebHandle, std::string> {
    return std::unexpected(std::string("端口已占用"));
  };
  // The hook's error does not show in the result of setup(), so stderr is captured around the call
  // to see it reported.
  testing::internal::CaptureStderr();
  auto started = desktop::setup(shell);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(started.has_value());
  EXPECT_EQ(err, "Local web: 端口已占用\n");
  EXPECT_FALSE(shell.web.handle.lock()->operator*().has_value());
}

TEST(Setup, APoisonedVaultLockStopsTheStartUp) {
  TempDir tmp;
  desktop::ScriptedPlatform platform(tmp.path() / "data");
  desktop::InlineExecutor executor;
  desktop::Shell shell(platform, executor);
  // Poisoning makes later lock() calls fail, and setup() needs the lock to set the vault path.
  shell.state.vault->poison();
  EXPECT_EQ(desktop::setup(shell).error(), "Vault 状态不可用");
}

TEST(AccessToken, IsSixtyFourLowerCaseHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = desktop::hex_token();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  // A repeated token would leave the set smaller than the 50 draws.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace

// A start removes what a run killed while it replaced a file beside the
// vault or wrote a conflict copy left behind, and only that.
TEST(Setup, RemovesTheTemporaryFilesAKilledRunLeft) {
  TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data / "sync-conflicts");
  for (const auto& f : {data / ".tmp-vellamor-aB3dE9", data / "sync-conflicts" / ".tmp-vellamor-Zz0000"})
    std::ofstream(f) << "cut off";
  // Near misses of the removed pattern: a temporary name without the program's infix, an ordinary
  // file, and the full prefix in the middle of a name.
  const std::set<std::string> kept = {".tmpaB3dE9", "nivar.sync", "notes.tmp-vellamor-aB3dE9"};
  for (const auto& name : kept) std::ofstream(data / name) << "kept";
  desktop::ScriptedPlatform platform(data);
  desktop::InlineExecutor executor;
  desktop::Shell shell(platform, executor);
  ASSERT_TRUE(desktop::setup(shell).has_value());
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.insert(e.path().filename().string());
  std::set<std::string> expected = kept;
  // The conflict directory itself stays. Since the sets must be equal, this also shows that
  // setup() creates no vault file.
  expected.insert("sync-conflicts");
  EXPECT_EQ(names, expected);
  // The listing above does not descend into subdirectories, so this one is checked separately.
  EXPECT_TRUE(std::filesystem::is_empty(data / "sync-conflicts"));
}
