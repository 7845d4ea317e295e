// A self-hosted sync server for tests: the device login (a device code, then
// token polls answered "authorization_pending" or "slow_down" until the
// login is approved or denied) and the sync file at "/api/sync" under bearer
// authorisation, with strong ETags and conditional uploads.
//
//   POST /api/auth/device/code   {"client_id"} -> {"device_code", "user_code",
//                                "verification_uri", "interval", "expires_in"}
//   POST /api/auth/device/token  {"client_id", "device_code", "grant_type"} ->
//                                200 {"access_token", "token_type"} once approved;
//                                400 {"error"}: "authorization_pending", "slow_down",
//                                "access_denied", "expired_token", "invalid_request",
//                                "invalid_client", "unsupported_grant_type"
//   GET  /api/sync               404 (no file) or 200 with ETag "\"<n>\"";
//                                401 without a token it handed out
//   PUT  /api/sync               If-Match / If-None-Match "*" honoured (412
//                                otherwise), 201 on creation, 204 on replacement
//
// Request bodies must be JSON ("application/json"). Every request is
// recorded. A scripted reply for a path wins over the built-in answer, for
// answers a sound server never gives. Approval happens outside the program
// (on the server's page): here `approve`, or the control server.
//
// Used in-process by C++ tests and as the program `sync-server-peer` by the
// harness's shell tests (sync_server_peer_main.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peers/http_peer.h"

namespace peers {

class SyncServerPeer {
 public:
  explicit SyncServerPeer(std::uint16_t port = 0);

  bool ok() const { return server_.ok(); }
  // The server's origin, "http://127.0.0.1:<port>".
  std::string url() const { return server_.url(); }

  // Approves or denies the login showing `user_code`; false when no pending
  // login shows it.
  bool approve(const std::string& user_code);
  bool deny(const std::string& user_code);
  // The next `times` polls of a pending login are answered "slow_down".
  void slow_down(std::size_t times);
  // Forgets every access token handed out: the sync file answers 401 after.
  void revoke_tokens();
  // The stored sync file, none before the first upload.
  std::optional<std::string> file() const;
  // Queues `reply` for the next request to `path`.
  void script(std::string path, Reply reply);
  std::vector<Request> requests() const;

  // The control server's answer:
  //   POST /approve   {"userCode"}     POST /deny {"userCode"}
  //   POST /slow-down {"times"}        POST /revoke
  //   POST /script    {"path", "status", "body"}   (body: text, sent as JSON)
  //   GET  /file      the stored file, 404 when none
  //   GET  /requests  [{"method", "path", "authorization", "contentType", "body"}]
  Reply control(const Request& request);

 private:
  Reply answer(const Request& request);
  Reply device_code(const Request& request);
  Reply token(const Request& request);
  Reply sync_file(const Request& request);

  struct Login {
    std::string user_code;
    enum { pending, approved, denied, used } state = pending;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Login> logins_;  // by device code
  std::set<std::string> tokens_;
  std::size_t slow_downs_ = 0;
  std::size_t issued_ = 0;
  std::optional<std::string> file_;
  std::uint64_t version_ = 0;
  std::multimap<std::string, Reply> scripts_;
  std::vector<Request> requests_;
  Server server_;  // last: it stops (and joins its threads) before the state above goes
};

}  // namespace peers
