// Unicode text helpers shared by the areas (built on ICU).
//
// All texts are UTF-8. `lower` applies the full Unicode lower-case mapping
// (language-neutral, so "İ" becomes "i̇" and "ẞ" becomes "ß"); `trim` removes
// characters with the White_Space property from both ends; `fold_key` lower-
// cases and then keeps only Alphabetic characters and numbers (general
// categories Nd, Nl, No), which is how field keys are compared with the
// credential words. `utf8_lossy` decodes bytes as UTF-8 the way browsers do,
// each invalid sequence becoming U+FFFD, so that the other helpers and ICU
// only ever see valid text.
//
// Everything here is pure and may be called from several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: unchanged when already valid, else every maximal
// invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-case mapping of `text` (invalid UTF-8 is first repaired
// as by `utf8_lossy`). ICU counts in 32-bit lengths, so a text over 512 MiB
// comes back repaired but not lower-cased.
std::string lower(std::string_view text);

// `text` without White_Space characters at either end (a view into `text`;
// invalid UTF-8 bytes are never white space).
std::string_view trim(std::string_view text);

// True when `text` is empty or only White_Space.
inline bool blank(std::string_view text) { return trim(text).empty(); }

// `lower(text)` with every character dropped that is neither Alphabetic nor a
// number: "API-Key" and "api_key" both give "apikey", "Pass word" "password".
std::string fold_key(std::string_view text);

// The number of characters (Unicode scalar values) of `text`; each invalid
// UTF-8 subpart counts as the one U+FFFD it would become.
std::size_t length(std::string_view text);

// The first `max` characters of `text`, counted as `length` counts them, so
// a character is never split; the whole text when it is no longer.
std::string_view first_chars(std::string_view text, std::size_t max);

// `text` with every White_Space character removed, wherever it stands.
std::string without_white_space(std::string_view text);

// The pieces of `text` between characters that are neither Alphabetic nor a
// number (the classes `fold_key` keeps), in order, empty pieces left out:
// "alpha 工作账号" gives "alpha" and "工作账号", "srv-01.b" "srv", "01", "b".
// The views point into `text`.
std::vector<std::string_view> words(std::string_view text);

}  // namespace base::text
