#include <gtest/gtest.h>

#include <string>

#include "voice/voice.h"

namespace {

std::string verdict(std::string_view json) {
  auto text = voice::transcript_from_json(json);
  return text ? "text:" + *text : text.error();
}

// {"transcription":[{"text":"<text>"}]} padded with spaces after the value
// to exactly `total` bytes.
std::string padded_result(std::string_view text, std::size_t total) {
  std::string json = R"({"transcription":[{"text":")" + std::string(text) + R"("}]})";
  json.resize(total, ' ');
  return json;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TranscriptFromJson, Table) {
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      // Segments are joined without separators, then trimmed.
      {R"({"transcription":[{"text":" 续费"},{"text":" 域名"}]})", "text:续费 域名"},
      {R"({"transcription":[{"text":"a","offsets":{"from":0}}],"result":{"language":"zh"}})", "text:a"},
      {R"({"transcription":[]})", "没有识别到语言，请重新录音"},
      {R"({"transcription":[{"text":" \n\u3000"}]})", "没有识别到语言，请重新录音"},
      {R"({"transcription":{"text":"a"}})", "语音模型没有返回文字"},
      {R"({"result":[]})", "语音模型没有返回文字"},
      {R"([{"text":"a"}])", "语音模型没有返回文字"},
      {R"({"transcription":[{"text":"a"},{"text":5}]})", "转写片段无效"},
      {R"({"transcription":[{"text":"a"},{}]})", "转写片段无效"},
      {R"({"transcription":["a"]})", "转写片段无效"},
      {R"({"transcription":[]} {})", "语音模型返回了无效结果"},
      {"", "语音模型返回了无效结果"},
      {"\xff", "语音模型返回了无效结果"},
      // The size limit is on the bytes, before parsing.
      {padded_result("a", 131'072), "text:a"},
      {padded_result("a", 131'073), "转写结果过长"},
      // The character limit counts scalar values (3 bytes each here), before
      // trimming: 10,000 pass, one more fails even when it is white space.
      {R"({"transcription":[{"text":")" + repeat("字", 9'999) + R"("},{"text":"字"}]})", "text:" + repeat("字", 10'000)},
      {R"({"transcription":[{"text":")" + repeat("字", 10'000) + R"("},{"text":" "}]})", "转写超过 10000 字，请分段记录"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.json), c.expected) << c.json.substr(0, 80);
}

}  // namespace
