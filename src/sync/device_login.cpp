/*
 * Runs the device login as JSON POSTs and finishes it by storing sync settings. `server_start`
 * reduces the typed address to an origin, requests a device code and a user code, and checks both
 * before building the page address for the user. The caller then repeats `server_poll` with the
 * origin and device code until a reply carries a token, which goes to `configure` as the password.
 * Both steps send through `post`, which leaves judging the status and the JSON to them.
 */
#include "sync/device_login.h"

#include <utility>

#include "base/json.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"
#include "sync/configure.h"
#include "sync/remote.h"

namespace vellamor::sync {

namespace {

using base::json::Value;

constexpr std::size_t max_device_code_bytes = 500;
constexpr std::size_t max_user_code_bytes = 32;
constexpr std::size_t max_token_bytes = 8192;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool device_code_ok(std::string_view code) { return !code.empty() && code.size() <= max_device_code_bytes; }

// The member `key` of a reply when it is a JSON text.
std::string* text_member(Value& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return nullptr;
  // Points into `reply` itself, so it is valid only while that value lives unchanged;
  // `server_poll` uses this to wipe the token in place.
  return &it->get_ref<std::string&>();
}

// POSTs `body` as JSON to the origin's `path`, without authorisation, and
// reads the whole reply: its status and parsed body (none when it is not
// JSON). Fails with the client's, "连接服务器失败" or the body reader's
// messages.
struct Reply {
  int status = 0;
  std::optional<Value> json;
};
std::expected<Reply, std::string> post(const std::string& origin, std::string_view path, const Value& body,
                                       bool read_failed_replies) {
  auto http = client();
  if (!http) return std::unexpected(std::move(http.error()));
  base::http::Request request("POST", origin + std::string(path));
  request.json(base::json::compact(body));
  auto reply = http->send(std::move(request));
  // The client's own error is replaced by one fixed message.
  if (!reply) return fail(msg_server_unreachable);
  Reply out;
  out.status = reply->status();
  const bool success = out.status >= 200 && out.status <= 299;
  // `server_start` needs only the status of a failed reply, while `server_poll` must read its body
  // to tell a pending login from a refused one.
  if (!success && !read_failed_replies) return out;
  auto text = sync::body(std::move(*reply));
  if (!text) return std::unexpected(std::move(text.error()));
  // A body that is not JSON is no failure here: `json` stays empty and the caller picks the
  // message.
  if (auto parsed = base::json::parse(*text)) out.json = std::move(*parsed);
  // A token reply carries the access token.
  base::wipe(*text);
  return out;
}

}  // namespace

bool valid_user_code(std::string_view code) {
  if (code.size() > max_user_code_bytes) return false;
  for (char c : code) {
    // Spelled out as ranges so that the answer does not depend on the locale and no byte outside
    // ASCII passes.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> server_origin(std::string_view address) {
  std::string text(base::text::trim(address));
  // Done before parsing, so that "myhost:8443" is read as a host and port rather than as a scheme
  // named "myhost".
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto url = base::parse_url(text);
  if (!url) return fail(msg_server_address_invalid);
  // The result keeps only the origin, so an address such as "myhost/app" is refused rather than
  // having its path silently dropped.
  const bool allowed = url->host && !url->host->empty() && url->username.empty() && url->password.empty() &&
                       !url->query && !url->fragment && url->pathname() == "/" &&
                       (url->scheme == "https" || (url->scheme == "http" && loopback_host(*url->host)));
  if (!allowed) return fail(msg_server_address_refused);
  return url->origin();
}

std::expected<DeviceLogin, std::string> server_start(std::string_view address) {
  auto origin = server_origin(address);
  if (!origin) return std::unexpected(std::move(origin.error()));
  Value body = Value::object();
  body["client_id"] = std::string(client_id);
  auto reply = post(*origin, "/api/auth/device/code", body, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested before `json`, which `post` leaves empty for a failed status here; the other order
  // would report an invalid reply instead.
  if (reply->status < 200 || reply->status > 299) return fail(msg_authorization_unavailable);
  if (!reply->json) return fail(msg_server_reply_invalid);
  const std::string* device_code = text_member(*reply->json, "device_code");
  if (!device_code || !device_code_ok(*device_code)) return fail(msg_device_code_invalid);
  const std::string* user_code = text_member(*reply->json, "user_code");
  if (!user_code || !valid_user_code(*user_code)) return fail(msg_user_code_invalid);
  DeviceLogin login;
  login.device_code = *device_code;
  login.url = *origin;
  login.user_code = *user_code;
  // The user code holds only letters, digits and "-": nothing to encode.
  login.verification_url = *origin + "/?device=1&user_code=" + *user_code;
  return login;
}

std::expected<DevicePoll, std::string> server_poll(vault::VaultService& vault, std::string_view address,
                                                   std::string_view device_code, bool automatic) {
  // A locked vault ends the poll before any request, so no token is fetched that could not be
  // stored.
  if (auto touched = vault.touch(); !touched) return std::unexpected(std::move(touched.error()));
  // The address comes back from the caller with each poll, so it goes through the full check
  // again.
  auto origin = server_origin(address);
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (!device_code_ok(device_code)) return fail(msg_device_code_invalid);
  Value body = Value::object();
  body["client_id"] = std::string(client_id);
  body["device_code"] = std::string(device_code);
  body["grant_type"] = "urn:ietf:params:oauth:grant-type:device_code";
  auto reply = post(*origin, "/api/auth/device/token", body, true);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Comes before the status check: a failed reply without JSON counts as an invalid reply, not as
  // an ended login.
  if (!reply->json) return fail(msg_token_reply_invalid);
  if (reply->status < 200 || reply->status > 299) {
    const std::string* error = text_member(*reply->json, "error");
    // A default DevicePoll is pending without a status, so both answers look the same to the
    // caller.
    if (error && (*error == "authorization_pending" || *error == "slow_down")) return DevicePoll{};
    return fail(msg_authorization_ended);
  }
  std::string* token = text_member(*reply->json, "access_token");
  // The upper bound equals `max_password_bytes`, so a token accepted here is not refused by
  // `configure` for its length.
  if (!token || token->empty() || token->size() > max_token_bytes) return fail(msg_token_missing_reply);

  Config config;
  config.kind = "server";
  // This path does not end in "/", so `configure` stores it without appending the backup file
  // name.
  config.url = *origin + std::string(server_sync_path);
  config.password = *token;
  config.automatic = automatic;
  // The token's only copy left is the one in the settings, wiped with them.
  base::wipe(*token);
  auto status = configure(vault, std::move(config));
  if (!status) return std::unexpected(std::move(status.error()));
  return DevicePoll{false, std::move(*status)};
}

}  // namespace vellamor::sync
