/*
 * Splits UTF-8 text into characters and invalid pieces in one decoder, `decode`, on which the
 * helpers other than `lower` build by passing it a pair of callbacks. The callbacks get byte
 * offsets, so `trim`, `first_chars` and `words` can return views into the caller's text without
 * copying. `lower` repairs its input before ICU sees it, and `fold_key` filters what `lower`
 * returns. The one piece of shared state is ICU's case map, opened on first use and kept from then
 * on.
 */
#include "base/text.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

namespace base::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Walks `bytes` with the browsers' UTF-8 decoder: `valid(begin, end, code
// point)` is told each well-formed sequence, `invalid(begin, end)` each
// maximal invalid subpart. A byte that breaks a sequence is not consumed by it, so it may
// start the next one.
template <class Valid, class Invalid>
void decode(std::string_view bytes, Valid valid, Invalid invalid) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t cp = 0;
    if (b < 0x80) {
      valid(i, i + 1, char32_t{b});
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid
    // branch with the stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      cp = b & 0x0F;
      // A second byte below A0 would spell a character under U+0800, which two bytes already hold;
      // F0 gets the same guard for characters under U+10000.
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      cp = b & 0x07;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      invalid(i, i + 1);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t seen = 0;
    while (seen < needed && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      // The offending byte stays at j for the next round: in E2 82 41 the first two bytes are
      // reported as one invalid piece, then 41 as a valid "A".
      if (c < lower || c > upper) break;
      // The narrowed range holds for the second byte only; later ones may be any continuation
      // byte.
      lower = 0x80;
      upper = 0xBF;
      cp = (cp << 6) | (c & 0x3F);
      ++seen;
      ++j;
    }
    if (seen == needed) valid(i, j, cp);
    else invalid(i, j);
    i = j;
  }
}

bool alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER ||
         u_hasBinaryProperty(cp, UCHAR_ALPHABETIC);
}

// The static is initialised once even with several threads calling. A failed open is remembered as
// null, and `lower` then returns its text repaired but not lower-cased.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_SUCCESS(err) ? m : nullptr;
  }();
  return map;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  bool ok = true;
  decode(bytes, [](std::size_t, std::size_t, char32_t) {}, [&](std::size_t, std::size_t) { ok = false; });
  return ok;
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes, so an invalid piece of one byte adds two; the spare 8 cover
  // four of those before the string has to grow.
  out.reserve(bytes.size() + 8);
  decode(
      bytes, [&](std::size_t b, std::size_t e, char32_t) { out.append(bytes.substr(b, e - b)); },
      [&](std::size_t, std::size_t) { out.append(replacement); });
  return out;
}

std::string lower(std::string_view text) {
  std::string valid = utf8_lossy(text);
  const UCaseMap* map = root_case_map();
  if (map == nullptr || valid.size() > static_cast<std::size_t>(INT32_MAX / 4)) return valid;
  // Lower-casing can grow a text (U+0130 takes three bytes for two), so try
  // once with room to spare and retry with the size ICU asks for.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                       static_cast<int32_t>(valid.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still reports the full length needed, so the second attempt has room.
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(err)) return valid;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return valid;
}

std::string_view trim(std::string_view text) {
  // The first and the last character that is not white space; invalid bytes
  // count as such characters.
  std::size_t begin = text.size();
  std::size_t end = 0;
  auto keep = [&](std::size_t b, std::size_t e) {
    // No character starts at text.size(), so that value marks that none has been kept yet.
    if (begin == text.size()) begin = b;
    end = e;
  };
  decode(
      text,
      [&](std::size_t b, std::size_t e, char32_t c) {
        if (!u_isUWhiteSpace(static_cast<UChar32>(c))) keep(b, e);
      },
      keep);
  // A kept character ends at offset 1 or later, so 0 means that the text is blank.
  if (end == 0) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string fold_key(std::string_view text) {
  const std::string lowered = lower(text);
  std::string out;
  out.reserve(lowered.size());
  decode(
      lowered,
      [&](std::size_t b, std::size_t e, char32_t c) {
        if (alphanumeric(c)) out.append(lowered, b, e - b);
      },
      [](std::size_t, std::size_t) {});
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  decode(
      text, [&](std::size_t, std::size_t, char32_t) { ++count; }, [&](std::size_t, std::size_t) { ++count; });
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  std::size_t end = 0;
  auto take = [&](std::size_t, std::size_t e) {
    // The walk goes on to the end of the text after `max` is reached, but `end` no longer moves;
    // with `max` 0 it stays 0 and the result is empty.
    if (count < max) {
      ++count;
      end = e;
    }
  };
  decode(text, [&](std::size_t b, std::size_t e, char32_t) { take(b, e); }, take);
  return text.substr(0, end);
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decode(
      text,
      [&](std::size_t b, std::size_t e, char32_t c) {
        if (!u_isUWhiteSpace(static_cast<UChar32>(c))) out.append(text.substr(b, e - b));
      },
      [&](std::size_t b, std::size_t e) { out.append(text.substr(b, e - b)); });
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t end = 0;  // start == end: no word open
  auto close = [&] {
    if (end > start) out.push_back(text.substr(start, end - start));
  };
  auto separator = [&](std::size_t, std::size_t e) {
    close();
    // In "srv-01" the hyphen closes bytes 0 to 3 and sets both marks to 4, where the next word
    // starts.
    start = end = e;
  };
  decode(
      text,
      [&](std::size_t b, std::size_t e, char32_t c) {
        if (!alphanumeric(c)) return separator(b, e);
        if (end == start) start = b;
        end = e;
      },
      separator);
  // A word that runs to the end of the text has no separator after it to close it.
  close();
  return out;
}

}  // namespace base::text
