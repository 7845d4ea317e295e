// The self-hosted sync server's device login (the OAuth 2.0 device
// authorization grant): the user types the server's address, approves the
// shown code on the server's own page, and the program polls until the
// server hands out an access token, which becomes the password of sync
// settings of kind "server" at the origin followed by "/api/sync".
//
// Nothing is kept between the start and the polls: the page holds the device
// code and the origin and passes them back with every poll.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "sync/state.h"
#include "vault/service.h"

namespace vellamor::sync {

inline constexpr std::string_view msg_server_address_invalid = "服务器地址无效";
inline constexpr std::string_view msg_server_address_refused = "填写服务器 IP＋端口或域名，远程连接需要 HTTPS";
inline constexpr std::string_view msg_server_unreachable = "连接服务器失败";
inline constexpr std::string_view msg_authorization_unavailable = "服务器授权暂不可用";
inline constexpr std::string_view msg_server_reply_invalid = "服务器响应无效";
inline constexpr std::string_view msg_device_code_invalid = "设备码无效";
inline constexpr std::string_view msg_user_code_invalid = "显示码无效";
inline constexpr std::string_view msg_token_reply_invalid = "授权响应无效";
inline constexpr std::string_view msg_authorization_ended = "授权已过期或被拒绝，请重新连接";
inline constexpr std::string_view msg_token_missing_reply = "授权会话缺失";

// Sent with every request of the login.
inline constexpr std::string_view client_id = "vellamor-sync";
// Appended to the origin for the sync file.
inline constexpr std::string_view server_sync_path = "/api/sync";

struct DeviceLogin {
  std::string device_code;
  std::string url;  // the server's origin
  std::string user_code;
  std::string verification_url;  // origin + "/?device=1&user_code=" + user code
};

struct DevicePoll {
  bool pending = true;
  std::optional<Status> status;  // only once approved
};

// The origin of what the user typed ("https://" put in front when it has no
// "://"): "服务器地址无效" when it does not parse; "填写服务器 IP＋端口或域名，
// 远程连接需要 HTTPS" when it has no host, credentials, a query, a fragment or
// a path beyond "/", or plain http off localhost, 127.0.0.1 and [::1].
std::expected<std::string, std::string> server_origin(std::string_view address);

// Asks the server for a device code. Fails with the origin's messages,
// "同步网络不可用", "连接服务器失败", "服务器授权暂不可用" (a status outside
// 2xx), the body reader's messages, "服务器响应无效", "设备码无效" or
// "显示码无效". Does not touch the vault.
std::expected<DeviceLogin, std::string> server_start(std::string_view address);

// Asks once for the access token. Pending while the server answers
// "authorization_pending" or "slow_down"; once approved, sync is configured
// as "server" at the origin + "/api/sync" with no user name, the token as
// password and `automatic`, and the status is answered. Fails with the
// vault's activity check, the origin's messages, "设备码无效", "同步网络不可用",
// "连接服务器失败", the body reader's messages, "授权响应无效",
// "授权已过期或被拒绝，请重新连接", "授权会话缺失" or `configure`'s messages; a
// failure leaves the sync settings as they were.
std::expected<DevicePoll, std::string> server_poll(vault::VaultService& vault, std::string_view address,
                                                   std::string_view device_code, bool automatic);

// At most 32 bytes, each an ASCII letter, digit or "-" (empty passes).
bool valid_user_code(std::string_view code);

}  // namespace vellamor::sync

namespace base::json {

template <>
struct Schema<vellamor::sync::DeviceLogin> {
  using R = vellamor::sync::DeviceLogin;
  static constexpr std::string_view name = "DeviceLogin";
  static constexpr auto fields = std::tuple{
      field("deviceCode", &R::device_code, Presence::required),
      field("url", &R::url, Presence::required),
      field("userCode", &R::user_code, Presence::required),
      field("verificationUrl", &R::verification_url, Presence::required),
  };
};

template <>
struct Schema<vellamor::sync::DevicePoll> {
  using R = vellamor::sync::DevicePoll;
  static constexpr std::string_view name = "DevicePoll";
  static constexpr auto fields = std::tuple{
      field("pending", &R::pending, Presence::required),
      field("status", &R::status, Presence::optional_none, Emit::omit_none),
  };
};

}  // namespace base::json
