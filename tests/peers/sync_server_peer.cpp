/*
 * Plays a self-hosted sync server in memory. Each HTTP request enters through answer, which
 * records it under one mutex, lets a scripted reply win, and otherwise routes it to the device
 * code, token or sync file handler. A device code request creates a pending login, approve or deny
 * settles it, and a token poll then trades an approved login for one bearer token, which the sync
 * file handler requires. The control entry drives the same state through the public methods, which
 * take the mutex themselves.
 */
#include "peers/sync_server_peer.h"

#include <utility>

#include "base/json.h"
#include "base/random.h"
#include "peers/model_peer.h"

namespace peers {

namespace {

using base::json::Value;

// The default of 400 serves the token poll outcomes, so callers name a status just for 401 and
// 404.
Reply error_reply(std::string_view code, int status = 400) {
  Value body = Value::object();
  body["error"] = std::string(code);
  return json_reply(body, status);
}

// The JSON object a request carries, none when its body or type is not JSON.
std::optional<Value> json_body(const Request& request) {
  auto type = request.header("Content-Type");
  // A prefix test, so that a type with parameters such as "application/json; charset=utf-8" passes
  // too.
  if (!type || !type->starts_with("application/json")) return std::nullopt;
  auto parsed = base::json::parse(request.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A strong entity tag for a version of the file.
std::string etag_of(std::uint64_t version) {
  // The quotes are part of the tag: version 3 gives "3" with its quotes, and If-Match is compared
  // with them included.
  std::string out = "\"";
  out += std::to_string(version);
  out += '"';
  return out;
}

// A missing or non-string member reads as empty, which then fails the client and grant checks and
// finds no login, so the handlers need no separate test for absence.
std::string text_of(const Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The handler uses the members through this; server_ is declared last, so they are built before a
// request can arrive.
SyncServerPeer::SyncServerPeer(std::uint16_t port)
    : server_([this](const Request& r) { return answer(r); }, port) {}

bool SyncServerPeer::approve(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  for (auto& [code, login] : logins_) {
    // Only a pending login matches, so a login is settled once: approving it again, or after a
    // denial, returns false.
    if (login.user_code == user_code && login.state == Login::pending) {
      login.state = Login::approved;
      return true;
    }
  }
  return false;
}

bool SyncServerPeer::deny(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  for (auto& [code, login] : logins_) {
    if (login.user_code == user_code && login.state == Login::pending) {
      login.state = Login::denied;
      return true;
    }
  }
  return false;
}

void SyncServerPeer::slow_down(std::size_t times) {
  std::lock_guard lock(mutex_);
  slow_downs_ = times;
}

void SyncServerPeer::revoke_tokens() {
  std::lock_guard lock(mutex_);
  // Used logins stay used, so an old device code cannot fetch a replacement token; the client has
  // to start a new login.
  tokens_.clear();
}

std::optional<std::string> SyncServerPeer::file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void SyncServerPeer::script(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_.emplace(std::move(path), std::move(reply));
}

std::vector<Request> SyncServerPeer::requests() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while further requests are recorded.
  return requests_;
}

Reply SyncServerPeer::answer(const Request& request) {
  // Held until the reply is built. The handlers below therefore do not lock, and must not call
  // approve, file or the other locking methods: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  // Recorded before routing, so scripted, refused and unknown requests are listed as well.
  requests_.push_back(request);
  if (auto scripted = scripts_.find(request.path); scripted != scripts_.end()) {
    // Moved out before erase destroys the entry. The match is by path alone, whatever the method,
    // and each reply serves one request.
    Reply reply = std::move(scripted->second);
    scripts_.erase(scripted);
    return reply;
  }
  if (request.path == "/api/auth/device/code" && request.method == "POST") return device_code(request);
  if (request.path == "/api/auth/device/token" && request.method == "POST") return token(request);
  // No method test here: sync_file answers 405 itself, after the token check.
  if (request.path == "/api/sync") return sync_file(request);
  return error_reply("not_found", 404);
}

Reply SyncServerPeer::device_code(const Request& request) {
  auto body = json_body(request);
  if (!body) return error_reply("invalid_request");
  if (text_of(*body, "client_id") != "vellamor-sync") return error_reply("invalid_client", 401);
  ++issued_;
  // The counter keeps codes apart: the first login gets "device-1-" plus a UUID, and the user code
  // "WXYZ-1001".
  const std::string device = "device-" + std::to_string(issued_) + "-" + base::uuid_v4();
  const std::string user = "WXYZ-" + std::to_string(1000 + issued_);
  // Just the user code is given; the state falls to its default, pending.
  logins_[device] = Login{user};
  Value reply = Value::object();
  reply["device_code"] = device;
  reply["user_code"] = user;
  reply["verification_uri"] = url() + "/?device=1";
  // Interval and lifetime are announced but not enforced: no clock is read here, so tests may poll
  // at once.
  reply["interval"] = 5;
  reply["expires_in"] = 600;
  return json_reply(reply);
}

Reply SyncServerPeer::token(const Request& request) {
  auto body = json_body(request);
  if (!body) return error_reply("invalid_request");
  if (text_of(*body, "client_id") != "vellamor-sync") return error_reply("invalid_client", 401);
  if (text_of(*body, "grant_type") != "urn:ietf:params:oauth:grant-type:device_code")
    return error_reply("unsupported_grant_type");
  auto login = logins_.find(text_of(*body, "device_code"));
  // A code that was already exchanged looks the same as an unknown one.
  if (login == logins_.end() || login->second.state == Login::used) return error_reply("expired_token");
  switch (login->second.state) {
    case Login::denied: return error_reply("access_denied");
    case Login::pending:
      // The count is shared by the pending logins and spent just by their polls. After
      // slow_down(1) the first such poll gets "slow_down", the next "authorization_pending".
      if (slow_downs_ > 0) {
        --slow_downs_;
        return error_reply("slow_down");
      }
      return error_reply("authorization_pending");
    default: break;
  }
  // Approved is the one state left here. Marking it used under the lock makes a device code yield
  // a single token.
  login->second.state = Login::used;
  const std::string issued = "token-" + base::uuid_v4() + base::uuid_v4();
  tokens_.insert(issued);
  Value reply = Value::object();
  reply["access_token"] = issued;
  reply["token_type"] = "Bearer";
  return json_reply(reply);
}

Reply SyncServerPeer::sync_file(const Request& request) {
  auto authorization = request.header("Authorization");
  // substr(7) drops "Bearer ". This check comes first, so a request without a token learns neither
  // whether a file exists nor whether its method fits.
  if (!authorization || !authorization->starts_with("Bearer ") || !tokens_.contains(authorization->substr(7)))
    return Reply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}};
  const std::string etag = etag_of(version_);
  if (request.method == "GET") {
    if (!file_) return Reply{.status = 404};
    return Reply{.status = 200, .headers = {{"ETag", etag}, {"Content-Type", "application/json"}}, .body = *file_};
  }
  if (request.method != "PUT") return Reply{.status = 405};
  auto if_match = request.header("If-Match");
  auto if_none = request.header("If-None-Match");
  // With no file If-Match fails whatever the tag; after two uploads it must be "2", quotes
  // included.
  if (if_match && (!file_ || *if_match != etag)) return Reply{.status = 412};
  if (if_none && *if_none == "*" && file_) return Reply{.status = 412};
  // Must be read before file_ is assigned, or a first upload would answer 204 instead of 201.
  const bool created = !file_;
  file_ = request.body;
  // Rises even when the same body is uploaded again, so a tag taken earlier stops matching.
  ++version_;
  return Reply{.status = created ? 201 : 204, .headers = {{"ETag", etag_of(version_)}}};
}

// Takes no lock of its own: the public methods it calls do, and holding the mutex here would
// deadlock.
Reply SyncServerPeer::control(const Request& request) {
  // An empty, unreadable or non-object body counts as an empty object, so "/revoke" needs no body.
  auto body = base::json::parse(request.body.empty() ? "{}" : request.body);
  const Value args = body && body->is_object() ? std::move(*body) : Value::object();
  if (request.path == "/approve") return Reply{.status = approve(text_of(args, "userCode")) ? 204 : 404};
  if (request.path == "/deny") return Reply{.status = deny(text_of(args, "userCode")) ? 204 : 404};
  if (request.path == "/slow-down") {
    auto times = args.find("times");
    // A missing or unfit count means one slow-down. The value replaces the current count and is
    // not added to it.
    slow_down(times != args.end() && times->is_number_unsigned() ? times->get<std::size_t>() : 1);
    return Reply{.status = 204};
  }
  if (request.path == "/revoke") {
    revoke_tokens();
    return Reply{.status = 204};
  }
  if (request.path == "/script") {
    auto status = args.find("status");
    script(text_of(args, "path"), Reply{.status = status != args.end() && status->is_number_integer() ? status->get<int>() : 200,
                                        .body = text_of(args, "body")});
    return Reply{.status = 204};
  }
  if (request.path == "/file") {
    auto stored = file();
    if (!stored) return Reply{.status = 404};
    return Reply{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = *stored};
  }
  if (request.path == "/requests") {
    Value list = Value::array();
    for (const Request& r : requests()) {
      Value item = Value::object();
      item["method"] = r.method;
      item["path"] = r.path;
      item["authorization"] = r.header("Authorization").value_or("");
      item["contentType"] = r.header("Content-Type").value_or("");
      item["body"] = r.body;
      list.push_back(std::move(item));
    }
    return json_reply(list);
  }
  return Reply{.status = 404};
}

}  // namespace peers
