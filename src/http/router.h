// The rules of the local web server, as a pure function of the request:
// which requests are refused, which file or JSON answer each path gets, and
// the web command envelope of `POST /api/invoke`.
//
// Routing happens in two steps because the body of a command is read only
// after the request has passed every check: `route` looks at the request head
// alone and either answers it or asks for the body ("100 Continue" is sent,
// and the body read, only then); `invoke` answers the body. `answer` chains
// the two for a request that is already whole.
//
// The checks, in this order, first failure winning: Host must be exactly the
// allowed origin's host and port ("localhost:5011"; the first Host header
// counts; a missing one is empty) else 403; an Origin header, when present,
// must be exactly the allowed origin else 403. Then, on the request target cut
// before its first "?" and never percent-decoded: POST "/api/invoke" needs
// "Authorization: Bearer <token>" (else 401) and reads the body; any method
// on "/api/runtime" gets {"persistent":true,"platform":"web"}; any other
// method than GET gets 405; GET serves the embedded page files (assets.h),
// "/" being the index, whose first "<html" becomes "<html data-vellamor-host";
// anything else 404.
//
// A router holds only constant data and its dispatcher; `route` and `invoke`
// may be called from several threads at once when the dispatcher allows it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/secret.h"
#include "domain/snapshot.h"
#include "http/message.h"
#include "http/reply.h"

namespace http {

// A body over this many bytes is refused: "请求超过容量限制".
inline constexpr std::size_t max_body = 128u * 1024 * 1024;

// The content policy of every page file the server sends.
inline constexpr std::string_view content_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";

namespace msg {
inline constexpr std::string_view body_too_large = "请求超过容量限制";
inline constexpr std::string_view bad_envelope = "请求格式无效";
inline constexpr std::string_view no_command = "命令缺失";
}  // namespace msg

// The `args` of a command envelope. A `snapshot` member (the whole memory a
// save sends, some 20 MB) is read from the body straight into its record
// whenever it reads as one, and is then no member of `value`; otherwise it
// stays in `value` like any other member. Either way the command sees the
// same snapshot.
struct Args {
  base::json::Value value;
  std::optional<domain::Snapshot> snapshot;

  // The members as a dynamic value, for dispatchers that read nothing ahead.
  operator const base::json::Value&() const { return value; }  // NOLINT: implicit on purpose
};

// Runs one command of the envelope: its JSON result or the finished message.
using Dispatch = std::function<std::expected<Data, std::string>(const std::string& command, Args& args)>;

// Status 200, the value's compact JSON (keys in byte order at every level),
// "Content-Type: application/json" and "Cache-Control: no-store".
Response reply(const base::json::Value& value);

// The command reply envelope: {"data":…,"ok":true} or {"error":…,"ok":false},
// compact; the data's text goes in as it is, never copied into a value, and
// a text already written becomes the body itself.
Response envelope(std::expected<Data, std::string>&& result);

class Router {
 public:
  // The request must pass the body to `invoke`.
  struct ReadBody {};

  // `allowed_origin` is an absolute http URL with a host ("http://localhost:5011");
  // the expected Host value is its host, with ":port" when the port is not
  // the scheme's default. An origin that does not parse leaves every Host refused.
  Router(std::string_view allowed_origin, std::string_view token, Dispatch dispatch);

  // The answer to a request head, or `ReadBody` for an authorised command.
  std::variant<Response, ReadBody> route(const RequestHead& head) const;

  // The answer to an authorised command's body; none when the body could not
  // be read or was longer than `max_body`.
  Response invoke(std::optional<std::string_view> body) const;

  // `route`, then `invoke` with `body` where the body is asked for.
  Response answer(const RequestHead& head, std::string_view body) const;

 private:
  bool authorised(const RequestHead& head) const;

  std::string expected_host_;
  std::string allowed_origin_;
  base::SecretString bearer_;  // "Bearer " and the token
  Dispatch dispatch_;
};

}  // namespace http
