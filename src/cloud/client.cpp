#include "cloud/client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>

#include "base/text.h"
#include "base/url.h"
#include "cloud/settings.h"

namespace cloud {

namespace {

using base::json::Value;

constexpr std::array<std::string_view, 9> paths = {
    path_device_code, path_device_token, path_session, path_sign_out, path_features,
    path_balance,     path_checkout,     path_portal,  path_ai,
};

constexpr std::chrono::seconds connect_limit{10};
constexpr std::chrono::seconds overall_limit{30};
constexpr std::chrono::seconds ai_overall_limit{140};

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// A reply's member `key` when it is a string.
const std::string* string_member(const Value& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A device authorization the user has not approved yet is no failure: the
// page keeps polling.
bool pending_device_token(std::string_view path, const Value& reply) {
  if (path != path_device_token) return false;
  const std::string* error = string_member(reply, "error");
  return error != nullptr && (*error == "authorization_pending" || *error == "slow_down");
}

// The service's own words (an empty "message" included), else ours.
std::string refusal(const Value& reply) {
  const std::string* text = string_member(reply, "message");
  if (text == nullptr) text = string_member(reply, "error_description");
  if (text == nullptr) return std::string(msg_failed);
  return std::string(base::text::first_chars(*text, max_message_chars));
}

// No byte below 0x21 at either end and no control character anywhere: the
// URL parser would quietly drop them, and the page opened must be the text
// the service sent, not a repaired one.
bool clean_text(std::string_view text) {
  if (text.empty()) return true;
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  if (edge(text.front()) || edge(text.back())) return false;
  return std::ranges::none_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

bool allowed_path(std::string_view path) { return std::ranges::find(paths, path) != paths.end(); }

base::http::Options client_options(std::string_view path) {
  base::http::Options options;
  options.connect_limit = connect_limit;
  options.overall_limit = path == path_ai ? ai_overall_limit : overall_limit;
  options.max_redirects = 0;
  if (auto limit = testing::time_limit(); limit.count() > 0) {
    options.connect_limit = limit;
    options.overall_limit = limit;
  }
  return options;
}

std::expected<Value, std::string> request(std::string_view path, const std::optional<Value>& body,
                                          std::optional<std::string_view> token) try {
  if (!allowed_path(path)) return fail(msg_bad_path);
  auto client = base::http::Client::make(client_options(path));
  if (!client) return fail(msg_no_client);

  base::http::Request call(body ? "POST" : "GET", base_url() + std::string(path));
  if (body) {
    // Measured before it is written: a body far over the limit is never built.
    if (base::json::compact_size(*body) > max_body_bytes) return fail(msg_body_too_large);
    call.json(base::json::compact(*body));
  }
  if (token) call.bearer(*token);

  auto response = client->send(std::move(call));
  if (!response) return fail(msg_connection);
  auto text = response->read_all(max_reply_bytes);
  if (!text) {
    if (text.error().failure == base::http::Failure::too_large) return fail(msg_reply_too_large);
    return fail(msg_read_failed);
  }
  auto reply = base::json::parse(*text);
  if (!reply) return fail(msg_not_json);

  const int status = response->status();
  if (status >= 200 && status <= 299) return std::move(*reply);
  if (pending_device_token(path, *reply)) return Value{{"pending", true}};
  return std::unexpected(refusal(*reply));
} catch (const std::bad_alloc&) {
  // A reply near its limit is held twice (text and value) for a moment.
  return fail("内存不足，操作未完成");
}

std::expected<void, std::string> open_payment(std::string_view text, const OpenUrl& open) {
  if (!clean_text(text)) return fail(msg_payment_url);
  auto url = base::parse_url(text);
  if (!url || url->scheme != "https" || !url->host || !url->username.empty() || !url->password.empty())
    return fail(msg_payment_url);
  auto hosts = payment_hosts();
  if (std::ranges::find(hosts, *url->host) == hosts.end()) return fail(msg_payment_url);
  // What was checked is what is opened.
  if (!open(url->href())) return fail(msg_payment_not_opened);
  return {};
}

}  // namespace cloud
