// The vendor cloud commands through the command table, against the cloud
// double: the device sign-in with its pending login and pending session,
// the account commands, the web pages.
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "cloud/settings.h"
#include "peers/cloud_peer.h"
#include "shell_fixture.h"
#include "vault/device_protect.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using desktop_test::ShellFixture;

constexpr std::string_view connection = "云连接中断；重试相同请求不会重复扣费";
constexpr std::string_view sign_in_first = "请先在设置中登录官网云账户";

std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct CloudFixture : ShellFixture {
  peers::CloudPeer peer;
  cloud::testing::ScopedSettings settings{peer.url(), {"checkout.stripe.com", "billing.stripe.com"}};
  // The wall clock, moved by hand on this thread.
  base::WallTime now{std::chrono::milliseconds(real_now_ms())};
  base::ScopedWallClock clock{[this] { return now; }};

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  }
  std::optional<cloud::CloudSession> stored() {
    auto snapshot = (*shell.state.vault->lock())->load();
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? snapshot->cloud_session : std::nullopt;
  }
  void store(const cloud::CloudSession& session) {
    ASSERT_TRUE((*shell.state.vault->lock())->set_cloud_session(session).has_value());
  }
  std::uint64_t revision() { return (*shell.state.vault->lock())->load()->revision; }
  bool flow_pending() { return shell.state.device_flow->lock()->operator*().has_value(); }
  std::optional<cloud::CloudSession> pending() { return **shell.state.pending_cloud->lock(); }
  // Start, approve, poll: the sign-in as the page runs it.
  std::string sign_in() {
    ok("cloud_device_start");
    peer.approve();
    return ok("cloud_device_poll");
  }
};

void script_device(peers::CloudPeer& peer, Value answer) { peer.script("/api/auth/device/code", peers::json_reply(answer)); }

// ------------------------------------------------------------ device sign-in

TEST(CloudSignIn, AGoodStartStoresTheLoginOpensTheDevicePageAndAnswersTheUserCode) {
  CloudFixture f;
  EXPECT_EQ(f.ok("cloud_device_start"), R"({"expiresIn":600,"interval":5,"userCode":"WDJB-MJH1"})");
  EXPECT_EQ(f.platform.take_effects(),
            std::vector<std::string>{"open " + f.peer.url() + "/device?user_code=WDJB-MJH1 nowait"});
  auto seen = f.peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"client_id":"vellamor-desktop"})");
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
  auto held = f.shell.state.device_flow->lock();
  const auto& flow = **held;
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(flow->device_code.view(), "device-code-1");
  EXPECT_EQ(flow->expires_at, f.now_ms() + 600'000);
}

