#include "base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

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
  std::string s(36, '-');
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    s[at++] = hex[b[i] >> 4];
    s[at++] = hex[b[i] & 15];
  }
  return s;
}

}  // namespace

std::vector<std::array<std::uint8_t, 16>> sorted_uuids(std::size_t count) {
  static_assert(sizeof(std::array<std::uint8_t, 16>) == 16);
  std::vector<std::array<std::uint8_t, 16>> out(count);
  fill_random_or_device(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), 16 * count));
  for (std::array<std::uint8_t, 16>& b : out) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  }
  // Lower-case hexadecimal digits sort as the values they stand for, and
  // the hyphens stand at the same places in every text: the texts sort as
  // the bytes read as two big-endian numbers.
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = {load(out[i].data()), load(out[i].data() + 8)};
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t hi = __builtin_bswap64(keys[i].first), lo = __builtin_bswap64(keys[i].second);
    std::memcpy(out[i].data(), &hi, 8);
    std::memcpy(out[i].data() + 8, &lo, 8);
  }
  return out;
}

std::string uuid_string(std::span<const std::uint8_t, 16> uuid) { return uuid_text(uuid); }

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
