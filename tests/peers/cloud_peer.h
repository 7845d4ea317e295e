// The vendor cloud for tests: a working service on every path the program
// calls, answering as the client relies on it.
//
//   POST /api/auth/device/code   {"client_id":"vellamor-desktop"} -> device_code, user_code,
//                                 expires_in 600, interval 7
//   POST /api/auth/device/token  client_id, device_code, grant_type -> 400 "authorization_pending"
//                                 until `approve`, then once access_token, expires_in 3600
//   GET  /api/auth/get-session   bearer of an issued token -> {"user":{"email"}}
//   POST /api/auth/sign-out      bearer of an issued token -> the token stops working
//   GET  /api/features           -> {"ai":true,"billing":true}
//   GET  /api/account/balance    current token -> {"credits":1000}
//   POST /api/account/checkout   current token -> {"url": a page on the checkout host}
//   POST /api/account/portal     current token -> {"url": a page on the billing host}
//   POST /api/account/ai         current token -> {"requestId": the body's, "result": {...}}
// A refusal is a 4xx with a "message" (401 without a current token, 404 for
// any other path, 405 for another method, 400 for a malformed body).
//
// Every request is recorded, and scripted replies (peers/scripts.h) win over
// the answers above. Used in-process by C++ tests and as the program
// `cloud-peer` by the harness's shell tests, through its control server.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peers/http_peer.h"
#include "peers/scripts.h"

namespace peers {

class CloudPeer {
 public:
  // With `tls` it speaks HTTPS only, as the real service does.
  explicit CloudPeer(std::uint16_t port = 0, std::optional<TlsFiles> tls = std::nullopt);

  bool ok() const { return server_.ok(); }
  std::string url() const { return server_.url(); }

  // The user approves every device code issued so far in the browser.
  void approve();
  // The e-mail of the account that signs in ("user@example.net" by default).
  void set_email(std::string email);
  // Device codes are approved as they are issued (a harness run cannot click
  // in the browser between two commands).
  void set_approve_at_once(bool at_once);
  void script(std::string path, Reply reply, std::size_t times = 1, std::string method = "");
  std::vector<Request> requests() const;
  // Forgets scripts, requests, device codes and tokens.
  void reset();

  // The control server's answer: those of peers/scripts.h, and
  //   POST /approve  approves every device code issued so far
  //   POST /state    {"email"? text, "approveAtOnce"? bool (codes are approved as they are issued)}
  Reply control(const Request& request);

 private:
  Reply answer(const Request& request);

  Scripts scripts_;
  mutable std::mutex mutex_;  // guards the members below
  std::uint64_t issued_ = 0;
  std::map<std::string, bool> device_codes_;  // code -> approved
  std::set<std::string> tokens_;               // issued and not signed out
  std::string email_;
  bool approve_at_once_ = false;
  Server server_;  // last: it stops (and joins its threads) before the state above goes
};

}  // namespace peers
