// The vendor cloud commands: the device sign-in (`cloud_device_start`,
// `cloud_device_poll`), the account (`cloud_status`, `cloud_request`,
// `cloud_logout`) and the cloud's web pages (`cloud_open`).
//
// Every request goes through `cloud::request` and no shared lock is held
// while it waits: the commands take their locks for the short local steps
// before and after. Where locks nest (the end of a poll) the order is device
// login, vault, pending session (desktop/state.h). Tokens and device codes
// are copied out of the cloud's answers into wiping buffers and the copies
// left in the answers are wiped.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret.h"
#include "cloud/client.h"
#include "cloud/settings.h"
#include "desktop/bodies.h"
#include "desktop/frame.h"
#include "vault/device_protect.h"

namespace desktop::bodies {

using base::json::Value;
using frame::fail;

namespace {

constexpr std::string_view client_id = "vellamor-desktop";
constexpr std::string_view device_grant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::size_t max_device_code_bytes = 500;
constexpr std::size_t max_user_code_bytes = 16;
constexpr std::int64_t max_device_seconds = 900;
constexpr std::int64_t max_session_seconds = 2'678'400;  // 31 days
// The page polls at this pace whatever the cloud suggests.
constexpr std::int64_t poll_interval_seconds = 5;

// The paths the page may send through `cloud_request`.
constexpr std::array<std::string_view, 5> account_paths = {
    cloud::path_features, cloud::path_balance, cloud::path_checkout, cloud::path_portal, cloud::path_ai};
// The cloud's web pages `cloud_open` shows.
constexpr std::array<std::string_view, 6> web_pages = {"/login", "/guide", "/pricing", "/account", "/privacy", "/refunds"};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::wall_now().time_since_epoch()).count();
}

// The member `key` of an object when it is a string.
std::string* text_member(Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<std::string*>() : nullptr;
}

