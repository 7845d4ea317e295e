// The vendor cloud client: one request to the cloud's service, and opening a
// payment page the service handed back.
//
// `request` is the single road to the cloud. It accepts nine paths only, adds
// the caller's bearer token, bounds every exchange (request body, reply,
// connect and overall time) and turns the service's error replies into one
// message for the user. `open_payment` opens a checkout or billing page after
// checking that it is an https page on one of the payment processor's hosts.
//
// Both are blocking, keep no state between calls and take no lock: calls may
// run on several threads at once, each builds its own HTTP client. Nothing is
// retried here: the AI path's requests carry a "requestId" the page reuses
// when the user repeats a request, which is why the connection message says a
// repeat is not charged twice. Addresses come from cloud/settings.h.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"

namespace cloud {

inline constexpr std::string_view msg_bad_path = "云接口无效";
inline constexpr std::string_view msg_no_client = "无法建立云连接";
inline constexpr std::string_view msg_body_too_large = "云请求过大";
inline constexpr std::string_view msg_connection = "云连接中断；重试相同请求不会重复扣费";
inline constexpr std::string_view msg_read_failed = "云响应读取失败";
inline constexpr std::string_view msg_reply_too_large = "云响应过大";
inline constexpr std::string_view msg_not_json = "官网未返回有效数据";
inline constexpr std::string_view msg_failed = "云请求失败，请登录或稍后重试";
inline constexpr std::string_view msg_payment_url = "付款地址无效";
inline constexpr std::string_view msg_payment_not_opened = "无法打开付款页面";

// The paths of the service, compared byte for byte.
inline constexpr std::string_view path_device_code = "/api/auth/device/code";
inline constexpr std::string_view path_device_token = "/api/auth/device/token";
inline constexpr std::string_view path_session = "/api/auth/get-session";
inline constexpr std::string_view path_sign_out = "/api/auth/sign-out";
inline constexpr std::string_view path_features = "/api/features";
inline constexpr std::string_view path_balance = "/api/account/balance";
inline constexpr std::string_view path_checkout = "/api/account/checkout";
inline constexpr std::string_view path_portal = "/api/account/portal";
inline constexpr std::string_view path_ai = "/api/account/ai";

// The most a request body's compact JSON text and a reply may hold; one
// byte more is refused.
inline constexpr std::size_t max_body_bytes = 262'144;
inline constexpr std::size_t max_reply_bytes = 1'048'576;
// How much of the service's own error text reaches the user, in characters
// (Unicode scalar values).
inline constexpr std::size_t max_message_chars = 500;

// True for the nine paths.
bool allowed_path(std::string_view path);

// The limits of a request to `path`: 10 s to connect, 140 s overall for the
// AI path and 30 s for the others, no redirects (or the test limit of
// cloud/settings.h for both).
base::http::Options client_options(std::string_view path);

// Sends one request to `base_url() + path`: a POST of `body` as JSON when a
// body is given, else a GET; with `token`, "Authorization: Bearer <token>".
// Answers the reply's JSON value when the status is 2xx, and {"pending":true}
// for a device-token reply whose "error" is "authorization_pending" or
// "slow_down". Fails, in this order of checks, with "云接口无效" (nothing is
// built or sent), "无法建立云连接", "云请求过大" (nothing sent),
// "云连接中断；重试相同请求不会重复扣费" (no status arrived; also a token the
// client refuses to put in a header), "云响应读取失败", "云响应过大",
// "官网未返回有效数据" (any status), and for any other status the reply's
// "message" string, else its "error_description" string, else
// "云请求失败，请登录或稍后重试", cut to its first 500 characters.
std::expected<base::json::Value, std::string> request(std::string_view path,
                                                      const std::optional<base::json::Value>& body,
                                                      std::optional<std::string_view> token);

// The desktop's default URL handler, waited for: success, or the reason it
// could not be launched (which `open_payment` replaces by its own message).
using OpenUrl = std::function<std::expected<void, std::string>(std::string_view url)>;

// Opens a payment page: the text must hold no control character and no
// white space at either end, parse as a URL, be https, name one of the
// payment hosts (as the parser writes the host, so capitals pass) and carry no
// user name or password, else "付款地址无效" and nothing is opened. What is
// opened is the serialisation of that parse. A failed hand-over answers
// "无法打开付款页面".
std::expected<void, std::string> open_payment(std::string_view url, const OpenUrl& open);

}  // namespace cloud
