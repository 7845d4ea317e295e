// Quick capture: three system-wide shortcuts that bring the window forward
// and tell the page which kind of capture to open.
//
// The table is fixed: Ctrl+Shift+Space opens a typed capture ("text"),
// Ctrl+Alt+V one from the clipboard ("clipboard"), Ctrl+Alt+R one by speech
// ("voice"). The user's switch lives in "quick-capture-settings.json" in the
// application-data directory, a bare JSON boolean; a missing, unreadable or
// malformed file counts as on. `AppState::shortcut_status` mirrors the last
// configuration: no rows before the start-up configured the shortcuts, the
// three rows in table order after.
//
// Every configuration starts from nothing (release every shortcut, then grab
// the table's when on), so a shortcut that another program held at start-up
// is tried again the next time. A shortcut the desktop refuses is no failure:
// its row says `registered` false.
//
// `initialize`, `save` and `configure` run on the GUI thread (start-up and
// synchronous commands); `handle` may run on any thread and only reaches the
// window through the platform. The status lock is held only to copy or
// replace the status.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/platform.h"
#include "desktop/shell.h"
#include "desktop/state.h"

namespace desktop::quick_capture {

inline constexpr std::string_view settings_file = "quick-capture-settings.json";
inline constexpr std::string_view event_name = "nivar-quick-capture";

namespace msg {
inline constexpr std::string_view no_app_directory = "应用目录不可用";
inline constexpr std::string_view save_failed = "快捷键设置保存失败";
inline constexpr std::string_view unregister_failed = "无法更新全局快捷键，请重启 Nivar 后重试";
}  // namespace msg

// One row of the fixed table.
struct Row {
  std::string_view action;  // "text", "clipboard", "voice"
  std::string_view label;   // what the settings page shows
  bool control, shift, alt;
  std::string_view key;     // the physical key, as UI Events `code` names it

  Shortcut shortcut() const { return Shortcut{control, shift, alt, std::string(key)}; }
};

// The three rows, in table order.
std::span<const Row> table();

// The table row whose modifier set and key equal `shortcut`'s, or null.
const Row* find_row(const Shortcut& shortcut);

// The setting that the settings file's content gives: true or false when the
// text is one JSON boolean (white space around it allowed), on for anything
// else and for no file at all.
bool setting_from(const std::optional<std::string>& file_text);

// Reads the setting and configures the shortcuts. Fails with
// "应用目录不可用" or `configure`'s message.
std::expected<void, std::string> initialize(Shell& shell);

// Writes the setting ("true" or "false", nothing else) and configures the
// shortcuts; the new status. Fails with "应用目录不可用", with
// "快捷键设置保存失败" (nothing else changes then) or with `configure`'s
// message (the new setting stays on disk for the next start).
std::expected<QuickCaptureStatus, std::string> save(Shell& shell, bool enabled);

// Releases every shortcut, grabs the table's when `enabled`, stores and
// answers the new status. Fails with "无法更新全局快捷键，请重启 Nivar 后重试"
// when the shortcuts cannot be released (nothing is grabbed anew and the
// status stays), or "快捷键状态不可用" when the status lock is poisoned.
std::expected<QuickCaptureStatus, std::string> configure(Shell& shell, bool enabled);

// The shortcut handler: for a table shortcut, brings the window "main"
// forward and sends "nivar-quick-capture" with the row's action as a JSON
// string; any other shortcut does nothing. Called on key press only.
void handle(Shell& shell, const Shortcut& shortcut);

// The stored status, or "快捷键状态不可用".
std::expected<QuickCaptureStatus, std::string> status(Shell& shell);

}  // namespace desktop::quick_capture
