#include "desktop/gtk/pieces.h"

#include <algorithm>
#include <cstdint>

namespace desktop::gtk {

namespace {

constexpr char hex[] = "0123456789abcdef";

void escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at `at` and its length, or none (0)
// when the bytes there are not UTF-8 (overlong forms and surrogates
// included).
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  // Bytes from 0xF5 up lead no sequence.
  std::size_t length = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  std::uint32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
      (length == 4 && (point < 0x10000 || point > 0x10FFFF))) {
    return {0, 0};
  }
  return {point, length};
}

// Whether the backslash at `at` begins an escape: an even number of
// backslashes stands before it.
bool escape_starts(std::string_view text, std::size_t at) {
  std::size_t before = 0;
  while (before < at && text[at - 1 - before] == '\\') ++before;
  return before % 2 == 0;
}

// The cut at or before `at` that splits neither a character nor an escape.
std::size_t safe_cut(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) --at;
  // "\uXXXX" takes six bytes, every other escape two: a cut less than six
  // bytes after an escape's backslash may fall inside it.
  for (std::size_t back = 1; back <= 5 && back <= at; ++back) {
    std::size_t slash = at - back;
    if (text[slash] != '\\' || !escape_starts(text, slash)) continue;
    bool unicode = slash + 1 < text.size() && text[slash + 1] == 'u';
    if (back < (unicode ? 6u : 2u)) {
      at = slash;
      break;
    }
  }
  // Nor between the two escapes of a surrogate pair: each piece is read on
  // its own, and half a pair reads as no character.
  if (at >= 6 && text[at - 6] == '\\' && text[at - 5] == 'u' && escape_starts(text, at - 6) &&
      (text[at - 4] == 'd' || text[at - 4] == 'D') && std::string_view("89abAB").find(text[at - 3]) != std::string_view::npos) {
    return at - 6;
  }
  return at;
}

}  // namespace

std::string ascii_json(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  std::size_t at = 0;
  while (at < json.size()) {
    // Runs of ASCII are copied whole.
    std::size_t run = at;
    while (run < json.size() && static_cast<std::uint8_t>(json[run]) < 0x80) ++run;
    out.append(json, at, run - at);
    at = run;
    if (at == json.size()) break;
    auto [point, length] = decode(json, at);
    if (length == 0) {
      escape(out, 0xFFFD);
      ++at;
      continue;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      escape(out, 0xD800 + (point >> 10));
      escape(out, 0xDC00 + (point & 0x3FF));
    } else {
      escape(out, point);
    }
    at += length;
  }
  return out;
}

std::vector<std::string_view> split_pieces(std::string_view text, std::size_t piece) {
  piece = std::max<std::size_t>(piece, 16);
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (text.size() - at > piece) {
    std::size_t cut = safe_cut(text, at + piece);
    // A piece of at least 16 bytes always holds a safe cut past its start.
    if (cut <= at) cut = at + piece;
    pieces.push_back(text.substr(at, cut - at));
    at = cut;
  }
  pieces.push_back(text.substr(at));
  return pieces;
}

}  // namespace desktop::gtk
