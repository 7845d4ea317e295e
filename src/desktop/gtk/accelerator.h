// Global shortcuts in the form the X11 key grabber takes.
#pragma once

#include <optional>
#include <string>

#include "desktop/platform.h"

namespace desktop::gtk {

// The accelerator text of `shortcut` ("<Ctrl><Shift>space", "<Ctrl><Alt>v"):
// the modifiers, then the key's name for the physical keys the program binds
// ("Space", "KeyA" to "KeyZ", "Digit0" to "Digit9"). None for any other key.
std::optional<std::string> accelerator(const Shortcut& shortcut);

}  // namespace desktop::gtk
