/*
 * Keeps a fixed table of shortcuts, the setting file, the desktop's grabs and the shared status in
 * step. Start-up reads the setting and a change writes it; both then go through `configure`, which
 * alone replaces the status. A key press takes a separate path: `handle` looks the shortcut up in
 * the same table and never touches the setting or the status lock.
 */
#include "desktop/quick_capture.h"

#include <array>
#include <cstdint>

#include "base/files.h"
#include "base/json_writer.h"

namespace desktop::quick_capture {

namespace {

// The Control key is bound on this platform although the labels name ⌘ too.
constexpr std::array<Row, 3> rows{{
    {"text", "Ctrl/⌘ Shift Space", true, true, false, "Space"},
    {"clipboard", "Ctrl/⌘ Alt V", true, false, true, "KeyV"},
    {"voice", "Ctrl/⌘ Alt R", true, false, true, "KeyR"},
}};

// Larger than any boolean with reasonable white space; a longer file is
// malformed and counts as on without being read whole.
constexpr std::size_t settings_limit = 4096;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::span<const Row> table() { return rows; }

// The pointer refers into the constant table, so it stays valid for the whole run and the caller
// owns nothing.
const Row* find_row(const Shortcut& shortcut) {
  for (const Row& row : rows) {
    if (row.shortcut() == shortcut) return &row;
  }
  return nullptr;
}

// Only the exact lower-case word turns the setting off: " false\n" is trimmed to "false" and gives
// false, while "False", "0" or an empty text gives true.
bool setting_from(const std::optional<std::string>& file_text) {
  if (!file_text) return true;
  std::string_view text = *file_text;
  while (!text.empty() && json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && json_space(text.back())) text.remove_suffix(1);
  return text != "false";
}

std::expected<void, std::string> initialize(Shell& shell) {
  auto dir = shell.platform.data_directory();
  if (!dir) return fail(msg::no_app_directory);
  // Any failure to read counts as no file: the setting is on.
  auto text = base::read_limited(*dir / settings_file, settings_limit, {"", ""});
  bool enabled = setting_from(text ? *text : std::nullopt);
  auto configured = configure(shell, enabled);
  if (!configured) return fail(configured.error());
  return {};
}

std::expected<QuickCaptureStatus, std::string> save(Shell& shell, bool enabled) {
  auto dir = shell.platform.data_directory();
  if (!dir) return fail(msg::no_app_directory);
  std::string_view text = enabled ? "true" : "false";
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Written before any shortcut is touched, so a failed write leaves both the grabs and the status
  // as they were.
  if (!base::replace_file(*dir / settings_file, bytes, {msg::save_failed, msg::save_failed, msg::save_failed})) {
    return fail(msg::save_failed);
  }
  return configure(shell, enabled);
}

std::expected<QuickCaptureStatus, std::string> configure(Shell& shell, bool enabled) {
  if (!shell.platform.unregister_all_shortcuts()) return fail(msg::unregister_failed);
  QuickCaptureStatus fresh;
  fresh.enabled = enabled;
  // When off, the `&&` below skips the grab, yet each row is still listed with `registered` false.
  for (const Row& row : rows) {
    // The desktop's reason for a refusal is dropped: the row says it all.
    bool registered = enabled && shell.platform.register_shortcut(row.shortcut());
    fresh.shortcuts.push_back({std::string(row.action), std::string(row.label), registered});
  }
  // Locked only after the desktop calls, so a reader of the status never waits for them.
  auto stored = shell.state.shortcut_status->lock();
  if (!stored) return fail(stored.error());
  **stored = fresh;
  return fresh;
}

void handle(Shell& shell, const Shortcut& shortcut) {
  const Row* row = find_row(shortcut);
  if (row == nullptr) return;
  shell.platform.show_main_window();
  std::string payload;
  // The writer adds the JSON quotes, since `emit` takes a complete JSON text: the payload for text
  // is "text" with its quotes.
  base::json::Writer::compact(payload).string(row->action);
  shell.platform.emit(event_name, payload);
}

std::expected<QuickCaptureStatus, std::string> status(Shell& shell) {
  auto stored = shell.state.shortcut_status->lock();
  if (!stored) return fail(stored.error());
  // The copy is made before `stored` releases the lock.
  return **stored;
}

}  // namespace desktop::quick_capture
