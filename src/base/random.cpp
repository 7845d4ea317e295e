#include "base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace base {

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Random bytes that never fail to come: the C++ library's random device
// stands in should getrandom fail.
void fill_random_or_device(std::span<std::uint8_t> out) {
  if (fill_random(out)) return;
  std::random_device device;
  for (auto& x : out) x = static_cast<std::uint8_t>(device());
}

// 16 random bytes as a version-4 UUID.
std::string uuid_text(std::span<const std::uint8_t, 16> random) {
  std::array<std::uint8_t, 16> b;
  std::copy(random.begin(), random.end(), b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

}  // namespace

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  fill_random_or_device(b);
  return uuid_text(b);
}

std::string UuidBatch::next() {
  if (used_ + 16 > pool_.size()) {
    fill_random_or_device(pool_);
    used_ = 0;
  }
  std::span<const std::uint8_t, 16> random(pool_.data() + used_, 16);
  used_ += 16;
  return uuid_text(random);
}

}  // namespace base
