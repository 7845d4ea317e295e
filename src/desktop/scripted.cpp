/*
 * Plays the desktop's part from a script. The platform calls take the mutex, and those that act on
 * the desktop add an effect line before the scripted answer is chosen, so a refused or failed call
 * leaves its line too. Shortcut calls also change the registered list, which tests read back with
 * `registered`, while `press` drives the installed handler.
 */
#include "desktop/scripted.h"

#include <algorithm>

#include "desktop/startup.h"

namespace desktop {

// Modifiers come out in a fixed order, so equal shortcuts give equal lines: control and alt with
// the key "K" give "Ctrl+Alt+K".
std::string shortcut_text(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.control) out += "Ctrl+";
  if (shortcut.shift) out += "Shift+";
  if (shortcut.alt) out += "Alt+";
  return out + shortcut.key;
}

// The caller must already hold `mutex_`; it is not recursive, so locking it again here would
// deadlock.
void ScriptedPlatform::record(Effect effect) { effects_.push_back(std::move(effect)); }

std::vector<ScriptedPlatform::Effect> ScriptedPlatform::take_effects() {
  std::lock_guard<std::mutex> held(mutex_);
  // Reading and emptying happen under one lock, so an effect recorded by another thread lands
  // either in this batch or in the next.
  return std::exchange(effects_, {});
}

std::vector<Shortcut> ScriptedPlatform::registered() const {
  std::lock_guard<std::mutex> held(mutex_);
  return registered_;
}

void ScriptedPlatform::press(const Shortcut& shortcut) {
  std::function<void(const Shortcut&)> handler;
  {
    // The handler is copied under the lock and called after its release, because it may call back
    // into the platform, whose methods take the same mutex.
    std::lock_guard<std::mutex> held(mutex_);
    handler = handler_;
  }
  if (handler) handler(shortcut);
}

std::expected<std::filesystem::path, std::string> ScriptedPlatform::data_directory() {
  std::lock_guard<std::mutex> held(mutex_);
  if (!script_.data_directory) return std::unexpected(std::string(msg_unknown_path));
  return *script_.data_directory;
}

std::expected<void, std::string> ScriptedPlatform::open_url(std::string_view url, bool wait) {
  std::lock_guard<std::mutex> held(mutex_);
  record("open " + std::string(url) + (wait ? " wait" : " nowait"));
  if (script_.opener_fails) return std::unexpected(std::string("no handler"));
  return {};
}

std::expected<std::string, std::string> ScriptedPlatform::read_clipboard_text() {
  std::lock_guard<std::mutex> held(mutex_);
  record("clipboard read");
  if (!script_.clipboard) return std::unexpected(std::string("no text"));
  return *script_.clipboard;
}

void ScriptedPlatform::set_shortcut_handler(std::function<void(const Shortcut&)> on_press) {
  std::lock_guard<std::mutex> held(mutex_);
  handler_ = std::move(on_press);
}

bool ScriptedPlatform::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard<std::mutex> held(mutex_);
  record("register " + shortcut_text(shortcut));
  // A refused shortcut has its effect line but never enters `registered_`.
  if (std::ranges::find(script_.taken_shortcuts, shortcut) != script_.taken_shortcuts.end()) return false;
  registered_.push_back(shortcut);
  return true;
}

std::expected<void, std::string> ScriptedPlatform::unregister_all_shortcuts() {
  std::lock_guard<std::mutex> held(mutex_);
  record("unregister all");
  // Returning before the clear keeps the list as it was, as if the grabs were still in place.
  if (script_.unregister_fails) return std::unexpected(std::string("cannot ungrab"));
  registered_.clear();
  return {};
}

void ScriptedPlatform::show_main_window() {
  std::lock_guard<std::mutex> held(mutex_);
  record("show main");
}

void ScriptedPlatform::emit(std::string_view name, std::string_view payload_json) {
  std::lock_guard<std::mutex> held(mutex_);
  record("emit " + std::string(name) + " " + std::string(payload_json));
}

std::optional<std::filesystem::path> ScriptedPlatform::open_file_dialog() {
  std::lock_guard<std::mutex> held(mutex_);
  record("open dialog");
  return script_.dialog_path;
}

std::optional<std::filesystem::path> ScriptedPlatform::save_file_dialog(std::string_view suggested_name) {
  std::lock_guard<std::mutex> held(mutex_);
  record("save dialog " + std::string(suggested_name));
  return script_.dialog_path;
}

}  // namespace desktop
