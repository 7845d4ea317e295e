// The speech commands: whether speech is ready, preparing the speech model
// and turning one recording into text.
//
// One speech job runs at a time: the download and the transcription share
// the voice lock, which is only ever tried, never waited for, so a second
// job is refused at once. A transcription is cancelled through the shared
// counter (`cancel_voice_transcription` and `lock_vault` raise it); it sees
// only raises after it read its start value. The vault is touched before the
// work and, for a transcription, again after it, so no transcript reaches a
// page whose vault was locked meanwhile.
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ai/progress.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "base/secret_json.h"
#include "desktop/bodies.h"
#include "desktop/frame.h"
#include "voice/voice.h"

namespace desktop::bodies {

using frame::data_directory;
using frame::fail;
using frame::touch_vault;

namespace {

inline constexpr std::string_view msg_prepare_busy = "语音正在使用，请稍后重试";
inline constexpr std::string_view msg_transcribe_busy = "已有语音正在转写，请稍后重试";
inline constexpr std::string_view msg_too_long = "录音超过 60 秒";
inline constexpr std::string_view msg_bad_encoding = "录音编码无效";
inline constexpr std::string_view voice_progress_event = "nivar-voice-progress";

// Standard base64 only (RFC 4648 section 4): "=" padding where the length
// needs it, zero bits after the last byte, no white space or line breaks.
std::expected<base::SecretBytes, std::string> decode_recording(std::string_view text) {
  base::SecretBytes bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || text.size() % 4 != 0) {
    return std::unexpected(std::string(msg_bad_encoding));
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace

Reply voice_status(Shell& shell, const Arguments&) {
  auto dir = data_directory(shell);
  if (!dir) return fail(dir.error());
  return frame::json(voice::status(*dir));
}

Reply prepare_voice_model(Shell& shell, const Arguments&) {
  if (auto touched = touch_vault(shell); !touched) return fail(touched.error());
  auto voice_lock = shell.state.voice_lock;
  auto dir = data_directory(shell);
  if (!dir) return fail(dir.error());
  // A job running, or one that ended abnormally: either way, not now.
  auto job = voice_lock->try_lock();
  if (!job || !*job) return fail(std::string(msg_prepare_busy));
  // Cancelling or locking the vault does not stop a download.
  Platform& platform = shell.platform;
  auto emit_voice_progress = [&platform](ai::ModelProgress progress) {
    platform.emit(voice_progress_event, base::json::to_compact(progress));
  };
  return frame::answer(voice::prepare(*dir, emit_voice_progress));
}

Reply transcribe_voice(Shell& shell, const Arguments& args) {
  auto recording_text = args.get<base::SecretString>("wavBase64");
  if (!recording_text) return fail(recording_text.error());
  auto language = args.get<std::string>("language");
  if (!language) return fail(language.error());
  if (auto touched = touch_vault(shell); !touched) return fail(touched.error());
  // Refused for its length before any buffer is decoded.
  if (recording_text->size() > voice::max_recording_base64) return fail(std::string(msg_too_long));
  auto recording = decode_recording(recording_text->view());
  if (!recording) return fail(recording.error());
  *recording_text = base::SecretString();

  auto voice_lock = shell.state.voice_lock;
  std::shared_ptr<const voice::CancelCounter> counter = shell.state.voice_cancel;
  // Only a raise after this point cancels this transcription.
  const std::uint64_t generation = counter->load();
  auto dir = data_directory(shell);
  if (!dir) return fail(dir.error());

  std::expected<std::string, std::string> transcript;
  {
    auto job = voice_lock->try_lock();
    if (!job || !*job) return fail(std::string(msg_transcribe_busy));
    transcript = voice::transcribe(*dir, std::move(*recording), *language, generation, counter);
  }
  if (!transcript) return fail(transcript.error());
  // A vault locked while the tool ran gets no transcript.
  if (auto touched = touch_vault(shell); !touched) {
    base::wipe(*transcript);
    return fail(touched.error());
  }
  Reply reply = frame::json(*transcript);
  base::wipe(*transcript);
  return reply;
}

}  // namespace desktop::bodies
