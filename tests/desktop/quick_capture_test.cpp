// Quick capture over a scripted desktop: the settings file, the three
// shortcuts, the two commands and the shortcut handler.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/commands.h"
#include "desktop/quick_capture.h"
#include "desktop/scripted.h"
#include "desktop/startup.h"
#include "support/temp_dir.h"

namespace {

namespace qc = desktop::quick_capture;
using desktop::Shortcut;

// Runs quick capture against a scripted desktop that records each effect as text, so tests can
// compare what was done and in what order. Start-up reads the settings file, releases old
// shortcuts, registers the three and keeps a status; the commands read that status or change it
// together with the file. A press takes the other road, from the platform's handler to the window
// and the page. Tests that need a settings file or a failure at start-up arrange it before
// start().
const Shortcut text_keys{true, true, false, "Space"};
const Shortcut clipboard_keys{true, false, true, "KeyV"};
const Shortcut voice_keys{true, false, true, "KeyR"};

// Compared byte for byte, so the order of rows and fields matters. The key here is the label for
// people; the recorded effects use the other spelling, such as Ctrl+Alt+KeyV.
constexpr std::string_view all_on =
    R"({"enabled":true,"shortcuts":[{"action":"text","key":"Ctrl/⌘ Shift Space","registered":true},)"
    R"({"action":"clipboard","key":"Ctrl/⌘ Alt V","registered":true},)"
    R"({"action":"voice","key":"Ctrl/⌘ Alt R","registered":true}]})";
constexpr std::string_view all_off =
    R"({"enabled":false,"shortcuts":[{"action":"text","key":"Ctrl/⌘ Shift Space","registered":false},)"
    R"({"action":"clipboard","key":"Ctrl/⌘ Alt V","registered":false},)"
    R"({"action":"voice","key":"Ctrl/⌘ Alt R","registered":false}]})";

// A shell wired as the window wires it, not yet started, so a test can lay
// the settings file or script the desktop first.
struct QuickCapture {
  // Comes first because the platform's data directory lies inside it; members are destroyed in
  // reverse, so the directory outlasts the shell and platform.
  test_support::TempDir dir;
  desktop::ScriptedPlatform platform{dir.path() / "data"};
  desktop::InlineExecutor executor;
  desktop::Shell shell{platform, executor};

  // The hook has to be in place before start(), which runs set-up. The handler keeps a pointer to
  // this object, so the fixture must not be copied or moved.
  QuickCapture() {
    shell.hooks.initialize_quick_capture = qc::initialize;
    platform.set_shortcut_handler([this](const Shortcut& s) { qc::handle(shell, s); });
  }

