#include "desktop/gtk/pieces.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/allocator.h"
#include "base/parallel.h"

namespace desktop::gtk {

namespace {

constexpr char hex[] = "0123456789abcdef";

// Parts of this many bytes are taken up by threads of their own: large
// enough that a part costs far more than handing it to a kept thread.
constexpr std::size_t ascii_part = std::size_t{256} << 10;

char* escape(char* out, std::uint32_t unit) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = hex[(unit >> 12) & 0xF];
  out[3] = hex[(unit >> 8) & 0xF];
  out[4] = hex[(unit >> 4) & 0xF];
  out[5] = hex[unit & 0xF];
  return out + 6;
}

// The first byte at or after `at` that is not ASCII, or `size`.
std::size_t ascii_end(const char* data, std::size_t at, std::size_t size) {
#if defined(__SSE2__)
  while (size - at >= 16) {
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at))));
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
    at += 16;
  }
#else
  while (size - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    word &= 0x8080808080808080u;
    if (word != 0) {
      if constexpr (std::endian::native == std::endian::little) return at + static_cast<std::size_t>(std::countr_zero(word) / 8);
      break;
    }
    at += 8;
  }
#endif
  while (at < size && static_cast<std::uint8_t>(data[at]) < 0x80) ++at;
  return at;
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

// The bytes the ASCII form of `text` takes.
std::size_t measured(std::string_view text) {
  std::size_t size = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t run = ascii_end(text.data(), at, text.size());
    size += run - at;
    at = run;
    if (at == text.size()) return size;
    auto [point, length] = decode(text, at);
    size += point >= 0x10000 ? 12 : 6;
    at += std::max<std::size_t>(length, 1);
  }
}

// Writes the ASCII form of `text` at `out`, which holds `measured(text)`
// bytes.
void written(std::string_view text, char* out) {
  std::size_t at = 0;
  while (true) {
    // Runs of ASCII are copied whole.
    std::size_t run = ascii_end(text.data(), at, text.size());
    if (run > at) std::memcpy(out, text.data() + at, run - at);
    out += run - at;
    at = run;
    if (at == text.size()) return;
    auto [point, length] = decode(text, at);
    if (length == 0) {
      out = escape(out, 0xFFFD);
      ++at;
    } else if (point >= 0x10000) {
      point -= 0x10000;
      out = escape(out, 0xD800 + (point >> 10));
      out = escape(out, 0xDC00 + (point & 0x3FF));
      at += length;
    } else {
      out = escape(out, point);
      at += length;
    }
  }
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

std::string ascii_json(std::string_view json) { return ascii_json(json, ascii_part); }

std::string ascii_json(std::string_view json, std::size_t part) {
  part = std::max<std::size_t>(part, 1);
  // Parts begin at ASCII bytes: no UTF-8 sequence holds one, so every part
  // begins where the whole text's reading would begin a character, and a
  // sequence cut short by a part's end is cut short by that same ASCII byte
  // in the whole text. A run of non-ASCII longer than a part stays whole.
  std::vector<std::size_t> cuts{0};
  for (std::size_t nominal = part; nominal < json.size(); nominal += part) {
    if (nominal <= cuts.back()) continue;
    std::size_t cut = nominal;
    while (cut < json.size() && static_cast<std::uint8_t>(json[cut]) >= 0x80) ++cut;
    if (cut == json.size()) break;
    cuts.push_back(cut);
  }
  cuts.push_back(json.size());
  const std::size_t count = cuts.size() - 1;
  auto text_of = [&](std::size_t i) { return json.substr(cuts[i], cuts[i + 1] - cuts[i]); };

  // Sized once, so that a long answer is neither copied as it grows nor
  // written twice: each part is measured, then written at its own offset.
  std::vector<std::size_t> offsets(count + 1, 0);
  auto measure_parts = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) offsets[i + 1] = measured(text_of(i));
  };
  if (count == 1) {
    measure_parts(0, 1);
  } else {
    base::in_parts(count, 1, measure_parts);
  }
  for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];

  // Sized without filling first; every byte is written below. (The size the
  // call hands to its operation may be the room it made, larger.)
  std::string out;
  const std::size_t total = offsets[count];
  out.resize_and_overwrite(total, [total](char*, std::size_t) { return total; });
  // A whole memory's answer is tens of megabytes of fresh pages.
  base::huge_pages_for(out.data(), total);
  char* data = out.data();
  auto write_parts = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) written(text_of(i), data + offsets[i]);
  };
  if (count == 1) {
    write_parts(0, 1);
  } else {
    base::in_parts(count, 1, write_parts);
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
