// Long arguments written from the answer both sides hold.
//
// A save sends back the whole memory the page received a moment before,
// most of it unchanged. The page and the view both keep the last long
// answer, the same ASCII JSON text, so the page may send such an argument as
// a recipe instead: runs of that text, named by their place, and the new
// text between them. The view rebuilds the argument's text from its own
// copy.
//
// A recipe's text is a header line and the new text:
//
//   <t0>,<o0>,<l0>,<t1>,<o1>,<l1>,...,<tk> "\n" <new text>
//
// The argument is the first t0 characters of the new text, the run of l0
// bytes of the held answer from byte o0, the next t1 characters of the new
// text, and so on, ending with the last tk characters. Character counts are
// in UTF-16 units, as the page's strings count them (a character outside the
// Basic Multilingual Plane counts two); the held answer is ASCII, so its
// offsets are the same in bytes and in the page's units.
//
// Pure functions over text; no GTK or WebKit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::gtk {

// The text `recipe` describes over `held`; none when the recipe is not
// well formed: a header that is not 3k+1 decimal numbers, a run outside
// `held` or cutting a character of it, counts that cut a character of the
// new text in two or do not use it up exactly, new text that is not UTF-8,
// or a result longer than `max_bytes`.
std::optional<std::string> rebuild_from_held(std::string_view recipe, std::string_view held, std::size_t max_bytes);

}  // namespace desktop::gtk
