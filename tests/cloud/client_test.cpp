// The vendor cloud client against the cloud double: the nine paths, the
// method and headers, the size and time limits, how replies become answers
// and messages; and the payment page check.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cloud/client.h"
#include "cloud/settings.h"
#include "peers/cloud_peer.h"
#include "support/closed_port.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using peers::Reply;

constexpr std::string_view connection = "云连接中断；重试相同请求不会重复扣费";

struct CloudFixture {
  peers::CloudPeer peer;
  cloud::testing::ScopedSettings settings{peer.url(), {"checkout.stripe.com", "billing.stripe.com"}};

  std::expected<Value, std::string> call(std::string_view path, std::optional<Value> body = std::nullopt,
                                         std::optional<std::string_view> token = std::nullopt) {
    return cloud::request(path, body, token);
  }
  std::string error(std::string_view path, std::optional<Value> body = std::nullopt) {
    auto answer = call(path, std::move(body));
    EXPECT_FALSE(answer.has_value()) << path << " answered " << (answer ? base::json::compact(*answer) : "");
    return answer ? "" : answer.error();
  }
};

// A JSON string whose compact text is exactly `bytes` long.
Value text_of_size(std::size_t bytes) { return Value(std::string(bytes - 2, 'a')); }

TEST(CloudRequest, OnlyTheNinePathsExactlyAsWrittenAreSentAnywhere) {
  CloudFixture f;
  for (std::string_view path : {"/api/features/", "/API/FEATURES", "/api/features?x=1", "/api/features#a", "",
                                "/api/auth/device", "api/features", "/api/account/ai/", "//api/features",
                                "/api/features\n"}) {
    EXPECT_EQ(f.error(path), "云接口无效") << path;
  }
  EXPECT_TRUE(f.peer.requests().empty());

  for (std::string_view path : {"/api/auth/device/code", "/api/auth/device/token", "/api/auth/get-session",
                                "/api/auth/sign-out", "/api/features", "/api/account/balance",
                                "/api/account/checkout", "/api/account/portal", "/api/account/ai"}) {
    f.peer.script(std::string(path), peers::json_reply(Value{{"path", std::string(path)}}));
    auto answer = f.call(path);
    ASSERT_TRUE(answer.has_value()) << path << ": " << answer.error();
    EXPECT_EQ((*answer)["path"], std::string(path));
  }
  EXPECT_EQ(f.peer.requests().size(), 9u);
}

TEST(CloudRequest, ABodyMakesAPostOfJsonAndATokenABearerHeader) {
  CloudFixture f;
  ASSERT_TRUE(f.call("/api/features").has_value());
  ASSERT_TRUE(f.call("/api/features", Value::object()).has_value() == false);  // the double wants GET
  f.peer.script("/api/features", peers::json_reply(Value{{"ok", true}}));
  ASSERT_TRUE(f.call("/api/features", Value::object(), "token-of-twenty-bytes").has_value());

  auto seen = f.peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Content-Type").has_value());
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, "/api/features");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer token-of-twenty-bytes");
}

TEST(CloudRequest, ATokenThatCouldSplitAHeaderSendsNothing) {
  CloudFixture f;
  EXPECT_EQ(f.call("/api/account/balance", std::nullopt, "token\r\nX-Evil: 1").error(), connection);
  EXPECT_TRUE(f.peer.requests().empty());
}