TEST(CloudSignIn, TheDeviceAnswerIsCheckedInOrderAndAFailureKeepsTheEarlierLogin) {
  struct Case {
    const char* name;
    Value answer;
    std::string expected;  // an error, or empty: accepted
  };
  auto device = [](Value code, Value user, Value expires) {
    Value v = Value::object();
    if (!code.is_null()) v["device_code"] = code;
    if (!user.is_null()) v["user_code"] = user;
    if (!expires.is_null()) v["expires_in"] = expires;
    return v;
  };
  const std::vector<Case> cases = {
      {"letters, digits, hyphen, 16 bytes", device("d", "abcDEF-012345678", 900), ""},
      {"an empty user code", device("d", "", 1), ""},
      {"an empty device code", device("", "A", 1), ""},
      {"an underscore", device("d", "AB_C", 600), "设备响应无效"},
      {"a space", device("d", "AB C", 600), "设备响应无效"},
      {"a non-ASCII letter", device("d", "ABÇ", 600), "设备响应无效"},
      {"17 bytes", device("d", std::string(17, 'A'), 600), "设备响应无效"},
      {"a device code of 501 bytes", device(std::string(501, 'd'), "A", 600), "设备响应无效"},
      {"no device code", device(nullptr, "A", 600), "设备码缺失"},
      {"a device code that is a number", device(7, "A", 600), "设备码缺失"},
      {"no user code", device("d", nullptr, 600), "设备显示码缺失"},
      {"a bad user code beats a bad expiry", device("d", "A_", 0), "设备响应无效"},
      {"expires_in 901", device("d", "A", 901), "设备有效期无效"},
      {"expires_in 0", device("d", "A", 0), "设备有效期无效"},
      {"expires_in -5", device("d", "A", -5), "设备有效期无效"},
      {"expires_in 60.5", device("d", "A", 60.5), "设备有效期无效"},
      {"expires_in as text", device("d", "A", "900"), "设备有效期无效"},
      {"no expires_in", device("d", "A", nullptr), "设备有效期无效"},
      {"an array", Value::array({"d"}), "设备码缺失"},
  };
  for (const Case& c : cases) {
    CloudFixture f;
    f.ok("cloud_device_start");
    f.platform.take_effects();
    script_device(f.peer, c.answer);
    if (c.expected.empty()) {
      EXPECT_NE(f.ok("cloud_device_start").find(R"("interval":5)"), std::string::npos) << c.name;
      EXPECT_EQ(f.shell.state.device_flow->lock()->operator*()->device_code.view(), c.answer["device_code"].get<std::string>())
          << c.name;
    } else {
      EXPECT_EQ(f.error("cloud_device_start"), c.expected) << c.name;
      EXPECT_EQ(f.shell.state.device_flow->lock()->operator*()->device_code.view(), "device-code-1") << c.name;
      EXPECT_TRUE(f.platform.take_effects().empty()) << c.name;
    }
  }
}

TEST(CloudSignIn, ABrowserThatCannotOpenStillLeavesALoginThePollsComplete) {
  CloudFixture f;
  f.create();
  f.platform.script().opener_fails = true;
  EXPECT_EQ(f.error("cloud_device_start"), "无法打开系统浏览器");
  EXPECT_EQ(f.ok("cloud_device_poll"), R"({"pending":true})");
  f.peer.approve();
  EXPECT_EQ(f.ok("cloud_device_poll"), R"({"connected":true})");
}

TEST(CloudSignIn, PollingNeedsALoginThatHasNotRunOutAndSendsNothingOtherwise) {
  CloudFixture f;
  EXPECT_EQ(f.error("cloud_device_poll"), "请先发起桌面登录");
  f.ok("cloud_device_start");
  f.now += 600s - 1ms;
  EXPECT_EQ(f.ok("cloud_device_poll"), R"({"pending":true})");
  f.now += 1ms;
  EXPECT_EQ(f.error("cloud_device_poll"), "设备码已过期，请重新连接");
  EXPECT_EQ(f.error("cloud_device_poll"), "设备码已过期，请重新连接");
  EXPECT_TRUE(f.flow_pending());
  EXPECT_EQ(f.peer.requests().size(), 2u);  // the start and the one poll in time
}

TEST(CloudSignIn, APendingTokenAnswerPassesAsItCameAndTheTokenRequestIsTheGrant) {
  CloudFixture f;
  f.ok("cloud_device_start");
  EXPECT_EQ(f.ok("cloud_device_poll"), R"({"pending":true})");
  f.peer.script("/api/auth/device/token", peers::json_reply(Value{{"pending", true}, {"extra", 1}}));
  EXPECT_EQ(f.ok("cloud_device_poll"), R"({"extra":1,"pending":true})");
  f.peer.script("/api/auth/device/token", peers::json_reply(Value{{"error", "expired_token"}, {"message", "码已失效"}}, 400));
  EXPECT_EQ(f.error("cloud_device_poll"), "码已失效");
  EXPECT_TRUE(f.flow_pending());
  auto seen = f.peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].body,
            R"({"client_id":"vellamor-desktop","device_code":"device-code-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

