// The self-hosted server's device login against the sync server double: the
// origin rules, the device code, token polls while the login waits, the
// settings an approved login stores, and the replies a sound server never
// gives.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "peers/model_peer.h"
#include "peers/sync_server_peer.h"
#include "support/closed_port.h"
#include "sync/device_login.h"
#include "sync/pass.h"
#include "vault/service_support.h"

using namespace vellamor;

namespace {

// For an address that can be read but is no acceptable origin: remote plain http, another scheme,
// or a path, query, fragment or user part. Unreadable input gets a different message.
constexpr std::string_view refused = "填写服务器 IP＋端口或域名，远程连接需要 HTTPS";

std::string origin(std::string_view address) {
  auto made = sync::server_origin(address);
  return made ? *made : made.error();
}

// The message of a sync pass, empty when it completed.
std::string pass_message(vault::VaultService& vault) {
  auto pass = sync::run(vault, std::nullopt);
  return pass ? std::string() : pass.error();
}

std::string started(std::string_view address) {
  auto login = sync::server_start(address);
  return login ? base::json::to_compact(*login) : login.error();
}

// "pending", "<kind> <url> <username> <automatic>" once approved, or the message.
std::string polled(vault::VaultService& vault, std::string_view address, std::string_view code,
                   bool automatic = false) {
  // Also checks that the two members agree: a pending poll must carry no status and a finished one
  // must. Either mismatch gives a text that no test expects.
  auto poll = sync::server_poll(vault, address, code, automatic);
  if (!poll) return poll.error();
  if (poll->pending) return poll->status ? "pending with a status" : "pending";
  if (!poll->status) return "approved without a status";
  return poll->status->kind + " " + poll->status->url + " [" + poll->status->username + "] " +
         (poll->status->automatic ? "automatic" : "manual");
}

// Without a scheme https is assumed, even for a bare IP address with a port. The origin is
// normalised: scheme and host in lower case, the default port 443 and a final slash dropped. The
// sync file address in configure, by contrast, keeps its case.
TEST(ServerOrigin, WhatTheUserTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sync.example", "https://sync.example"},
      {" sync.example/ ", "https://sync.example"},
      {"sync.example:8443", "https://sync.example:8443"},
      {"203.0.113.7:9000", "https://203.0.113.7:9000"},
      {"https://sync.example:443/", "https://sync.example"},
      {"HTTPS://Sync.Example", "https://sync.example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1"},
      {"http://[::1]:5", "http://[::1]:5"},
      {"http://example.com", refused},
      {"http://127.0.0.2", refused},
      {"https://sync.example/api", refused},
      {"https://sync.example/?", refused},
      {"https://sync.example/?a=1", refused},
      {"https://sync.example#", refused},
      {"https://me@sync.example", refused},
      {"https://:pw@sync.example", refused},
      {"ftp://sync.example", refused},
      {"", "服务器地址无效"},
      {"https://", "服务器地址无效"},
      {"exa mple", "服务器地址无效"},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(origin(typed), expected) << typed;
}

// Each test gets its own server double and vault, so recorded requests, scripted replies and
// stored settings do not leak between tests.
struct DeviceLoginTest : ::testing::Test {
  peers::SyncServerPeer server;
  vault_test::VaultDir vault;
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(vault.create());
  }
  // The origin as the user might type it, with a trailing slash.
  std::string address() const { return server.url() + "/"; }
  std::string outcome_of_status() {
    auto status = sync::status(vault.service);
    if (!status) return status.error();
    return status->configured ? "configured" : "unconfigured";
  }
};

