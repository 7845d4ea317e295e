// Shortcuts as the X11 key grabber names them.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/gtk/accelerator.h"

namespace {

// Passes modifier flags and a key code to the accelerator function and compares the text:
// modifiers come out in the order Ctrl, Shift, Alt, and the key loses its prefix, so KeyV ends as
// v and Digit7 as 7.
TEST(Accelerator, NamesTheModifiersAndTheKeysThePhysicalCodesName) {
  struct Case {
    bool control, shift, alt;
    std::string_view key;
    std::string_view text;  // empty: refused
  };
  constexpr Case cases[] = {
      {true, true, false, "Space", "<Ctrl><Shift>space"},
      {true, false, true, "KeyV", "<Ctrl><Alt>v"},
      {true, false, true, "KeyR", "<Ctrl><Alt>r"},
      {false, false, false, "KeyA", "a"},
      {true, true, true, "Digit7", "<Ctrl><Shift><Alt>7"},
      {true, false, false, "Keyv", ""},
      {true, false, false, "KeyVV", ""},
      {true, false, false, "Key", ""},
      {true, false, false, "Enter", ""},
      {true, false, false, "Digit10", ""},
      {true, false, false, "", ""},
  };
  for (const Case& c : cases) {
    auto text = desktop::gtk::accelerator({c.control, c.shift, c.alt, std::string(c.key)});
    // A refusal holds no value and is read here as empty text, matching rows such as Digit10.
    EXPECT_EQ(text.value_or(""), c.text) << c.key;
  }
}

}  // namespace