TEST(CloudRequest, ABodyOfExactly262144BytesIsSentAndOneMoreIsNot) {
  CloudFixture f;
  f.peer.script("/api/account/ai", peers::json_reply(Value{{"result", 1}}), 0);
  ASSERT_TRUE(f.call("/api/account/ai", text_of_size(262'144)).has_value());
  EXPECT_EQ(f.error("/api/account/ai", text_of_size(262'145)), "云请求过大");
  auto seen = f.peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), 262'144u);
}

TEST(CloudRequest, AReplyOfExactlyOneMebibyteIsReadAndOneByteMoreIsRefused) {
  CloudFixture f;
  Reply full = peers::json_reply(Value{{"ai", true}});
  full.body.append(1'048'576 - full.body.size(), ' ');
  f.peer.script("/api/features", full);
  auto answer = f.call("/api/features");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(base::json::compact(*answer), R"({"ai":true})");

  full.body += ' ';
  full.chunk = 65'536;  // without a length announced, too
  f.peer.script("/api/features", full);
  EXPECT_EQ(f.error("/api/features"), "云响应过大");
}

TEST(CloudRequest, RepliesBecomeAnswersOrMessages) {
  const std::string chinese_600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "云";
    return s;
  }();
  struct Case {
    const char* name;
    std::string_view path;
    Reply reply;
    std::string expected;  // a compact JSON answer, or "!" + the message
  };
  const std::vector<Case> cases = {
      {"2xx with an array", "/api/features", peers::json_reply(Value::array({1, 2}), 201), "[1,2]"},
      {"2xx with a bare string", "/api/features", peers::json_reply(Value("x"), 299), R"("x")"},
      {"500 with a page", "/api/features",
       Reply{.status = 500, .headers = {{"Content-Type", "text/html"}}, .body = "<h1>oops</h1>"},
       "!官网未返回有效数据"},
      {"200 with an empty body", "/api/features", Reply{.status = 200}, "!官网未返回有效数据"},
      {"slow_down on the token path", "/api/auth/device/token",
       peers::json_reply(Value{{"error", "slow_down"}}, 400), R"({"pending":true})"},
      {"authorization_pending on the token path", "/api/auth/device/token",
       peers::json_reply(Value{{"error", "authorization_pending"}, {"message", "wait"}}, 428), R"({"pending":true})"},
      {"slow_down elsewhere", "/api/auth/get-session",
       peers::json_reply(Value{{"error", "slow_down"}, {"error_description", "too fast"}}, 400), "!too fast"},
      {"slow_down elsewhere without text", "/api/auth/get-session",
       peers::json_reply(Value{{"error", "slow_down"}}, 400), "!云请求失败，请登录或稍后重试"},
      {"another token error", "/api/auth/device/token",
       peers::json_reply(Value{{"error", "expired_token"}, {"error_description", "expired"}}, 400), "!expired"},
      {"message wins over error_description", "/api/account/balance",
       peers::json_reply(Value{{"message", "余额不足"}, {"error_description", "no"}}, 402), "!余额不足"},
      {"an empty message is the message", "/api/account/balance",
       peers::json_reply(Value{{"message", ""}, {"error_description", "no"}}, 400), "!"},
      {"a message that is no text", "/api/account/balance",
       peers::json_reply(Value{{"message", 7}, {"error_description", "no"}}, 400), "!no"},
      {"a 4xx that is an array", "/api/account/balance", peers::json_reply(Value::array({"message"}), 400),
       "!云请求失败，请登录或稍后重试"},
      {"a redirect is not followed", "/api/features",
       peers::json_reply(Value{{"message", "moved"}}, 302), "!moved"},
      {"600 characters are cut to 500", "/api/account/ai", peers::json_reply(Value{{"message", chinese_600}}, 400),
       std::string("!").append(chinese_600, 0, 1500)},
  };
  for (const Case& c : cases) {
    CloudFixture f;
    Reply reply = c.reply;
    if (c.name == std::string_view("a redirect is not followed")) reply.headers.push_back({"Location", "/api/features"});
    f.peer.script(std::string(c.path), reply);
    auto answer = f.call(c.path);
    std::string got = answer ? base::json::compact(*answer) : std::string("!").append(answer.error());
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(f.peer.requests().size(), 1u) << c.name;
  }
}

TEST(CloudRequest, AConnectionThatFailsBeforeAStatusOrBreaksInTheBodyHasItsOwnMessage) {
  {
    cloud::testing::ScopedSettings closed{"http://127.0.0.1:" + std::to_string(test_support::closed_port()), {}};
    EXPECT_EQ(cloud::request("/api/features", std::nullopt, std::nullopt).error(), connection);
  }
  CloudFixture f;
  cloud::testing::ScopedTimeLimit quick(300ms);
  f.peer.script("/api/account/ai", Reply{.hang = true});
  EXPECT_EQ(f.error("/api/account/ai", Value::object()), connection);
  f.peer.script("/api/features", Reply{.close = true});
  EXPECT_EQ(f.error("/api/features"), connection);
  Reply cut = peers::json_reply(Value{{"ai", true}, {"padding", std::string(1000, 'x')}});
  cut.cut_after = 100;
  f.peer.script("/api/features", cut);
  EXPECT_EQ(f.error("/api/features"), "云响应读取失败");
}

TEST(CloudRequest, TheClientHasTheRealLimits) {
  for (std::string_view path : {"/api/features", "/api/auth/device/token", "/api/account/checkout"}) {
    auto options = cloud::client_options(path);
    EXPECT_EQ(options.connect_limit, 10s) << path;
    EXPECT_EQ(options.overall_limit, 30s) << path;
    EXPECT_EQ(options.max_redirects, 0) << path;
  }
  EXPECT_EQ(cloud::client_options("/api/account/ai").overall_limit, 140s);
  EXPECT_EQ(cloud::client_options("/api/account/ai").connect_limit, 10s);
}

TEST(CloudRequest, TheDoublesDeviceLoginIsPendingUntilApproved) {
  CloudFixture f;
  auto started = f.call("/api/auth/device/code", Value{{"client_id", "vellamor-desktop"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  Value poll{{"client_id", "vellamor-desktop"},
             {"device_code", (*started)["device_code"]},
             {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  EXPECT_EQ(base::json::compact(f.call("/api/auth/device/token", poll).value()), R"({"pending":true})");
  f.peer.approve();
  auto token = f.call("/api/auth/device/token", poll);
  ASSERT_TRUE(token.has_value()) << token.error();
  std::string access = (*token)["access_token"];
  EXPECT_EQ((*f.call("/api/auth/get-session", std::nullopt, access))["user"]["email"], "user@example.net");
  EXPECT_EQ(f.call("/api/auth/device/token", poll).error(), "Invalid device code");
}

TEST(CloudRequest, OverHttpsTheCloudsCertificateMustBeTrusted) {
  test_support::TestCa ca;
  ASSERT_TRUE(ca.ok());
  peers::CloudPeer peer(0, ca.server_files());
  ASSERT_TRUE(peer.ok());
  cloud::testing::ScopedSettings settings{peer.url(), {}};
  ASSERT_TRUE(peer.url().starts_with("https://"));
  EXPECT_EQ(cloud::request("/api/features", std::nullopt, std::nullopt).error(), connection);
  base::http::trust_test_ca(ca.ca_pem());
  auto answer = cloud::request("/api/features", std::nullopt, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(base::json::compact(*answer), R"({"ai":true,"billing":true})");
}

// ------------------------------------------------------------ payment pages

struct Opener {
  std::vector<std::string> opened;
  bool fails = false;
  cloud::OpenUrl fn() {
    return [this](std::string_view url) -> std::expected<void, std::string> {
      opened.emplace_back(url);
      if (fails) return std::unexpected(std::string("no browser"));
      return {};
    };
  }
};

TEST(CloudPayment, OnlyAnHttpsPageOnAPaymentHostWithoutUserInformationIsOpened) {
  cloud::testing::ScopedSettings settings{"http://127.0.0.1:1", {"checkout.pay.example", "billing.pay.example"}};
  struct Case {
    std::string_view url;
    std::string_view opened;  // empty: refused with "付款地址无效"
  };
  const Case cases[] = {
      {"https://checkout.pay.example/c/pay/cs_1#frag", "https://checkout.pay.example/c/pay/cs_1#frag"},
      {"https://CHECKOUT.Pay.Example/c", "https://checkout.pay.example/c"},
      {"https://billing.pay.example:8443/p/session/x?y=1", "https://billing.pay.example:8443/p/session/x?y=1"},
      {"https://checkout.pay.example/a/../b", "https://checkout.pay.example/b"},
      {"http://checkout.pay.example/c", ""},
      {"HTTPS://evil.example/c", ""},
      {"https://checkout.pay.example.evil.example/c", ""},
      {"https://user@checkout.pay.example/c", ""},
      {"https://:secret@checkout.pay.example/c", ""},
      {"https://evil.example\\@checkout.pay.example/c", ""},
      {"not a url", ""},
      {"", ""},
      {" https://checkout.pay.example/c", ""},
      {"https://checkout.pay.example/c ", ""},
      {"https://checkout.pay.example/c\n", ""},
      {"https://checkout.pay.\texample/c", ""},
      {"https://checkout.pay.example/c\x7f", ""},
  };
  for (const Case& c : cases) {
    Opener opener;
    auto opened = cloud::open_payment(c.url, opener.fn());
    if (c.opened.empty()) {
      EXPECT_EQ(opened ? "" : opened.error(), "付款地址无效") << c.url;
      EXPECT_TRUE(opener.opened.empty()) << c.url;
    } else {
      EXPECT_TRUE(opened.has_value()) << c.url;
      EXPECT_EQ(opener.opened, std::vector<std::string>{std::string(c.opened)}) << c.url;
    }
  }
}

TEST(CloudPayment, AHandlerThatCannotBeLaunchedHasItsOwnMessage) {
  Opener opener;
  opener.fails = true;
  EXPECT_EQ(cloud::open_payment("https://checkout.stripe.com/c/pay/1", opener.fn()).error(), "无法打开付款页面");
  EXPECT_EQ(opener.opened.size(), 1u);
}

}  // namespace
