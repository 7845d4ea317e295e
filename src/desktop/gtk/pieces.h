// How a long answer of a command is cut for the page: the window hands it
// over in pieces, one at a time, so that neither the window's main loop nor
// the page's script thread is held for the whole of a memory of 20 MB or a
// backup of 100 MB at once.
//
// Pure functions over text; no GTK or WebKit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::gtk {

// `json`, a JSON text, with every character outside ASCII written as a \u
// escape (a pair of them outside the Basic Multilingual Plane) and every byte
// that is not UTF-8 as \ufffd. Outside strings a JSON text is ASCII, so the
// answer parses to the same value; the engine takes an ASCII text over as
// one byte a character, half what it makes of other text.
std::string ascii_json(std::string_view json);

// `ascii_json` with a long text cut, at ASCII bytes, into parts of about
// `part` bytes taken up by several threads; the answer is the same for every
// `part` (at least 1).
std::string ascii_json(std::string_view json, std::size_t part);

// `text` cut into pieces of at most `piece` bytes (at least 16), in order:
// never inside a UTF-8 character, and never inside an escape sequence of a
// JSON string ("\n", "\"", "\u00e9"), so that each piece of the inside of a
// JSON string is read as a string of its own.
std::vector<std::string_view> split_pieces(std::string_view text, std::size_t piece);

}  // namespace desktop::gtk