TEST(CloudSignIn, ApprovedWithAnUnlockedVaultStoresTheSessionAndEndsTheLogin) {
  CloudFixture f;
  f.create();
  auto before = f.revision();
  EXPECT_EQ(f.sign_in(), R"({"connected":true})");
  EXPECT_EQ(f.revision(), before + 1);
  auto session = f.stored();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->email, "user@example.net");
  EXPECT_EQ(session->expires_at, f.now_ms() + 3'600'000);
  EXPECT_TRUE(session->token.view().starts_with("access-token-"));
  auto seen = f.peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/api/auth/get-session");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + std::string(session->token.view()));
  EXPECT_FALSE(f.flow_pending());
  EXPECT_FALSE(f.pending().has_value());
  EXPECT_EQ(f.error("cloud_device_poll"), "请先发起桌面登录");
  auto status = f.ok("cloud_status");
  EXPECT_EQ(status, R"({"connected":true,"email":"user@example.net","expiresAt":)" + std::to_string(session->expires_at) + "}");
}

TEST(CloudSignIn, ApprovedWhileLockedTheSessionWaitsAndAttachesAtUnlock) {
  CloudFixture f;
  f.create();
  f.ok("lock_vault");
  EXPECT_EQ(f.sign_in(), R"({"connected":true})");
  ASSERT_TRUE(f.pending().has_value());
  EXPECT_FALSE(f.flow_pending());
  EXPECT_EQ(f.error("cloud_status"), "Vault 已锁定");
  f.ok("unlock_vault", desktop_test::password_args);
  EXPECT_FALSE(f.pending().has_value());
  EXPECT_NE(f.ok("cloud_status").find(R"("connected":true,"email":"user@example.net")"), std::string::npos);
}

TEST(CloudSignIn, ASessionThatRanOutBeforeTheUnlockIsDroppedAndTheVaultOpens) {
  CloudFixture f;
  f.create();
  f.ok("lock_vault");
  f.sign_in();
  f.now += 3600s;
  // attach_cloud_sign_in reads the same wall clock.
  EXPECT_EQ(f.error("unlock_vault", desktop_test::password_args), "官网登录已过期，请重新登录");
  EXPECT_TRUE((*f.shell.state.vault->lock())->unlocked());
  EXPECT_FALSE(f.stored().has_value());
  EXPECT_FALSE(f.pending().has_value());
}

TEST(CloudSignIn, TheTokenAndSessionAnswersAreChecked) {
  struct Case {
    const char* name;
    Value token;
    Value session;  // null: the double's own
    std::string expected;
  };
  const std::string token(40, 't');
  const std::vector<Case> cases = {
      {"31 days", Value{{"access_token", token}, {"expires_in", 2'678'400}}, nullptr, ""},
      {"31 days and a second", Value{{"access_token", token}, {"expires_in", 2'678'401}}, nullptr, "云会话有效期无效"},
      {"an expiry of 0", Value{{"access_token", token}, {"expires_in", 0}}, nullptr, "云会话有效期无效"},
      {"a fractional expiry", Value{{"access_token", token}, {"expires_in", 10.5}}, nullptr, "云会话有效期无效"},
      {"no access token", Value{{"expires_in", 10}}, nullptr, "云会话缺失"},
      {"a session without a user", Value{{"access_token", token}, {"expires_in", 10}}, Value{{"email", "a@b.c"}},
       "云账户缺失"},
      {"an e-mail that is no text", Value{{"access_token", token}, {"expires_in", 10}},
       Value{{"user", Value{{"email", 5}}}}, "云账户缺失"},
      {"an e-mail of any form", Value{{"access_token", token}, {"expires_in", 10}},
       Value{{"user", Value{{"email", "not an address"}}}}, ""},
      {"a token of 19 bytes", Value{{"access_token", std::string(19, 't')}, {"expires_in", 10}},
       Value{{"user", Value{{"email", "a@b.c"}}}}, "云会话损坏，请重新登录"},
  };
  for (const Case& c : cases) {
    CloudFixture f;
    f.create();
    f.ok("cloud_device_start");
    f.peer.script("/api/auth/device/token", peers::json_reply(c.token));
    if (!c.session.is_null()) f.peer.script("/api/auth/get-session", peers::json_reply(c.session));
    else f.peer.script("/api/auth/get-session", peers::json_reply(Value{{"user", Value{{"email", "a@b.c"}}}}));
    if (c.expected.empty()) {
      EXPECT_EQ(f.ok("cloud_device_poll"), R"({"connected":true})") << c.name;
      EXPECT_TRUE(f.stored().has_value()) << c.name;
    } else {
      EXPECT_EQ(f.error("cloud_device_poll"), c.expected) << c.name;
      EXPECT_FALSE(f.stored().has_value()) << c.name;
      EXPECT_TRUE(f.flow_pending()) << c.name;
    }
  }
}

