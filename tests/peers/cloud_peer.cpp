/*
 * Plays the account service in memory: device sign-in, sessions, balance and billing links. The
 * server hands each request to answer(), where a scripted reply comes first and the built-in
 * routes follow. A device code is issued, approved, then traded for a bearer token that opens the
 * account paths until sign-out or reset. Tests steer this state through the setters or, from
 * another process, through control(), which calls the same setters. mutex_ guards the sign-in
 * state, while scripts_ is used without holding it.
 */
#include "peers/cloud_peer.h"

#include <exception>
#include <optional>

namespace peers {

namespace {

using base::json::Value;

const std::string default_email = "user@example.net";
constexpr std::string_view client_id = "vellamor-desktop";
constexpr std::string_view device_grant = "urn:ietf:params:oauth:grant-type:device_code";

Reply refuse(int status, std::string_view message) { return json_reply(Value{{"message", std::string(message)}}, status); }
Reply oauth_error(std::string_view error) { return json_reply(Value{{"error", std::string(error)}}, 400); }

// Gives nothing both for text that does not parse and for valid JSON of another kind, such as an
// array, so callers may look up members at once.
std::optional<Value> object_body(const Request& r) {
  auto body = base::json::parse(r.body);
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

// A missing member and one that is not text both read as empty, so a numeric client_id is refused
// like a wrong one.
std::string text_member(const Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The scheme is matched with its exact case, and 7 is the length of "Bearer ". An empty result
// never counts as signed in, because tokens_ holds only the non-empty strings issued below.
std::string bearer(const Request& r) {
  auto value = r.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return "";
  return value->substr(7);
}

}  // namespace

// server_ is the last member, so the state that answer() uses exists before the server's threads
// can call it.
CloudPeer::CloudPeer(std::uint16_t port, std::optional<TlsFiles> tls)
    : email_(default_email), server_([this](const Request& r) { return answer(r); }, port, std::move(tls)) {}

void CloudPeer::approve() {
  std::lock_guard lock(mutex_);
  for (auto& [code, approved] : device_codes_) approved = true;
}

void CloudPeer::set_email(std::string email) {
  std::lock_guard lock(mutex_);
  email_ = std::move(email);
}

// Affects codes issued from now on; those already waiting still need approve().
void CloudPeer::set_approve_at_once(bool at_once) {
  std::lock_guard lock(mutex_);
  approve_at_once_ = at_once;
}

void CloudPeer::script(std::string path, Reply reply, std::size_t times, std::string method) {
  scripts_.add(std::move(path), std::move(reply), times, std::move(method));
}

std::vector<Request> CloudPeer::requests() const { return scripts_.requests(); }

// issued_ keeps counting, so codes and tokens from before the reset are never issued again and
// stay refused.
void CloudPeer::reset() {
  scripts_.reset();
  std::lock_guard lock(mutex_);
  device_codes_.clear();
  tokens_.clear();
  email_ = default_email;
  approve_at_once_ = false;
}

Reply CloudPeer::answer(const Request& r) {
  if (auto scripted = scripts_.take(r)) return *scripted;
  std::lock_guard lock(mutex_);
  const std::string& path = r.path;
  const bool post = r.method == "POST";
  const std::string token = bearer(r);
  const bool signed_in = tokens_.contains(token);

  struct Route {
    std::string_view path;
    bool post;
  };
  static constexpr Route routes[] = {
      {"/api/auth/device/code", true}, {"/api/auth/device/token", true}, {"/api/auth/get-session", false},
      {"/api/auth/sign-out", true},    {"/api/features", false},         {"/api/account/balance", false},
      {"/api/account/checkout", true}, {"/api/account/portal", true},    {"/api/account/ai", true},
  };
  const Route* route = nullptr;
  for (const Route& each : routes)
    if (each.path == path) route = &each;
  // Checks run in the order 404, 405, 400, 401: a sign-out with a malformed body gets 400 even
  // without a token.
  if (route == nullptr) return refuse(404, "Not found");
  if (route->post != post) return refuse(405, "Method not allowed");
  std::optional<Value> body;
  if (post) {
    // From here on body is set on the POST routes and only there, which is what lets their
    // branches dereference it.
    body = object_body(r);
    if (!body) return refuse(400, "Invalid JSON body");
  }

  if (path == "/api/auth/device/code") {
    if (text_member(*body, "client_id") != client_id) return oauth_error("invalid_client");
    // Codes and tokens share one counter: after a fresh start the first code is device-code-1, and
    // the token traded for it begins with access-token-2.
    std::string n = std::to_string(++issued_);
    std::string code = "device-code-" + n;
    device_codes_[code] = approve_at_once_;
    return json_reply(Value{{"device_code", code},
                            {"user_code", "WDJB-MJH" + n},
                            {"expires_in", 600},
                            {"interval", 7},
                            {"verification_uri", url() + "/device"}});
  }
  if (path == "/api/auth/device/token") {
    if (text_member(*body, "client_id") != client_id || text_member(*body, "grant_type") != device_grant)
      return oauth_error("invalid_request");
    auto code = device_codes_.find(text_member(*body, "device_code"));
    if (code == device_codes_.end()) {
      return json_reply(Value{{"error", "invalid_grant"}, {"error_description", "Invalid device code"}}, 400);
    }
    // A pending code stays in the map so that the client can poll again. Once approved it is
    // erased before the token goes out, so a second trade gets invalid_grant.
    if (!code->second) return oauth_error("authorization_pending");
    device_codes_.erase(code);
    std::string issued = "access-token-" + std::to_string(++issued_) + "-0123456789abcdef";
    tokens_.insert(issued);
    return json_reply(Value{{"access_token", issued}, {"token_type", "Bearer"}, {"expires_in", 3600}});
  }
  if (path == "/api/features") return json_reply(Value{{"ai", true}, {"billing", true}});
  // The branches above need no token; those below do.
  if (!signed_in) return refuse(401, "Unauthorized");
  if (path == "/api/auth/get-session") return json_reply(Value{{"user", Value{{"email", email_}, {"id", "user-1"}}}});
  if (path == "/api/auth/sign-out") {
    tokens_.erase(token);
    return json_reply(Value{{"success", true}});
  }
  if (path == "/api/account/balance") return json_reply(Value{{"credits", 1000}});
  if (path == "/api/account/checkout")
    return json_reply(Value{{"url", "https://checkout.stripe.com/c/pay/" + text_member(*body, "requestId")}});
  if (path == "/api/account/portal") return json_reply(Value{{"url", "https://billing.stripe.com/p/session/1"}});
  // Only /api/account/ai is left here, so a new entry in routes needs its own branch above or it
  // gets this reply.
  return json_reply(Value{{"requestId", text_member(*body, "requestId")}, {"result", Value{{"entitiesToCreate", Value::array()}}}});
}

// Must not hold mutex_ itself: approve(), reset() and the setters lock it, and a std::mutex cannot
// be locked twice by one thread.
Reply CloudPeer::control(const Request& r) {
  if (auto answered = scripts_.control(r, [this] { reset(); })) return *answered;
  if (r.method == "POST" && r.path == "/approve") {
    approve();
    return json_reply(Value{{"ok", true}});
  }
  if (r.method != "POST" || r.path != "/state") return refuse(404, "unknown control path");
  Reply refusal;
  auto body = control_body(r, refusal);
  if (!body) return refusal;
  // A member of the wrong type makes get throw, which becomes a 400 carrying the exception's text.
  try {
    if (auto it = body->find("email"); it != body->end()) set_email(it->get<std::string>());
    if (auto it = body->find("approveAtOnce"); it != body->end()) set_approve_at_once(it->get<bool>());
    return json_reply(Value{{"ok", true}});
  } catch (const std::exception& e) {
    return refuse(400, e.what());
  }
}

}  // namespace peers
