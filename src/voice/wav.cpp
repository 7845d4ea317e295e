// The recording checks: length, the one header layout the page writes, and
// loudness.
#include <cmath>
#include <cstring>

#include "voice/voice.h"

namespace voice {

namespace {

// Accepts or refuses a recording in three steps: the byte count, the fixed header, then the
// loudness over all samples. The first step that fails ends the check with its own message. The
// header check reads fixed offsets without testing the size, so the length check has to stay in
// front of it.
inline constexpr std::string_view msg_length = "录音需在 0.35–60 秒之间";
inline constexpr std::string_view msg_format = "录音格式无效，需要 16 kHz 单声道 PCM WAV";
inline constexpr std::string_view msg_silent = "没有听到声音，请检查麦克风或重新录音";

constexpr std::size_t header_bytes = 44;

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
bool text_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
  return std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// Exactly the canonical 44-byte header of 16 kHz mono 16-bit PCM: any other
// chunk before the samples, or any other format, is refused.
bool header_ok(std::span<const std::uint8_t> b) {
  // Both stored lengths must agree with the real size: for n = 32,044, offset 4 holds 32,036 and
  // offset 40 holds 32,000.
  const std::size_t n = b.size();
  return text_at(b, 0, "RIFF") && u32(b, 4) == n - 8 && text_at(b, 8, "WAVEfmt ") && u32(b, 16) == 16 &&
         u16(b, 20) == 1 && u16(b, 22) == 1 && u32(b, 24) == 16'000 && u32(b, 28) == 32'000 && u16(b, 32) == 2 &&
         u16(b, 34) == 16 && text_at(b, 36, "data") && u32(b, 40) == n - header_bytes && n % 2 == 0;
}

}  // namespace

std::expected<void, std::string> validate_wav(std::span<const std::uint8_t> recording) {
  if (recording.size() < min_recording_bytes || recording.size() > max_recording_bytes)
    return std::unexpected(std::string(msg_length));
  if (!header_ok(recording)) return std::unexpected(std::string(msg_format));
  const std::size_t samples = (recording.size() - header_bytes) / 2;
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    // The cast restores the sign: bytes FF FF read as 65,535 and become -1. The division scales to
    // -1 up to just under 1.
    const double s = static_cast<std::int16_t>(u16(recording, header_bytes + 2 * i)) / 32'768.0;
    sum += s * s;
  }
  // Root mean square: a steady level of 32 gives 0.00098 and is refused, 33 gives 0.00101 and
  // passes.
  if (std::sqrt(sum / static_cast<double>(samples)) < 0.001) return std::unexpected(std::string(msg_silent));
  return {};
}

}  // namespace voice
