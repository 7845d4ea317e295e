#include "base/secret.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace base {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void wipe(std::string& s) {
  // capacity() does not count the terminator's byte; it holds a zero anyway.
  wipe(s.data(), s.capacity());
  s.clear();
}

void SecretBytes::clear() {
  // Swapping with an empty vector hands the old block to the allocator,
  // which wipes it as it frees it.
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>().swap(bytes_);
}

SecretString::SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) {
  // A short string is copied out of the other's inline buffer, not stolen.
  wipe(other.s_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe(s_);
    s_ = std::move(other.s_);
    wipe(other.s_);
  }
  return *this;
}

void SecretString::reserve(std::size_t capacity) {
  if (capacity <= s_.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  grown.append(s_);
  wipe(s_);
  s_.swap(grown);
  // `grown` now holds the old block (or the old inline buffer), wiped above.
}

void SecretString::append(std::string_view text) {
  if (s_.size() + text.size() > s_.capacity()) reserve(std::max(s_.size() + text.size(), 2 * s_.capacity()));
  s_.append(text);
}

}  // namespace base
