// The settings and limits the speech functions read, with the values a test
// on this thread has installed in their place (voice.h, `voice::testing`).
// Internal to src/voice.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace voice::detail {

// The speech model's download address and its SHA-256 (64 lower-case
// hexadecimal characters). Settings, not secrets; until the model's host is
// configured they point at a reserved example domain, whose download fails.
inline constexpr std::string_view voice_model_url = "https://models.vellamor.example/whisper/ggml-small-q5_1.bin";
inline constexpr std::string_view voice_model_sha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

std::string_view model_url();
std::string_view model_sha256();
std::uint64_t expected_model_size();
std::chrono::milliseconds transcription_limit();

}  // namespace voice::detail
