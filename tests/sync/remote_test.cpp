// The remote file protocol against a real WebDAV server (lighttpd) and, for
// the answers a sound server never gives, the scripted HTTP double.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "peers/http_peer.h"
#include "sync/remote.h"
#include "sync/webdav_server.h"

using namespace vellamor;

namespace {

sync::Config config_for(std::string url, std::string password = sync_test::WebDavServer::password) {
  sync::Config c;
  c.url = std::move(url);
  c.username = sync_test::WebDavServer::user;
  c.password = std::move(password);
  return c;
}

// The answer of a download: "none", "<etag> <body>", or the message.
std::string fetched(const base::http::Client& client, const sync::Config& config) {
  auto copy = sync::remote(client, config);
  if (!copy) return copy.error();
  if (!*copy) return "none";
  return (*copy)->etag + " " + (*copy)->body;
}

std::string uploaded(const base::http::Client& client, const sync::Config& config, std::string body,
                     std::optional<std::string> etag) {
  auto done = sync::put(client, config, std::move(body), etag);
  return done ? "ok" : done.error();
}

TEST(RemoteWebDav, ConditionalUploadsAndDownloads) {
  sync_test::WebDavServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto client = sync::client();
  ASSERT_TRUE(client);
  const auto config = config_for(server.url("vellamor.nivar-backup.json"));

  EXPECT_EQ(fetched(*client, config), "none");
  EXPECT_EQ(uploaded(*client, config, R"({"v":1})", std::nullopt), "ok");
  EXPECT_EQ(uploaded(*client, config, R"({"v":"other"})", std::nullopt), "远端又有更新，请重试同步");

  auto first = sync::remote(*client, config);
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error());
  EXPECT_EQ((*first)->body, R"({"v":1})");
  EXPECT_TRUE((*first)->etag.starts_with('"') && (*first)->etag.ends_with('"')) << (*first)->etag;

  EXPECT_EQ(uploaded(*client, config, R"({"v":22})", (*first)->etag), "ok");
  EXPECT_EQ(uploaded(*client, config, R"({"v":333})", (*first)->etag), "远端又有更新，请重试同步");
  auto second = sync::remote(*client, config);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->body, R"({"v":22})");
  EXPECT_NE((*second)->etag, (*first)->etag);

  const auto wrong = config_for(config.url, "wrong");
  EXPECT_EQ(fetched(*client, wrong), "WebDAV 返回 401");
  EXPECT_EQ(uploaded(*client, wrong, "{}", (*second)->etag), "WebDAV 上传返回 401");
  // A password that would need a control byte in its header is never sent.
  EXPECT_EQ(fetched(*client, config_for(config.url, "pw\r\nX: y")), "连接失败，稍后自动重试");
  EXPECT_EQ(uploaded(*client, config_for(config.url, "pw\x7f"), "{}", std::nullopt), "上传未确认，稍后自动重试");
  EXPECT_EQ(server.log().find("pw"), std::string::npos);
}

// A double that records every request and answers with `reply`.
struct Double {
  std::atomic<int> requests{0};
  std::mutex mutex;
  peers::Request last;
  peers::Reply reply;
  peers::Server server{[this](const peers::Request& r) {
    ++requests;
    std::lock_guard lock(mutex);
    last = r;
    return reply;
  }};
};

TEST(RemoteProtocol, WhatIsSent) {
  Double peer;
  ASSERT_TRUE(peer.server.ok());
  auto client = sync::client();
  ASSERT_TRUE(client);
  auto config = config_for(" " + peer.server.url() + "/a/../f.json");
  config.url = peer.server.url() + "/a/../f.json";
  peer.reply = {.status = 204};
  EXPECT_EQ(uploaded(*client, config, "{\"x\":1}", "\"e1\""), "ok");
  EXPECT_EQ(peer.last.method, "PUT");
  EXPECT_EQ(peer.last.target, "/f.json");  // the parsed address, dot segments resolved
  EXPECT_EQ(peer.last.header("Authorization"), "Basic YWxpY2U6YXBwLXBhc3N3b3JkLTE=");
  EXPECT_EQ(peer.last.header("Content-Type"), "application/json");
  EXPECT_EQ(peer.last.header("If-Match"), "\"e1\"");
  EXPECT_EQ(peer.last.header("If-None-Match"), std::nullopt);
  EXPECT_EQ(peer.last.body, "{\"x\":1}");
  std::vector<std::string> names;
  for (const auto& [name, value] : peer.last.headers) names.push_back(name);
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("Authorization"), at("Content-Type"));
  EXPECT_LT(at("Content-Type"), at("If-Match"));
  // A file created by an upload conditioned on its existing version: the
  // server never tested the condition.
  peer.reply = {.status = 201};
  EXPECT_EQ(uploaded(*client, config, "{}", "\"e1\""), sync::msg_conditions_ignored);

  config.kind = "server";
  config.username = "";
  config.password = "tok";
  peer.reply = {.status = 204};
  EXPECT_EQ(uploaded(*client, config, "{}", std::nullopt), "ok");
  EXPECT_EQ(peer.last.header("Authorization"), "Bearer tok");
  EXPECT_EQ(peer.last.header("If-None-Match"), "*");

  peer.reply = {.status = 404};
  EXPECT_EQ(fetched(*client, config), "none");
  EXPECT_EQ(peer.last.method, "GET");
  EXPECT_EQ(peer.last.header("Accept-Encoding"), "identity");

  // An empty password still sends the user name and the colon.
  peer.reply = {.status = 404};
  auto empty = config_for(peer.server.url() + "/f", "");
  EXPECT_EQ(fetched(*client, empty), "none");
  EXPECT_EQ(peer.last.header("Authorization"), "Basic YWxpY2U6");
}

