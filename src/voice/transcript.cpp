// Reading the transcriber's JSON result.
#include "base/json.h"
#include "base/text.h"
#include "voice/voice.h"

namespace voice {

namespace {

inline constexpr std::size_t max_result_bytes = 131'072;
inline constexpr std::size_t max_transcript_chars = 10'000;

std::expected<std::string, std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::expected<std::string, std::string> transcript_from_json(std::string_view bytes) {
  // Checked before parsing, so the parser never works on more than the limit.
  if (bytes.size() > max_result_bytes) return fail("转写结果过长");
  auto value = base::json::parse(bytes);
  if (!value) return fail("语音模型返回了无效结果");
  if (!value->is_object()) return fail("语音模型没有返回文字");
  auto segments = value->find("transcription");
  if (segments == value->end() || !segments->is_array()) return fail("语音模型没有返回文字");
  std::string joined;
  std::size_t chars = 0;
  for (const auto& segment : *segments) {
    // Stays null both for an element that is no object and for one without "text", so the single
    // check below refuses either. One bad element fails the whole result.
    const base::json::Value* text = nullptr;
    if (segment.is_object()) {
      auto found = segment.find("text");
      if (found != segment.end()) text = &*found;
    }
    if (text == nullptr || !text->is_string()) return fail("转写片段无效");
    const auto& piece = text->get_ref<const std::string&>();
    joined += piece;
    // Each segment is whole UTF-8, so the counts add up.
    chars += base::text::length(piece);
    // Counted before trimming, so outer white space uses up the limit: 9,990 characters followed
    // by a segment of 20 spaces make 10,010 and are refused.
    if (chars > max_transcript_chars) return fail("转写超过 10000 字，请分段记录");
  }
  // An empty "transcription" array also ends here, with nothing joined, and gets the no-speech
  // message.
  std::string_view trimmed = base::text::trim(joined);
  if (trimmed.empty()) return fail("没有识别到语言，请重新录音");
  return std::string(trimmed);
}

}  // namespace voice