TEST(CloudSignIn, AShortTokenWaitsWhileLockedAndIsRefusedAtTheUnlock) {
  CloudFixture f;
  f.create();
  f.ok("lock_vault");
  f.ok("cloud_device_start");
  f.peer.script("/api/auth/device/token", peers::json_reply(Value{{"access_token", std::string(19, 't')}, {"expires_in", 60}}));
  f.peer.script("/api/auth/get-session", peers::json_reply(Value{{"user", Value{{"email", "a@b.c"}}}}));
  EXPECT_EQ(f.ok("cloud_device_poll"), R"({"connected":true})");
  EXPECT_EQ(f.error("unlock_vault", desktop_test::password_args), "云会话损坏，请重新登录");
  EXPECT_TRUE((*f.shell.state.vault->lock())->unlocked());
  EXPECT_TRUE(f.pending().has_value());
  f.ok("lock_vault");
  EXPECT_FALSE(f.pending().has_value());
}

TEST(CloudSignIn, AStartOrALockDuringAPollCancelsIt) {
  for (std::string_view between : {"cloud_device_start", "lock_vault"}) {
    // The poll runs on a thread of its own, which sees the real wall clock.
    CloudFixture f;
    f.now = base::WallTime(std::chrono::milliseconds(real_now_ms()));
    f.create();
    f.ok("cloud_device_start");
    f.peer.approve();
    peers::Reply slow = peers::json_reply(Value{{"user", Value{{"email", "a@b.c"}}}});
    slow.delay = 400ms;
    f.peer.script("/api/auth/get-session", slow);
    auto poll = std::async(std::launch::async, [&] { return desktop::invoke(f.shell, "cloud_device_poll", "{}"); });
    std::this_thread::sleep_for(150ms);
    f.ok(between);
    auto answer = poll.get();
    EXPECT_EQ(answer ? *answer : answer.error(), "设备登录已取消") << between;
    EXPECT_FALSE(f.pending().has_value()) << between;
  }
}

TEST(CloudSignIn, DeviceUnlockIsTriedOnlyWhereThePlatformProtectsTheKey) {
  CloudFixture f;
  f.create();
  // A device-unlock file left behind, which this platform cannot read.
  {
    std::ofstream stray(f.data() / "nivar.device-unlock.dpapi");
    stray << "left over";
  }
  f.ok("lock_vault");
  EXPECT_EQ(f.sign_in(), R"({"connected":true})");
  EXPECT_TRUE(f.pending().has_value());

  // With a protection the step runs, and its failure is the answer.
  device_unlock::ScopedProtection protection{
      [](std::span<const std::uint8_t> payload) -> std::expected<std::vector<std::uint8_t>, std::string> {
        return std::vector<std::uint8_t>(payload.begin(), payload.end());
      },
      [](std::span<const std::uint8_t>) -> std::expected<base::SecretBytes, std::string> {
        return std::unexpected(std::string("设备解锁失败"));
      }};
  f.ok("cloud_device_start");
  f.peer.approve();
  EXPECT_EQ(f.error("cloud_device_poll"), "设备解锁失败");
  EXPECT_TRUE(f.flow_pending());
}