// Follows one login from start to expiry. The order matters: each step uses the state the previous
// one left in the double and in the vault.
TEST_F(DeviceLoginTest, PendingUntilApprovedThenSyncedAsServer) {
  auto login = sync::server_start(address());
  ASSERT_TRUE(login) << login.error();
  // The typed slash is gone; the polls below reuse this origin.
  EXPECT_EQ(login->url, server.url());
  // The separate test for emptiness is needed because an empty user code is accepted, as
  // DeviceCodeReplies shows.
  EXPECT_TRUE(sync::valid_user_code(login->user_code) && !login->user_code.empty());
  EXPECT_EQ(login->verification_url, server.url() + "/?device=1&user_code=" + login->user_code);
  // A snapshot: later requests do not appear in it, so it is fetched again after the approval.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/auth/device/code");
  EXPECT_EQ(requests[0].body, R"({"client_id":"vellamor-sync"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));

  EXPECT_EQ(polled(vault.service, login->url, login->device_code), "pending");
  // The next poll is answered "slow_down" instead of "authorization_pending"; the caller must see
  // no difference.
  server.slow_down(1);
  EXPECT_EQ(polled(vault.service, login->url, login->device_code), "pending");
  EXPECT_EQ(base::json::to_compact(sync::DevicePoll{}), R"({"pending":true})");
  // Polling a waiting login must not store any settings.
  EXPECT_EQ(outcome_of_status(), "unconfigured");

  ASSERT_TRUE(server.approve(login->user_code));
  // The final argument asks for automatic sync and has to come back in the stored status. The user
  // name is empty because a token alone identifies the login.
  EXPECT_EQ(polled(vault.service, login->url, login->device_code, true),
            "server " + server.url() + "/api/sync [] automatic");
  requests = server.requests();
  // The last recorded request is the poll that succeeded, since nothing was sent after it.
  EXPECT_EQ(requests.back().body, R"({"client_id":"vellamor-sync","device_code":")" + login->device_code +
                                      R"(","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  EXPECT_FALSE(requests.back().header("Authorization"));
  auto state = sync::read(vault.service);
  ASSERT_TRUE(state && *state);
  // The access token is kept as the password of the configuration; "token-" is the prefix the
  // double gives its tokens.
  EXPECT_TRUE((*state)->config.password.starts_with("token-"));

  // The token opens the sync file; once the server forgets it, the pass says so.
  auto pass = sync::run(vault.service, std::nullopt);
  // The double holds no file before this pass, so the file found below was uploaded by it. The
  // second pass meets an existing file and must complete as well.
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_TRUE(server.file());
  EXPECT_EQ(pass_message(vault.service), "");
  // The stored token is unchanged but the double now answers it with 401, which the pass reports
  // as an expired login.
  server.revoke_tokens();
  EXPECT_EQ(pass_message(vault.service), "服务器登录已过期，请重新连接");

  // A used or unknown device code is over.
  EXPECT_EQ(polled(vault.service, login->url, login->device_code), "授权已过期或被拒绝，请重新连接");
}

// A denial gives the same message as an expired code, and nothing is stored.
TEST_F(DeviceLoginTest, DeniedLogin) {
  auto login = sync::server_start(address());
  ASSERT_TRUE(login) << login.error();
  ASSERT_TRUE(server.deny(login->user_code));
  EXPECT_EQ(polled(vault.service, login->url, login->device_code), "授权已过期或被拒绝，请重新连接");
  EXPECT_EQ(outcome_of_status(), "unconfigured");
}

TEST_F(DeviceLoginTest, DeviceCodeReplies) {
  // One character over the limit of 500. The row that uses substr(1) sends exactly 500 and is
  // accepted.
  const std::string long_code(501, 'd');
  struct Case {
    peers::Reply reply;
    std::string expected;  // the user code shown, or the message
  };
  // The status counts before the body: the first row fails although its codes are well formed. The
  // redirect is reported as a failure. A user code may have up to 32 characters, and a hyphen is
  // fine while an underscore or space is not. It may be empty, but a missing or null one is
  // refused.
  const Case cases[] = {
      {{.status = 500, .body = R"({"device_code":"d","user_code":"A"})"}, "服务器授权暂不可用"},
      {{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}}, "服务器授权暂不可用"},
      {{.body = "not json"}, "服务器响应无效"},
      {{.body = R"({"user_code":"A"})"}, "设备码无效"},
      {{.body = R"({"device_code":"","user_code":"A"})"}, "设备码无效"},
      {{.body = R"({"device_code":7,"user_code":"A"})"}, "设备码无效"},
      {{.body = R"({"device_code":")" + long_code + R"(","user_code":"A"})"}, "设备码无效"},
      {{.body = R"({"device_code":")" + long_code.substr(1) + R"(","user_code":"A-1"})"}, "A-1"},
      {{.body = R"({"device_code":"d"})"}, "显示码无效"},
      {{.body = R"({"device_code":"d","user_code":"AB_CD"})"}, "显示码无效"},
      {{.body = R"({"device_code":"d","user_code":"AB CD"})"}, "显示码无效"},
      {{.body = R"({"device_code":"d","user_code":null})"}, "显示码无效"},
      {{.body = R"({"device_code":"d","user_code":")" + std::string(33, 'A') + R"("})"}, "显示码无效"},
      {{.body = R"({"device_code":"d","user_code":")" + std::string(32, 'A') + R"("})"}, std::string(32, 'A')},
      {{.body = R"({"device_code":"d","user_code":""})"}, ""},
  };
  for (const Case& c : cases) {
    // The double uses up a scripted reply with one request, so each row queues its own.
    server.script("/api/auth/device/code", c.reply);
    auto login = sync::server_start(address());
    const std::string got = login ? login->user_code : login.error();
    EXPECT_EQ(got, c.expected) << c.reply.body;
    if (login) {
      // The scripted bodies name no verification address, so the client must build this one from
      // the origin and the user code.
      EXPECT_EQ(login->verification_url, server.url() + "/?device=1&user_code=" + c.expected);
    }
  }
}

