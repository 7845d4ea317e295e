// Recordings for the speech tests: the canonical 44-byte header of 16 kHz
// mono 16-bit PCM, as the page writes it, over samples of one loudness.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace voice_test {

inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// `total` bytes in all; the samples alternate between +amplitude and
// -amplitude, so the root-mean-square is amplitude / 32768.
inline std::vector<std::uint8_t> recording(std::size_t total, std::int16_t amplitude = 3000) {
  std::vector<std::uint8_t> b(total, 0);
  std::memcpy(b.data(), "RIFF", 4);
  put32(b, 4, static_cast<std::uint32_t>(total - 8));
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  put32(b, 16, 16);
  put16(b, 20, 1);
  put16(b, 22, 1);
  put32(b, 24, 16'000);
  put32(b, 28, 32'000);
  put16(b, 32, 2);
  put16(b, 34, 16);
  std::memcpy(b.data() + 36, "data", 4);
  put32(b, 40, static_cast<std::uint32_t>(total - 44));
  for (std::size_t at = 44, i = 0; at + 1 < total; at += 2, ++i)
    put16(b, at, static_cast<std::uint16_t>(i % 2 == 0 ? amplitude : -amplitude));
  return b;
}

// One second of speech-loud samples.
inline std::vector<std::uint8_t> one_second() { return recording(44 + 32'000); }

}  // namespace voice_test
