/*
 * Looks up the key's name first and puts the modifiers before it in a fixed order, so an unknown
 * key gives none rather than bare modifiers.
 */
#include "desktop/gtk/accelerator.h"

#include <string_view>

namespace desktop::gtk {

namespace {

std::optional<std::string> key_name(std::string_view code) {
  if (code == "Space") return std::string("space");
  auto single = [&](std::string_view prefix, char low, char high) -> std::optional<std::string> {
    // Without the exact length, "KeyAB" would pass as "b"; it also keeps `back` off an empty text.
    if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
    char c = code.back();
    if (c < low || c > high) return std::nullopt;
    // X11 key names of letters are the lower-case letters.
    return std::string(1, c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  };
  if (auto letter = single("Key", 'A', 'Z')) return letter;
  // "Digit5" gives "5"; "Key5" fails both tries.
  return single("Digit", '0', '9');
}

}  // namespace

std::optional<std::string> accelerator(const Shortcut& shortcut) {
  auto key = key_name(shortcut.key);
  if (!key) return std::nullopt;
  std::string out;
  if (shortcut.control) out += "<Ctrl>";
  if (shortcut.shift) out += "<Shift>";
  if (shortcut.alt) out += "<Alt>";
  return out + *key;
}

}  // namespace desktop::gtk
