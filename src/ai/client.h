// What every model call shares: the model HTTP client, the reader of a model
// server's reply, the thread count handed to the model server and the
// speech tool, the address a configuration is called at, and the messages
// these steps answer with.
//
// Everything here is blocking, keeps no state between calls and may run on
// several threads at once. The test seams at the end change only the
// calling thread's calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ai/config.h"
#include "base/http_client.h"
#include "base/json.h"

namespace ai {

inline constexpr std::string_view msg_client_failed = "无法初始化模型连接";
inline constexpr std::string_view msg_request_invalid = "模型请求无效或过长";
inline constexpr std::string_view msg_schema_invalid = "模型格式无效";
inline constexpr std::string_view msg_timed_out = "模型响应超时，原文已保留";
inline constexpr std::string_view msg_unreachable = "无法连接模型；请在设置中准备模型或检查连接";
inline constexpr std::string_view msg_read_failed = "模型响应读取失败";
inline constexpr std::string_view msg_too_large = "模型响应超过大小限制";
inline constexpr std::string_view msg_not_json = "模型响应不是有效 JSON";
inline constexpr std::string_view msg_no_text = "模型没有返回文本提案";
inline constexpr std::string_view msg_output_size = "模型输出为空或过长，请缩短输入";
inline constexpr std::string_view msg_warm_failed = "模型预热失败";

// "模型返回 HTTP <status>；请检查地址、模型名称和兼容格式".
std::string http_status_message(int status);

// The most a model server's reply body may hold; one byte more is refused.
inline constexpr std::size_t max_reply_bytes = 1'048'576;

// A blocking client with a 5-second connect limit, an overall limit of
// `overall_seconds` (connecting, waiting and reading the body together) and
// no redirects: a 3xx comes back as a status. Fails with
// "无法初始化模型连接".
std::expected<base::http::Client, std::string> client(std::uint64_t overall_seconds);

// Takes over a received response: a status outside 200 to 299 answers
// `http_status_message` without reading the body; otherwise the body is read
// through `max_reply_bytes` ("模型响应读取失败" when the read fails or the
// time runs out, "模型响应超过大小限制" when it is larger) and parsed as
// exactly one JSON value by the strict reader ("模型响应不是有效 JSON").
std::expected<base::json::Value, std::string> bounded_json(base::http::Response response);

// The threads the process may run on (its CPU affinity mask), at most 8;
// 4 when the system cannot tell.
unsigned cpu_threads();
// The same rule for a given count: 1 to 8, 4 for zero or a negative count.
unsigned cpu_threads_for(long available);

// The address a configuration is called at, without a trailing "/": the
// serialisation of the parse that `AiConfig::validate` accepted with every
// trailing "/" removed, so that the URL checked is the URL used. Call it
// only for a configuration that passed `AiConfig::validate`.
std::string base_address(const AiConfig& config);

// The fixed address of the program-managed model server (or the address a
// test installed for this thread).
std::string local_address();

namespace testing {

// While it lives, every model client made on this thread uses `limit` as
// its connect limit and its overall limit, in place of the seconds it was
// asked for.
class ScopedTimeLimit {
 public:
  explicit ScopedTimeLimit(std::chrono::milliseconds limit);
  ~ScopedTimeLimit();
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// While it lives, the program-managed model server is reached at `address`
// (for example a test double's "http://127.0.0.1:<port>") on this thread:
// the calls of kind "local" and the warm-up go there.
class ScopedLocalAddress {
 public:
  explicit ScopedLocalAddress(std::string address);
  ~ScopedLocalAddress();
  ScopedLocalAddress(const ScopedLocalAddress&) = delete;
  ScopedLocalAddress& operator=(const ScopedLocalAddress&) = delete;

 private:
  std::string previous_;
};

}  // namespace testing

}  // namespace ai