TEST(CloudSignIn, PoisonedLocksAnswerTheirMessages) {
  {
    CloudFixture f;
    f.shell.state.device_flow->poison();
    EXPECT_EQ(f.error("cloud_device_start"), "设备登录状态不可用");
    EXPECT_EQ(f.error("cloud_device_poll"), "设备登录状态不可用");
    EXPECT_EQ(f.error("cloud_logout"), "设备登录状态不可用");
  }
  {
    CloudFixture f;
    f.create();
    f.ok("lock_vault");
    f.shell.state.pending_cloud->poison();
    f.ok("cloud_device_start");
    f.peer.approve();
    EXPECT_EQ(f.error("cloud_device_poll"), "登录状态不可用");
    f.shell.state.vault->poison();
    EXPECT_EQ(f.error("cloud_status"), "Vault 状态不可用");
    EXPECT_EQ(f.error("cloud_request", R"({"path":"/api/features"})"), "Vault 状态不可用");
  }
}

// ------------------------------------------------------------ account

TEST(CloudAccount, StatusTellsAStoredSessionAndNeverItsToken) {
  CloudFixture f;
  f.create();
  EXPECT_EQ(f.ok("cloud_status"), R"({"connected":false})");
  f.store(cloud::CloudSession(std::string(40, 't'), "a@b.c", f.now_ms()));
  EXPECT_EQ(f.ok("cloud_status"), R"({"connected":false,"email":"a@b.c","expiresAt":)" + std::to_string(f.now_ms()) + "}");
  f.store(cloud::CloudSession(std::string(40, 't'), "a@b.c", f.now_ms() + 1));
  EXPECT_NE(f.ok("cloud_status").find(R"("connected":true)"), std::string::npos);
  EXPECT_EQ(f.ok("cloud_status").find("ttt"), std::string::npos);
}

TEST(CloudAccount, RequestAdmitsTheFiveAccountPathsOnlyAndAnUnlockedVault) {
  CloudFixture f;
  f.create();
  for (std::string_view path : {"/api/features/", "/API/FEATURES", "/api/auth/sign-out", "/api/auth/get-session",
                                "/api/auth/device/code", "/api/features?x"}) {
    EXPECT_EQ(f.error("cloud_request", R"({"path":")" + std::string(path) + R"("})"), "云接口无效") << path;
  }
  EXPECT_NE(f.error("cloud_request", R"({"path":7})").find("命令 cloud_request 的参数 path 无效"), std::string::npos);
  f.ok("lock_vault");
  EXPECT_EQ(f.error("cloud_request", R"({"path":"/api/features"})"), "Vault 已锁定，请重新解锁");
  EXPECT_TRUE(f.peer.requests().empty());
}

TEST(CloudAccount, FeaturesNeedNoSessionAndTheOthersACurrentOne) {
  CloudFixture f;
  f.create();
  EXPECT_EQ(f.ok("cloud_request", R"({"path":"/api/features"})"), R"({"ai":true,"billing":true})");
  EXPECT_FALSE(f.peer.requests().back().header("Authorization").has_value());
  EXPECT_EQ(f.error("cloud_request", R"({"path":"/api/account/balance"})"), sign_in_first);

  const std::string token(40, 't');
  f.store(cloud::CloudSession(token, "a@b.c", f.now_ms()));  // runs out now
  EXPECT_EQ(f.error("cloud_request", R"({"path":"/api/account/balance"})"), sign_in_first);
  f.ok("cloud_request", R"({"path":"/api/features"})");
  EXPECT_EQ(f.peer.requests().back().header("Authorization"), "Bearer " + token);
  EXPECT_EQ(f.peer.requests().size(), 2u);
}