TEST_F(DeviceLoginTest, TokenReplies) {
  // The longest token accepted, 8192 characters; one row adds a single "t" and is refused.
  const std::string token(8192, 't');
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The error name decides and not the status: "slow_down" under 428 still means pending, while
  // the same kind of name in other letter case ends the login. A body that is not JSON has its own
  // message under 400 and 200 alike.
  const Case cases[] = {
      {400, R"({"error":"authorization_pending"})", "pending"},
      {428, R"({"error":"slow_down"})", "pending"},
      {400, R"({"error":"expired_token"})", "授权已过期或被拒绝，请重新连接"},
      {400, R"({"error":"access_denied"})", "授权已过期或被拒绝，请重新连接"},
      {400, R"({})", "授权已过期或被拒绝，请重新连接"},
      {500, R"({"error":"Authorization_Pending"})", "授权已过期或被拒绝，请重新连接"},
      {400, "pending", "授权响应无效"},
      {200, "", "授权响应无效"},
      {200, R"({"token_type":"Bearer"})", "授权会话缺失"},
      {200, R"({"access_token":""})", "授权会话缺失"},
      {200, R"({"access_token":42})", "授权会话缺失"},
      {200, R"({"access_token":")" + token + "t\"}", "授权会话缺失"},
      {200, R"({"access_token":")" + token + "\"}", "server " + server.url() + "/api/sync [] manual"},
  };
  for (const Case& c : cases) {
    server.script("/api/auth/device/token", {.status = c.status, .body = c.body});
    // The device code can be made up, because the scripted reply is sent before the double looks
    // for a login.
    EXPECT_EQ(polled(vault.service, server.url(), "some-device-code"), c.expected) << c.status << " " << c.body;
  }
  // Just the last row is accepted, so the stored password must be its full token.
  auto state = sync::read(vault.service);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->config.password, token);
}

// Bad device codes, refused origins and a locked vault must be caught locally. The vault is locked
// last, so that its message cannot hide the others.
TEST_F(DeviceLoginTest, RefusedBeforeAnyRequest) {
  EXPECT_EQ(polled(vault.service, server.url(), ""), "设备码无效");
  EXPECT_EQ(polled(vault.service, server.url(), std::string(501, 'd')), "设备码无效");
  EXPECT_EQ(polled(vault.service, "http://sync.example", "d"), refused);
  EXPECT_EQ(started("http://sync.example"), refused);
  EXPECT_EQ(started("https://sync.example/api/sync"), refused);
  vault.service.lock();
  EXPECT_EQ(polled(vault.service, server.url(), "d"), "Vault 已锁定，请重新解锁");
  // Proves it for the polls aimed at the double, which would have recorded them.
  EXPECT_TRUE(server.requests().empty());
}

// Uses no fixture, as no server may answer here.
TEST(DeviceLogin, NoServerListening) {
  const std::string address = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  EXPECT_EQ(started(address), "连接服务器失败");
  vault_test::VaultDir vault;
  // The vault must exist and be open: a locked one is reported before a connection is tried.
  ASSERT_TRUE(vault.create());
  EXPECT_EQ(polled(vault.service, address, "d"), "连接服务器失败");
}

}  // namespace
