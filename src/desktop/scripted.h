// A desktop without a window, for the harness and the tests: a `Platform`
// whose answers are set in advance and which records every side effect it is
// asked for, and an `Executor` that runs each task at once on the calling
// thread.
//
// Thread-safe: the record is kept under a mutex, so background commands may
// use the platform while a test reads what happened.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform.h"

namespace desktop {

class ScriptedPlatform : public Platform {
 public:
  // The answers, set before the calls.
  struct Script {
    // The data directory; none answers `msg_unknown_path` (desktop/startup.h).
    std::optional<std::filesystem::path> data_directory;
    // The clipboard's text; none: the clipboard holds no text.
    std::optional<std::string> clipboard;
    bool opener_fails = false;
    // The path either dialog answers; none: the user cancels.
    std::optional<std::filesystem::path> dialog_path;
    // Shortcuts the desktop refuses to grab.
    std::vector<Shortcut> taken_shortcuts;
    bool unregister_fails = false;
  };

  // One side effect, as a line: "open <url> (wait|nowait)", "clipboard read",
  // "emit <name> <payload>", "show main", "register <shortcut>",
  // "unregister all", "open dialog", "save dialog <name>".
  using Effect = std::string;

  ScriptedPlatform() = default;
  explicit ScriptedPlatform(std::filesystem::path data_directory) { script_.data_directory = std::move(data_directory); }

  Script& script() { return script_; }
  // The effects since the last call, oldest first; the record is emptied.
  std::vector<Effect> take_effects();
  // The registered shortcuts.
  std::vector<Shortcut> registered() const;
  // Calls the installed handler as a key press of `shortcut` would.
  void press(const Shortcut& shortcut);

  std::expected<std::filesystem::path, std::string> data_directory() override;
  std::expected<void, std::string> open_url(std::string_view url, bool wait) override;
  std::expected<std::string, std::string> read_clipboard_text() override;
  void set_shortcut_handler(std::function<void(const Shortcut&)> on_press) override;
  bool register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_all_shortcuts() override;
  void show_main_window() override;
  void emit(std::string_view name, std::string_view payload_json) override;
  std::optional<std::filesystem::path> open_file_dialog() override;
  std::optional<std::filesystem::path> save_file_dialog(std::string_view suggested_name) override;

 private:
  void record(Effect effect);

  mutable std::mutex mutex_;
  Script script_;
  std::vector<Effect> effects_;
  std::vector<Shortcut> registered_;
  std::function<void(const Shortcut&)> handler_;
};

// The text of a shortcut in effect lines: "Ctrl+Shift+Space".
std::string shortcut_text(const Shortcut& shortcut);

class InlineExecutor : public Executor {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

}  // namespace desktop
