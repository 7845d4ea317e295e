// One chat call to the chosen model server: the page's prompt messages and
// the JSON Schema of the proposal it expects go out as the request body of
// an Ollama-style server (kinds "ollama", "local", "cloud") or of an
// OpenAI-compatible server (kind "openai-compatible"), and the model's reply
// text comes back exactly as received.
//
// `chat` is blocking (at most 5 seconds to connect and 180 for the whole
// exchange), keeps no state and may run on several threads at once. It
// answers the reply text or the first failing check's finished message.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "ai/config.h"
#include "base/json.h"
#include "base/json_record.h"

namespace ai {

struct Message {
  std::string role;     // "system" or "user"
  std::string content;  // at most 100,000 bytes
};

struct ChatRequest {
  AiConfig config;
  std::vector<Message> messages;  // 1 to 4
  base::json::Value schema;       // any value, null included
};

inline constexpr std::size_t max_message_bytes = 100'000;
inline constexpr std::size_t max_schema_bytes = 100'000;
inline constexpr std::size_t max_reply_text_bytes = 100'000;
inline constexpr std::uint64_t chat_seconds = 180;

// The request body `chat` sends, as compact JSON text with the keys of
// every object in byte order. For a request that passed the checks of
// `chat`; `threads` is the "num_thread" option of the Ollama-style form.
std::string chat_body(const ChatRequest& request, unsigned threads);

// Sends the request. Messages, in the order the checks run: the
// configuration's own (`AiConfig::validate`); "模型请求无效或过长" (0 or more
// than 4 messages, a role other than "system" or "user", a content over
// 100,000 bytes); "模型格式无效" (a schema that cannot be written as JSON);
// "模型请求无效或过长" (a schema over 100,000 bytes as compact JSON);
// "无法初始化模型连接"; "模型响应超时，原文已保留" (a time limit ran out
// before the reply arrived); "无法连接模型；请在设置中准备模型或检查连接"
// (any other failure to send, a key that may not stand in a header
// included: then nothing is sent); the messages of `bounded_json`;
// "模型没有返回文本提案" (no string where the reply text belongs);
// "模型输出为空或过长，请缩短输入" (an empty reply text or one over
// 100,000 bytes).
std::expected<std::string, std::string> chat(const ChatRequest& request);

}  // namespace ai

namespace base::json {

template <>
struct Schema<ai::Message> {
  using R = ai::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{
      field("role", &R::role, Presence::required),
      field("content", &R::content, Presence::required),
  };
};

template <>
struct Schema<ai::ChatRequest> {
  using R = ai::ChatRequest;
  static constexpr std::string_view name = "ChatRequest";
  static constexpr auto fields = std::tuple{
      field("config", &R::config, Presence::required),
      field("messages", &R::messages, Presence::required),
      field("schema", &R::schema, Presence::required),
  };
};

}  // namespace base::json