TEST(CloudAccount, ANullBodyGetsAndAnObjectPostsAndTheAnswerPassesUnchanged) {
  CloudFixture f;
  f.create();
  f.sign_in();
  f.peer.script("/api/account/balance", peers::json_reply(Value{{"credits", 12}, {"currency", "CNY"}}));
  EXPECT_EQ(f.ok("cloud_request", R"({"path":"/api/account/balance","body":null})"), R"({"credits":12,"currency":"CNY"})");
  EXPECT_EQ(f.peer.requests().back().method, "GET");
  f.peer.script("/api/account/balance", peers::json_reply(Value{{"ok", 1}}));
  f.ok("cloud_request", R"({"path":"/api/account/balance","body":{}})");
  EXPECT_EQ(f.peer.requests().back().method, "POST");
  EXPECT_EQ(f.peer.requests().back().body, "{}");
  EXPECT_EQ(f.ok("cloud_request", R"({"path":"/api/account/checkout","body":{"kind":"credits","currency":"CNY","requestId":"r1"}})"),
            R"({"url":"https://checkout.stripe.com/c/pay/r1"})");
  f.peer.script("/api/account/ai", peers::json_reply(Value{{"message", "余额不足"}}, 402));
  EXPECT_EQ(f.error("cloud_request", R"({"path":"/api/account/ai","body":{"requestId":"r2"}})"), "余额不足");
}

TEST(CloudAccount, AnAnswerIsDroppedWhenTheVaultLockedDuringTheRequest) {
  CloudFixture f;
  f.create();
  peers::Reply slow = peers::json_reply(Value{{"ai", true}});
  slow.delay = 400ms;
  f.peer.script("/api/features", slow);
  auto request = std::async(std::launch::async, [&] {
    return desktop::invoke(f.shell, "cloud_request", R"({"path":"/api/features"})");
  });
  std::this_thread::sleep_for(150ms);
  f.ok("lock_vault");
  auto answer = request.get();
  EXPECT_EQ(answer ? *answer : answer.error(), "Vault 已锁定，请重新解锁");
}

TEST(CloudAccount, LogoutRemovesTheSessionFirstAndThenSignsOut) {
  CloudFixture f;
  f.create();
  auto before = f.revision();
  EXPECT_EQ(f.ok("cloud_logout"), "null");
  EXPECT_EQ(f.revision(), before + 1);
  EXPECT_TRUE(f.peer.requests().empty());

  f.sign_in();
  std::string token(f.stored()->token.view());
  f.ok("cloud_device_start");
  EXPECT_EQ(f.ok("cloud_logout"), "null");
  EXPECT_FALSE(f.flow_pending());
  EXPECT_EQ(f.ok("cloud_status"), R"({"connected":false})");
  auto seen = f.peer.requests();
  EXPECT_EQ(seen.back().path, "/api/auth/sign-out");
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().body, "{}");
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer " + token);
  EXPECT_EQ(f.error("cloud_request", R"({"path":"/api/account/balance"})"), sign_in_first);
}

TEST(CloudAccount, LogoutWhileTheCloudIsUnreachableStillEndsTheSession) {
  CloudFixture f;
  f.create();
  f.sign_in();
  f.peer.script("/api/auth/sign-out", peers::Reply{.close = true});
  EXPECT_EQ(f.error("cloud_logout"), connection);
  EXPECT_EQ(f.ok("cloud_status"), R"({"connected":false})");
  f.ok("lock_vault");
  EXPECT_EQ(f.error("cloud_logout"), "Vault 已锁定");
}

TEST(CloudAccount, OpenShowsOnlyTheSixPagesWithoutWaiting) {
  CloudFixture f;
  for (std::string_view page : {"/login", "/guide", "/pricing", "/account", "/privacy", "/refunds"}) {
    EXPECT_EQ(f.ok("cloud_open", R"({"path":")" + std::string(page) + R"("})"), "null");
    EXPECT_EQ(f.platform.take_effects(), std::vector<std::string>{"open " + f.peer.url() + std::string(page) + " nowait"});
  }
  for (std::string_view page : {"/pricing?x=1", "/Pricing", "https://evil.example/pricing", ""}) {
    EXPECT_EQ(f.error("cloud_open", R"({"path":")" + std::string(page) + R"("})"), "官网页面无效") << page;
  }
  EXPECT_TRUE(f.platform.take_effects().empty());
  f.platform.script().opener_fails = true;
  EXPECT_EQ(f.error("cloud_open", R"({"path":"/guide"})"), "无法打开浏览器");
}

}  // namespace