  std::filesystem::path settings() const { return dir.path() / "data" / qc::settings_file; }
  // Creates the data directory itself, since it is called before start-up.
  void lay_settings(std::string_view text) {
    std::filesystem::create_directories(dir.path() / "data");
    std::ofstream(settings(), std::ios::binary) << text;
  }
  // A missing file gives nullopt and an empty one an empty string, so a test can tell "never
  // written" from "written empty".
  std::optional<std::string> settings_text() const {
    std::ifstream in(settings(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void start() {
    auto started = desktop::setup(shell);
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  std::string ok(std::string_view name, std::string_view args = "{}") {
    auto reply = desktop::invoke(shell, name, args);
    EXPECT_TRUE(reply.has_value()) << name << ": " << reply.error();
    return reply.value_or("");
  }
};

// Off needs the word false with nothing around it but JSON whitespace: space, tab, CR or LF. A
// vertical tab is not among these, so "\v false" stays on, as do an empty file, a quoted "false"
// and trailing text.
TEST(QuickCaptureSetting, OnlyOneJsonBooleanSwitchesIt) {
  struct Case {
    std::optional<std::string> file;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"true", true},     {"false", false},   {" true\n", true},   {"\t\r\n false \n", false},
      {"", true},           {"0", true},        {"no", true},       {"\"false\"", true}, {"false x", true},
      {"falsefalse", true}, {"False", true},    {"[false]", true},  {"\v false", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qc::setting_from(c.file), c.on) << (c.file ? "\"" + *c.file + "\"" : "no file");
  }
}

TEST(QuickCapture, WithNoSettingsFileAllThreeShortcutsAreRegistered) {
  QuickCapture q;
  q.start();
  EXPECT_EQ(q.ok("quick_capture_status"), all_on);
  // The release comes before the first registration, so start-up does not build on shortcuts left
  // from before.
  EXPECT_EQ(q.platform.take_effects(),
            (std::vector<std::string>{"unregister all", "register Ctrl+Shift+Space", "register Ctrl+Alt+KeyV",
                                      "register Ctrl+Alt+KeyR"}));
  EXPECT_FALSE(q.settings_text().has_value()) << "reading the setting writes nothing";
}

TEST(QuickCapture, BeforeTheStartUpTheStatusHasNoRows) {
  QuickCapture q;
  // An empty list means not started; switched off after a start still lists all three rows, each
  // unregistered.
  EXPECT_EQ(q.ok("quick_capture_status"), R"({"enabled":false,"shortcuts":[]})");
}

TEST(QuickCapture, ASettingsFileSayingFalseRegistersNothing) {
  QuickCapture q;
  q.lay_settings("false\n");
  q.start();
  EXPECT_EQ(q.ok("quick_capture_status"), all_off);
  EXPECT_EQ(q.platform.take_effects(), std::vector<std::string>{"unregister all"});
}

TEST(QuickCapture, AnUnreadableSettingsFileCountsAsOn) {
  QuickCapture q;
  std::filesystem::create_directories(q.settings());  // a directory where the file should be
  q.start();
  EXPECT_EQ(q.ok("quick_capture_status"), all_on);
}

TEST(QuickCapture, SwitchingOffWritesExactlyFalseAndReleasesEveryShortcut) {
  QuickCapture q;
  q.start();
  // Throws away the effects recorded by start-up.
  q.platform.take_effects();
  EXPECT_EQ(q.ok("set_quick_capture_enabled", R"({"enabled":false})"), all_off);
  EXPECT_EQ(q.settings_text(), "false");
  EXPECT_TRUE(q.platform.registered().empty());
  EXPECT_EQ(q.ok("quick_capture_status"), all_off);

  EXPECT_EQ(q.ok("set_quick_capture_enabled", R"({"enabled":true})"), all_on);
  EXPECT_EQ(q.settings_text(), "true");
  EXPECT_EQ(q.platform.registered().size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(q.settings().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QuickCapture, AShortcutHeldElsewhereIsOnlyMarkedUnregistered) {
  QuickCapture q;
  // Takes the middle one of the three, so the voice row also shows that a refusal does not stop
  // the registrations after it.
  q.platform.script().taken_shortcuts = {clipboard_keys};
  q.start();
  EXPECT_EQ(q.ok("quick_capture_status"),
            R"({"enabled":true,"shortcuts":[{"action":"text","key":"Ctrl/⌘ Shift Space","registered":true},)"
            R"({"action":"clipboard","key":"Ctrl/⌘ Alt V","registered":false},)"
            R"({"action":"voice","key":"Ctrl/⌘ Alt R","registered":true}]})");
  // Switching on again tries the held shortcut once more.
  q.platform.script().taken_shortcuts.clear();
  // The setting was already on, so this also shows that an unchanged value is not skipped.
  EXPECT_EQ(q.ok("set_quick_capture_enabled", R"({"enabled":true})"), all_on);
}

TEST(QuickCapture, ReleaseFailureKeepsTheStatusButNotTheNewSetting) {
  QuickCapture q;
  q.start();
  // Makes the step between the file and the status fail: the file already holds the new value,
  // while the status still describes the shortcuts that remain registered.
  q.platform.script().unregister_fails = true;
  auto reply = desktop::invoke(q.shell, "set_quick_capture_enabled", R"({"enabled":false})");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "无法更新全局快捷键，请重启 Nivar 后重试");
  // The file was written first: the next start reads the new setting.
  EXPECT_EQ(q.settings_text(), "false");
  EXPECT_EQ(q.ok("quick_capture_status"), all_on);
}

TEST(QuickCapture, AFailedSaveChangesNothing) {
  QuickCapture q;
  q.start();
  q.platform.take_effects();
  std::filesystem::create_directories(q.settings() / "blocked");  // cannot be replaced by a file
  auto reply = desktop::invoke(q.shell, "set_quick_capture_enabled", R"({"enabled":false})");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "快捷键设置保存失败");
  // No effects at all: the save comes before any shortcut is touched, so its failure leaves the
  // registrations as they were.
  EXPECT_TRUE(q.platform.take_effects().empty());
  EXPECT_EQ(q.ok("quick_capture_status"), all_on);
}

TEST(QuickCapture, WithoutADataDirectoryNothingIsReadOrWritten) {
  QuickCapture q;
  q.platform.script().data_directory.reset();
  // Called directly, without set-up, to see its own error. The empty effects below show that it
  // gives up before releasing anything.
  EXPECT_EQ(qc::initialize(q.shell).error(), "应用目录不可用");
  EXPECT_EQ(qc::save(q.shell, true).error(), "应用目录不可用");
  EXPECT_TRUE(q.platform.take_effects().empty());
}

TEST(QuickCapture, APoisonedStatusAnswersItsMessage) {
  QuickCapture q;
  q.start();
  q.shell.state.shortcut_status->poison();
  auto status = desktop::invoke(q.shell, "quick_capture_status", "{}");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "快捷键状态不可用");
  auto saved = desktop::invoke(q.shell, "set_quick_capture_enabled", R"({"enabled":true})");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "快捷键状态不可用");
}

TEST(QuickCapture, APressShowsTheWindowAndTellsThePageWhichCapture) {
  struct Case {
    Shortcut keys;
    std::vector<std::string> effects;
  };
  // The last three differ from a real shortcut by one detail each: Alt added to the text keys,
  // another letter, and Ctrl missing from the clipboard keys. Matching must be exact, and a
  // stranger must not even show the window.
  const std::vector<Case> cases = {
      {text_keys, {"show main", R"(emit nivar-quick-capture "text")"}},
      {clipboard_keys, {"show main", R"(emit nivar-quick-capture "clipboard")"}},
      {voice_keys, {"show main", R"(emit nivar-quick-capture "voice")"}},
      {{true, true, true, "Space"}, {}},
      {{true, false, true, "KeyX"}, {}},
      {{false, false, true, "KeyV"}, {}},
  };
  QuickCapture q;
  q.start();
  q.platform.take_effects();
  for (const Case& c : cases) {
    q.platform.press(c.keys);
    EXPECT_EQ(q.platform.take_effects(), c.effects) << desktop::shortcut_text(c.keys);
  }
}

}  // namespace
