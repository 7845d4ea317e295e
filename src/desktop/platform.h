// What the shell needs of the desktop, and where its slow work runs.
//
// The shell library holds no window code. It reaches the desktop only through
// a `Platform` (the window layer implements it over GTK; tests and the
// harness use fakes) and runs the slow part of background commands through an
// `Executor`. Both are owned by whoever builds the `Shell` (desktop/shell.h)
// and must outlive it.
//
// Threads. Synchronous commands call the platform on the GUI thread; the
// background commands call it from worker threads; the shortcut handler may
// be called on a thread of its own. Every member below may therefore be
// called from any thread: an implementation that needs the GUI thread hops
// there itself (and, for the blocking calls, waits for the answer). No member
// throws.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// A global keyboard shortcut: its exact modifier set and its physical key, as
// the W3C UI Events `code` names it ("Space", "KeyV", "KeyR").
struct Shortcut {
  bool control = false;
  bool shift = false;
  bool alt = false;
  std::string key;

  bool operator==(const Shortcut&) const = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The per-user application-data directory of the program (not created
  // here). The window layer answers `xdg_data_directory()` (desktop/startup.h);
  // the harness a directory of its own. A failure is the resolver's text.
  virtual std::expected<std::filesystem::path, std::string> data_directory() = 0;

  // Hands `url` to the desktop's default handler. With `wait`, returns once
  // the handler has reported, with its failure as the error; without, returns
  // at once (success meaning only that the hand-over was started). The error
  // text is the reason, which callers replace by their own message. The URL
  // reaches the handler as one argument, never through a command shell.
  virtual std::expected<void, std::string> open_url(std::string_view url, bool wait) = 0;

  // The clipboard's text. Fails (with a reason that callers replace) when it
  // holds no text or cannot be read.
  virtual std::expected<std::string, std::string> read_clipboard_text() = 0;

  // The one handler of every global shortcut, called on key press (not on
  // release) with the shortcut that fired. Installed once, before any
  // shortcut is registered.
  virtual void set_shortcut_handler(std::function<void(const Shortcut&)> on_press) = 0;
  // Grabs `shortcut` for the program; false when the desktop refuses (another
  // program holds it, or there is no way to grab keys).
  virtual bool register_shortcut(const Shortcut& shortcut) = 0;
  // Releases every shortcut the program holds; a failure's reason as error.
  virtual std::expected<void, std::string> unregister_all_shortcuts() = 0;

  // Brings the window "main" forward: leave the minimised state, show, take
  // the focus; each step best effort. Nothing when the window does not exist.
  virtual void show_main_window() = 0;

  // Sends the event `name` with `payload_json` (a complete JSON text) to every
  // window of the program. Best effort.
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;

  // The blocking file dialogs, both with one filter named "JSON" for the
  // extension "json": the chosen path, none when the user cancelled. The save
  // dialog pre-fills `suggested_name`. Called from worker threads only.
  virtual std::optional<std::filesystem::path> open_file_dialog() = 0;
  virtual std::optional<std::filesystem::path> save_file_dialog(std::string_view suggested_name) = 0;
};

// Runs background work away from the GUI thread.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `task` once, on a thread that may block for a long time (network,
  // dialogs, child processes); never waits for it. A test executor may run it
  // inline. `task` does not throw: the command frame catches what it must.
  virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace desktop