TEST(RemoteProtocol, DownloadAnswers) {
  Double peer;
  ASSERT_TRUE(peer.server.ok());
  auto client = sync::client();
  ASSERT_TRUE(client);
  const auto webdav = config_for(peer.server.url() + "/f");
  auto server_kind = webdav;
  server_kind.kind = "server";
  const std::string weak = "WebDAV 未提供强 ETag，无法保护并发修改";
  struct Case {
    std::string name;
    peers::Reply reply;
    bool server_kind;
    std::string result;
  };
  const Case cases[] = {
      {"strong", {.status = 200, .headers = {{"ETag", "\"a b\""}}, .body = "{}"}, false, "\"a b\" {}"},
      {"206 counts as success", {.status = 206, .headers = {{"ETag", "\"x\""}}, .body = "{}"}, false, "\"x\" {}"},
      {"weak", {.status = 200, .headers = {{"ETag", "W/\"x\""}}, .body = "{}"}, false, weak},
      {"weak, the body never read",
       {.status = 200, .headers = {{"ETag", "W/\"x\""}}, .body = std::string(1000, 'a'), .cut_after = 1},
       false,
       weak},
      {"unquoted", {.status = 200, .headers = {{"ETag", "x"}}, .body = "{}"}, false, weak},
      {"one quote", {.status = 200, .headers = {{"ETag", "\""}}, .body = "{}"}, false, weak},
      {"empty", {.status = 200, .headers = {{"ETag", ""}}, .body = "{}"}, false, weak},
      {"non-ASCII", {.status = 200, .headers = {{"ETag", "\"\xc3\xa9\""}}, .body = "{}"}, false, weak},
      {"no ETag", {.status = 200, .body = "{}"}, false, weak},
      {"401 webdav", {.status = 401}, false, "WebDAV 返回 401"},
      {"401 server", {.status = 401}, true, "服务器登录已过期，请重新连接"},
      {"403 server", {.status = 403}, true, "WebDAV 返回 403"},
      {"302 not followed", {.status = 302, .headers = {{"Location", "/g"}}}, false, "WebDAV 返回 302"},
      {"500", {.status = 500}, false, "WebDAV 返回 500"},
      {"declared too large",
       {.status = 200, .headers = {{"ETag", "\"x\""}, {"Content-Length", "134217729"}}, .cut_after = 0},
       false,
       "同步文件过大"},
      {"not UTF-8", {.status = 200, .headers = {{"ETag", "\"x\""}}, .body = "{\"\xff\"}"}, false, "远端文件编码无效"},
      {"cut short",
       {.status = 200, .headers = {{"ETag", "\"x\""}}, .body = std::string(1000, 'a'), .cut_after = 10},
       false,
       "同步下载失败"},
      {"closed before a status", {.close = true}, false, "连接失败，稍后自动重试"},
  };
  for (const Case& c : cases) {
    peer.reply = c.reply;
    EXPECT_EQ(fetched(*client, c.server_kind ? server_kind : webdav), c.result) << c.name;
  }
}

TEST(RemoteProtocol, UploadAnswers) {
  Double peer;
  ASSERT_TRUE(peer.server.ok());
  auto client = sync::client();
  ASSERT_TRUE(client);
  auto config = config_for(peer.server.url() + "/f");
  const std::pair<int, std::string> cases[] = {
      {200, "ok"}, {201, "ok"}, {204, "ok"}, {412, "远端又有更新，请重试同步"},
      {401, "WebDAV 上传返回 401"}, {302, "WebDAV 上传返回 302"}, {507, "WebDAV 上传返回 507"},
  };
  for (const auto& [status, result] : cases) {
    for (const char* kind : {"webdav", "server"}) {
      config.kind = kind;
      peer.reply = {.status = status};
      EXPECT_EQ(uploaded(*client, config, "{}", std::nullopt), result) << status << " " << kind;
    }
  }
}

TEST(RemoteProtocol, ARequestGetsFortySeconds) {
  auto client = sync::client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().overall_limit, std::chrono::seconds(40));
  EXPECT_EQ(client->options().connect_limit, std::chrono::seconds(40));
  EXPECT_EQ(client->options().max_redirects, 0);
}

TEST(RemoteProtocol, AServerThatNeverAnswers) {
  Double peer;
  ASSERT_TRUE(peer.server.ok());
  sync::testing::ScopedRequestLimit limit(std::chrono::milliseconds(300));
  auto client = sync::client();
  ASSERT_TRUE(client);
  const auto config = config_for(peer.server.url() + "/f");
  peer.reply = {.hang = true};
  EXPECT_EQ(fetched(*client, config), "连接失败，稍后自动重试");
  EXPECT_EQ(uploaded(*client, config, "{}", std::nullopt), "上传未确认，稍后自动重试");
  // A body that stops coming is a failed download.
  peer.reply = {.status = 200,
                .headers = {{"ETag", "\"x\""}},
                .body = std::string(100, 'a'),
                .chunk = 10,
                .chunk_delay = std::chrono::milliseconds(200)};
  EXPECT_EQ(fetched(*client, config), "同步下载失败");
}

}  // namespace
