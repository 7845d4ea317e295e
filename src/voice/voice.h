// Speech input on the user's own machine: whether it is ready, turning a
// short recording into text with the local transcriber, and downloading the
// transcriber's model.
//
// The transcriber (a whisper.cpp command-line tool) is never fetched by the
// program: it is used where its file lies in the application-data directory
// D, at `runtime_path(D)`. Its model is fetched by `prepare` from the
// setting `voice_model_url` and installed at `model_path(D)` only once its
// SHA-256 matches `voice_model_sha256`. Speech is not offered by this build
// (`VoiceStatus::supported` is false), yet every path below works wherever
// the tool's file is present.
//
// A transcription owns, for the length of one call, a scratch directory
// "voice-XXXXXX" in D (made 0700, the recording in it 0600) and the
// transcriber's process; every way out of `transcribe` kills and reaps the
// process and removes the directory. The recording's bytes are wiped once
// they are on disk, and the tool's result once it is read.
//
// Everything is blocking. The functions keep no state and may run on
// several threads at once, but the shell runs one speech job (download or
// transcription) at a time. Every failure is the finished Chinese message
// the page shows. No exception leaves this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/progress.h"
#include "base/json_record.h"
#include "base/secret.h"

namespace voice {

// What the page reads about speech.
struct VoiceStatus {
  bool supported = false;  // the platform flag: false in this build
  bool ready = false;      // the tool and a model of the exact size are present
  std::string model;       // "Whisper Small Q5_1"
  std::optional<std::string> prerequisite;  // always none in this build
};

inline constexpr std::string_view model_display_name = "Whisper Small Q5_1";
// The installed model's exact size; a file of this size counts as installed.
inline constexpr std::uint64_t model_size = 190'085'487;

// A recording is a 44-byte header and 0.35 to 60 seconds of 16 kHz mono
// 16-bit samples.
inline constexpr std::size_t min_recording_bytes = 11'244;
inline constexpr std::size_t max_recording_bytes = 1'920'044;
// The base64 length of the largest recording: a caller holding the text
// refuses anything longer before decoding it.
inline constexpr std::size_t max_recording_base64 = 2'560'060;

// D/"runtime-whisper-b5130"/"Release"/"whisper-cli".
std::filesystem::path runtime_path(const std::filesystem::path& data_dir);
// D/"voice-models"/"ggml-small-q5_1.bin".
std::filesystem::path model_path(const std::filesystem::path& data_dir);
// The model path with its extension replaced by "part": the download in
// progress.
std::filesystem::path partial_model_path(const std::filesystem::path& data_dir);

// Never fails: `ready` when the tool's path names a regular file and the
// model file (links followed) holds exactly `model_size` bytes; no digest is
// computed. Anything that cannot be read counts as not ready.
VoiceStatus status(const std::filesystem::path& data_dir);

// The recording checks, in order: length ("录音需在 0.35–60 秒之间"), the
// 44-byte header of a 16 kHz mono 16-bit PCM WAV with nothing between the
// format and the data chunk, and an even length ("录音格式无效，需要 16 kHz
// 单声道 PCM WAV"), then loudness: a root-mean-square below 0.001 answers
// "没有听到声音，请检查麦克风或重新录音".
std::expected<void, std::string> validate_wav(std::span<const std::uint8_t> recording);

// The text of the tool's JSON result: the "text" of every element of the
// array "transcription", joined without separators and trimmed. Messages:
// "转写结果过长" (over 131,072 bytes), "语音模型返回了无效结果" (not JSON),
// "语音模型没有返回文字" (no array "transcription"), "转写片段无效" (an
// element without a string "text"), "转写超过 10000 字，请分段记录" (more than
// 10,000 characters), "没有识别到语言，请重新录音" (nothing left after trimming).
std::expected<std::string, std::string> transcript_from_json(std::string_view bytes);

// The shared cancellation counter: raised by one to cancel, never lowered.
using CancelCounter = std::atomic<std::uint64_t>;

// Turns a recording (its buffer taken over and wiped) into text in
// `language` ("zh", "en", "ja" or "auto"). `start` is the counter's value
// when the request began: the call stops with "转写已取消" as soon as
// `counter` holds anything else, before the tool starts (nothing is
// spawned then) or within one 50-millisecond turn while it runs. Checks and
// messages in order: `validate_wav`'s, "不支持的转写语言", "转写已取消",
// "请先在设置中下载并准备语音模型" (not ready), "无法创建临时录音目录",
// "临时录音写入失败", "语音运行时无法启动，请重新准备语音模型", then while the
// tool runs "转写已取消", "转写超时，请缩短录音后重试" (after 120 seconds),
// "语音进程状态不可用", "语音转写失败，请检查录音或重新准备语音模型" (any end
// but exit code 0), and afterwards "转写结果缺失", "转写结果读取失败" and
// `transcript_from_json`'s.
std::expected<std::string, std::string> transcribe(const std::filesystem::path& data_dir, base::SecretBytes recording,
                                                   std::string_view language, std::uint64_t start,
                                                   std::shared_ptr<const CancelCounter> counter);

// Downloads and installs the model, reporting ("下载本地语音模型", bytes so
// far, `model_size`) at most every 200 milliseconds while bytes arrive and
// ("语音模型已就绪", 1, 1) at the end; a model already installed reports only
// the end. The download resumes with a Range request where a reply ends
// early (at most 8 replies), is checked for its size and its SHA-256 and
// only then replaces the model; every failure after the download starts
// deletes the partial file. Messages: "无法创建语音模型目录", "一键语音目前支持
// Windows x64 桌面版" (the tool is missing), "无法创建语音下载连接",
// "无法写入语音下载文件", "语音下载连接失败，请重试", "语音文件下载失败，请稍后重试",
// "语音下载分段无效，请重试", "语音下载超过容量限制", "语音下载中断，请重试",
// "语音文件写入失败", "语音下载未完成，请重试", "语音文件保存失败",
// "语音文件校验失败，下载内容未执行", "无法替换语音文件", "语音文件安装失败".
std::expected<void, std::string> prepare(const std::filesystem::path& data_dir, const ai::ProgressCallback& progress);

namespace testing {

// While it lives, transcriptions on this thread give up after `limit` in
// place of 120 seconds.
class ScopedTimeLimit {
 public:
  explicit ScopedTimeLimit(std::chrono::milliseconds limit);
  ~ScopedTimeLimit();
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// While it lives, downloads on this thread fetch `url`, expect `sha256` and
// a model of `size` bytes (the installed-model checks of `status` and
// `prepare` included) in place of the settings.
class ScopedModelSource {
 public:
  ScopedModelSource(std::string url, std::string sha256, std::uint64_t size = model_size);
  ~ScopedModelSource();
  ScopedModelSource(const ScopedModelSource&) = delete;
  ScopedModelSource& operator=(const ScopedModelSource&) = delete;

 private:
  struct Source;
  std::unique_ptr<Source> state_;
};

}  // namespace testing

}  // namespace voice

namespace base::json {

// One compact object "supported", "ready", "model", "prerequisite" (null
// when none), in that order.
template <>
struct Schema<voice::VoiceStatus> {
  using R = voice::VoiceStatus;
  static constexpr std::string_view name = "VoiceStatus";
  static constexpr auto fields = std::tuple{
      field("supported", &R::supported, Presence::required),
      field("ready", &R::ready, Presence::required),
      field("model", &R::model, Presence::required),
      field("prerequisite", &R::prerequisite, Presence::optional),
  };
};

}  // namespace base::json
