#include "desktop/gtk/recipe.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "base/secret.h"

namespace desktop::gtk {

namespace {

// The numbers of the header, each at most `limit`; none when it is not a
// list of decimal numbers separated by commas.
std::optional<std::vector<std::size_t>> header_numbers(std::string_view header, std::size_t limit) {
  std::vector<std::size_t> numbers;
  std::size_t at = 0;
  for (;;) {
    std::size_t value = 0;
    std::size_t digits = 0;
    while (at < header.size() && header[at] >= '0' && header[at] <= '9') {
      value = value * 10 + static_cast<std::size_t>(header[at] - '0');
      ++at;
      // No count or place of a text under `limit` needs more digits.
      if (++digits > 12 || value > limit) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    numbers.push_back(value);
    if (at == header.size()) return numbers;
    if (header[at] != ',') return std::nullopt;
    ++at;
  }
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length in bytes of the UTF-8 character at the start of `text` and its
// length in UTF-16 units; 0 bytes when it is no whole, valid character.
struct Character {
  std::size_t bytes;
  std::size_t units;
};
Character character(std::string_view text) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {1, 1};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // No overlong form, no surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (text.size() < length || b(1) < low || b(1) > high) return {0, 0};
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(b(i))) return {0, 0};
  }
  return {length, length == 4 ? 2u : 1u};
}

}  // namespace

std::optional<std::string> rebuild_from_held(std::string_view recipe, std::string_view held, std::size_t max_bytes) {
  const std::size_t line = recipe.find('\n');
  if (line == std::string_view::npos) return std::nullopt;
  const std::string_view text = recipe.substr(line + 1);
  const std::size_t limit = std::max(max_bytes, text.size());
  auto numbers = header_numbers(recipe.substr(0, line), limit);
  if (!numbers || numbers->size() % 3 != 1) return std::nullopt;

  // The runs first: each inside the held text and never cutting one of its
  // characters; together with the new text no longer than the limit.
  std::size_t total = text.size();
  for (std::size_t i = 1; i < numbers->size(); i += 3) {
    const std::size_t offset = (*numbers)[i];
    const std::size_t length = (*numbers)[i + 1];
    if (offset > held.size() || length > held.size() - offset) return std::nullopt;
    if (offset < held.size() && continuation(static_cast<unsigned char>(held[offset]))) return std::nullopt;
    if (offset + length < held.size() && continuation(static_cast<unsigned char>(held[offset + length]))) {
      return std::nullopt;
    }
    total += length;
    if (total > max_bytes) return std::nullopt;
  }
  if (total > max_bytes) return std::nullopt;

  std::string out;
  out.reserve(total);
  // A whole memory is tens of megabytes of fresh pages.
  base::huge_pages_for(out.data(), out.capacity());
  std::size_t at = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i < numbers->size(); ++i) {
    if (i % 3 == 1) {
      out.append(held.substr((*numbers)[i], (*numbers)[i + 1]));
      ++i;
      continue;
    }
    // The next so many units of the new text, whole characters only.
    const std::size_t from = at;
    for (std::size_t units = (*numbers)[i]; units > 0;) {
      if (at == text.size()) {
        ok = false;
        break;
      }
      // ASCII, the most of it, a byte at a time.
      if (static_cast<unsigned char>(text[at]) < 0x80) {
        ++at;
        --units;
        continue;
      }
      const Character c = character(text.substr(at));
      if (c.bytes == 0 || c.units > units) {
        ok = false;
        break;
      }
      at += c.bytes;
      units -= c.units;
    }
    out.append(text.substr(from, at - from));
  }
  if (!ok || at != text.size()) {
    base::wipe(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace desktop::gtk