// The member `key` when it is a JSON integer from `min` to `max`: a
// fraction, a number written as text or a missing key is none.
std::optional<std::int64_t> integer_member(const Value& object, const char* key, std::int64_t min, std::int64_t max) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  std::int64_t v = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return std::nullopt;
    v = static_cast<std::int64_t>(u);
  } else {
    v = it->get<std::int64_t>();
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

bool user_code_characters(std::string_view code) {
  return std::ranges::all_of(code, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Reads the stored session under the vault lock, recording activity first
// when `touch` asks for it.
std::expected<std::optional<cloud::CloudSession>, std::string> stored_session(Shell& shell, bool touch) {
  auto held = shell.state.vault->lock();
  if (!held) return std::unexpected(held.error());
  if (touch) {
    if (auto touched = (*held)->touch(); !touched) return std::unexpected(touched.error());
  }
  auto loaded = (*held)->load();
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->cloud_session);
}

}  // namespace

Reply cloud_status(Shell& shell, const Arguments&) {
  auto session = stored_session(shell, false);
  if (!session) return fail(session.error());
  Value answer{{"connected", *session && (*session)->expires_at > now_ms()}};
  if (*session) {
    answer["email"] = (*session)->email;
    answer["expiresAt"] = base::json::number((*session)->expires_at);
  }
  return base::json::compact(answer);
}

Reply cloud_device_start(Shell& shell, const Arguments&) {
  auto answer = cloud::request(cloud::path_device_code, Value{{"client_id", client_id}}, std::nullopt);
  if (!answer) return fail(answer.error());
  std::string* device_text = text_member(*answer, "device_code");
  if (device_text == nullptr) return fail("设备码缺失");
  base::SecretString device_code(*device_text);
  base::wipe(*device_text);
  const std::string* user_code = text_member(*answer, "user_code");
  if (user_code == nullptr) return fail("设备显示码缺失");
  if (device_code.view().size() > max_device_code_bytes || user_code->size() > max_user_code_bytes ||
      !user_code_characters(*user_code)) {
    return fail("设备响应无效");
  }
  auto expires_in = integer_member(*answer, "expires_in", 1, max_device_seconds);
  if (!expires_in) return fail("设备有效期无效");
  DeviceFlow flow{std::move(device_code), now_ms() + *expires_in * 1000};
  {
    // A newer start replaces (and wipes) the pending one.
    auto held = shell.state.device_flow->lock();
    if (!held) return fail(held.error());
    **held = std::move(flow);
  }
  // Without waiting for the browser; the flow stays when it cannot open, so
  // the user may open the page by hand and the polls still work.
  if (!shell.platform.open_url(cloud::base_url() + "/device?user_code=" + *user_code, false))
    return fail("无法打开系统浏览器");
  return base::json::compact(
      Value{{"expiresIn", *expires_in}, {"interval", poll_interval_seconds}, {"userCode", *user_code}});
}

Reply cloud_device_poll(Shell& shell, const Arguments&) {
  AppState& state = shell.state;
  base::SecretString code;
  {
    auto held = state.device_flow->lock();
    if (!held) return fail(held.error());
    if (!**held) return fail("请先发起桌面登录");
    if ((**held)->expires_at <= now_ms()) return fail("设备码已过期，请重新连接");
    code = base::SecretString((**held)->device_code.view());
  }

  // Both requests with no lock held.
  Value body{{"client_id", client_id}, {"device_code", std::string(code.view())}, {"grant_type", device_grant}};
  auto granted = cloud::request(cloud::path_device_token, body, std::nullopt);
  base::wipe(body["device_code"].get_ref<std::string&>());
  if (!granted) return fail(granted.error());
  if (auto pending = granted->find("pending"); granted->is_object() && pending != granted->end() && *pending == true)
    return base::json::compact(*granted);
  std::string* access = text_member(*granted, "access_token");
  if (access == nullptr) return fail("云会话缺失");
  base::SecretString token(*access);
  base::wipe(*access);
  auto expires_in = integer_member(*granted, "expires_in", 1, max_session_seconds);
  if (!expires_in) return fail("云会话有效期无效");
  auto account = cloud::request(cloud::path_session, std::nullopt, token.view());
  if (!account) return fail(account.error());
  const std::string* email = nullptr;
  if (account->is_object()) {
    if (auto user = account->find("user"); user != account->end()) email = text_member(*user, "email");
  }
  if (email == nullptr) return fail("云账户缺失");

  auto flow = state.device_flow->lock();
  if (!flow) return fail(flow.error());
  // A newer start, a logout or a vault lock came in between.
  if (!**flow || (**flow)->device_code.view() != code.view()) return fail("设备登录已取消");
  cloud::CloudSession session(token.view(), *email, now_ms() + *expires_in * 1000);
  auto vault = state.vault->lock();
  if (!vault) return fail(vault.error());
  // Only where the platform protects the device key: elsewhere a stray
  // device-unlock file would fail every sign-in made on the lock screen.
  if (!(*vault)->unlocked() && device_unlock::available() && (*vault)->device_unlock_enabled()) {
    if (auto unlocked = (*vault)->unlock_device(); !unlocked) return fail(unlocked.error());
  }
  if ((*vault)->unlocked()) {
    if (auto stored = (*vault)->set_cloud_session(std::move(session)); !stored) return fail(stored.error());
  } else {
    auto pending = state.pending_cloud->lock();
    if (!pending) return fail(pending.error());
    **pending = std::move(session);
  }
  flow->operator*().reset();
  return base::json::compact(Value{{"connected", true}});
}

Reply cloud_logout(Shell& shell, const Arguments&) {
  {
    auto held = shell.state.device_flow->lock();
    if (!held) return fail(held.error());
    held->operator*().reset();
  }
  std::optional<cloud::CloudSession> taken;
  {
    auto held = shell.state.vault->lock();
    if (!held) return fail(held.error());
    auto loaded = (*held)->load();
    if (!loaded) return fail(loaded.error());
    taken = std::move(loaded->cloud_session);
    // Also without a stored session: the page asked to be signed out.
    if (auto cleared = (*held)->set_cloud_session(std::nullopt); !cleared) return fail(cleared.error());
  }
  if (!taken) return frame::null();
  // The session is gone locally whatever the cloud answers.
  auto signed_out = cloud::request(cloud::path_sign_out, Value::object(), taken->token.view());
  if (!signed_out) return fail(signed_out.error());
  return frame::null();
}

Reply cloud_request(Shell& shell, const Arguments& args) {
  auto path = args.get<std::string>("path");
  if (!path) return fail(path.error());
  auto body = args.get<std::optional<Value>>("body");
  if (!body) return fail(body.error());
  if (std::ranges::find(account_paths, *path) == account_paths.end()) return fail(std::string(cloud::msg_bad_path));
  auto session = stored_session(shell, true);
  if (!session) return fail(session.error());
  // The feature list needs no session; a stored one, current or not, still
  // goes along.
  if (*path != cloud::path_features && (!*session || (*session)->expires_at <= now_ms()))
    return fail("请先在设置中登录官网云账户");
  std::optional<std::string_view> token;
  if (*session) token = (*session)->token.view();
  auto answer = cloud::request(*path, *body, token);
  if (!answer) return fail(answer.error());
  // The vault may have been locked meanwhile: then the answer is dropped.
  Reply touched = frame::with_vault(shell, [](vault::VaultService& vault) { return frame::answer(vault.touch()); });
  if (!touched) return touched;
  return base::json::compact(*answer);
}

Reply cloud_open(Shell& shell, const Arguments& args) {
  auto path = args.get<std::string>("path");
  if (!path) return fail(path.error());
  if (std::ranges::find(web_pages, *path) == web_pages.end()) return fail("官网页面无效");
  if (!shell.platform.open_url(cloud::base_url() + *path, false)) return fail("无法打开浏览器");
  return frame::null();
}

}  // namespace desktop::bodies
