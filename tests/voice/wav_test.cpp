/*
 * Checks voice::validate_wav() by its exact messages for length, header and loudness. The tests
 * start from a recording that is accepted and change one thing, so each refusal has a single
 * cause.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "voice/recording.h"
#include "voice/voice.h"

namespace {

using voice_test::put16;
using voice_test::put32;
using voice_test::recording;

const std::string length_msg = "录音需在 0.35–60 秒之间";
const std::string format_msg = "录音格式无效，需要 16 kHz 单声道 PCM WAV";
const std::string silent_msg = "没有听到声音，请检查麦克风或重新录音";

std::string verdict(const std::vector<std::uint8_t>& wav) {
  auto checked = voice::validate_wav(wav);
  return checked ? "ok" : checked.error();
}

// The upper bound is 44 + 60 × 32,000 = 1,920,044 bytes. One byte more is refused for its length
// although it is also odd, so length is checked first.
TEST(ValidateWav, LengthBoundsCountTheHeaderAndWholeSamples) {
  struct Case {
    std::size_t total;
    std::string expected;
  } cases[] = {
      {11'243, length_msg}, {11'244, "ok"}, {1'920'044, "ok"}, {1'920'045, length_msg}, {44, length_msg}, {0, length_msg},
  };
  for (const auto& c : cases) {
    // recording() writes a full 44-byte header, so a shorter buffer has to be made without it.
    std::vector<std::uint8_t> wav = c.total >= 44 ? recording(c.total) : std::vector<std::uint8_t>(c.total, 0);
    EXPECT_EQ(verdict(wav), c.expected) << c.total << " bytes";
  }
}

TEST(ValidateWav, EveryHeaderFieldIsChecked) {
  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  struct Case {
    const char* name;
    Edit edit;
  } cases[] = {
      {"chunk id", [](auto& b) { b[0] = 'r'; }},
      {"chunk size", [](auto& b) { put32(b, 4, static_cast<std::uint32_t>(b.size() - 7)); }},
      {"WAVE", [](auto& b) { b[8] = 'w'; }},
      {"fmt without its space", [](auto& b) { b[15] = '_'; }},
      {"format chunk size 18", [](auto& b) { put32(b, 16, 18); }},
      {"audio format 3 (float)", [](auto& b) { put16(b, 20, 3); }},
      {"two channels", [](auto& b) { put16(b, 22, 2); }},
      {"44.1 kHz", [](auto& b) { put32(b, 24, 44'100); }},
      {"byte rate", [](auto& b) { put32(b, 28, 64'000); }},
      {"block align", [](auto& b) { put16(b, 32, 4); }},
      {"8 bits", [](auto& b) { put16(b, 34, 8); }},
      {"data id", [](auto& b) { b[36] = 'D'; }},
      {"data size", [](auto& b) { put32(b, 40, static_cast<std::uint32_t>(b.size() - 46)); }},
      // A LIST chunk between the format and the data chunk: the sizes are
      // consistent, but the samples would not start at byte 44.
      {"another chunk before the data",
       [](auto& b) {
         std::memcpy(b.data() + 36, "LIST", 4);
         put32(b, 40, 4);
         std::memcpy(b.data() + 44, "INFO", 4);
         std::memcpy(b.data() + 48, "data", 4);
         // The data header now ends at byte 56, so the samples are what follows it.
         put32(b, 52, static_cast<std::uint32_t>(b.size() - 56));
       }},
  };
  for (const auto& c : cases) {
    // An even size within the length bounds, built anew for each case, so only the edit can cause
    // the refusal.
    auto wav = recording(12'000);
    ASSERT_EQ(verdict(wav), "ok");
    c.edit(wav);
    EXPECT_EQ(verdict(wav), format_msg) << c.name;
  }
}

TEST(ValidateWav, AnOddLengthIsRefusedEvenWithConsistentSizes) {
  // The 11,957 bytes of samples end in half a sample, while both size fields match the buffer.
  auto wav = recording(12'001);
  EXPECT_EQ(verdict(wav), format_msg);
}

TEST(ValidateWav, SilenceIsTheRootMeanSquareBelowOneThousandth) {
  // 33 / 32768 is just above 0.001, 32 / 32768 just below.
  EXPECT_EQ(verdict(recording(32'044, 33)), "ok");
  // 32 / 32,768 is about 0.00098, and 33 / 32,768 about 0.00101.
  EXPECT_EQ(verdict(recording(32'044, 32)), silent_msg);
  EXPECT_EQ(verdict(recording(32'044, 0)), silent_msg);
  // The loudest sample of all must not overflow the sum.
  EXPECT_EQ(verdict(recording(1'920'044, -32'768)), "ok");
}

}  // namespace
