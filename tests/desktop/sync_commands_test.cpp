// The sync commands through the command table, against a real WebDAV share
// (lighttpd) and, for the self-hosted server's login, the HTTP double.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/pool.h"
#include "peers/http_peer.h"
#include "shell_fixture.h"
#include "sync/webdav_server.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::ShellFixture;

// Drives the sync commands by name and compares their JSON answers and error texts. A full
// configure, run and adopt sequence goes to a WebDAV share, while the device login talks to a
// small HTTP server that counts its requests. HeldVault keeps the vault lock on another thread, so
// a command that wrongly waited for the vault would hang the test instead of answering. The last
// test puts a second shell on a thread pool over the same vault, to observe a pass and a status
// query competing for the lock.
constexpr std::string_view unconfigured =
    R"({"configured":false,"kind":"webdav","url":"","username":"","automatic":false,"lastSync":null,"conflicts":[]})";

// Both values are pasted into the JSON unescaped, so they must contain no quotes or backslashes.
std::string configure_args(const std::string& url, std::string_view password) {
  return R"({"config":{"kind":"webdav","url":")" + url + R"(","username":"alice","password":")" +
         std::string(password) + R"(","automatic":true}})";
}

// Holds the vault's lock from another thread, as a pass waiting on the
// network does, until released.
class HeldVault {
 public:
  // Returns only once the other thread owns the lock; without the latch a test could run its
  // command before the vault is really held.
  explicit HeldVault(desktop::Shell& shell) {
    holder_ = std::thread([&shell, this] {
      auto vault = shell.state.vault->lock();
      holding_.count_down();
      release_.get_future().wait();
    });
    holding_.wait();
  }
  ~HeldVault() {
    // The promise must be set before the join: the thread leaves its wait, and drops the lock,
    // only after that.
    release_.set_value();
    holder_.join();
  }

 private:
  std::latch holding_{1};
  std::promise<void> release_;
  std::thread holder_;
};

TEST(SyncCommands, StatusConfigureAndAPassAgainstAWebDavShare) {
  sync_test::WebDavServer share;
  ASSERT_TRUE(share.ok()) << share.log();
  ShellFixture f;
  EXPECT_EQ(f.error("sync_status"), "Vault 已锁定");
  f.create();
  EXPECT_EQ(f.ok("sync_status"), unconfigured);

  std::string url = share.url("vellamor.json");
  std::string configured = f.ok("sync_configure", configure_args(url, sync_test::WebDavServer::password));
  EXPECT_EQ(configured, R"({"configured":true,"kind":"webdav","url":")" + url +
                            R"(","username":"alice","automatic":true,"lastSync":null,"conflicts":[]})");
  EXPECT_EQ(f.ok("sync_status"), configured);
  // The answer repeats the user name but must not give the password back.
  EXPECT_EQ(configured.find(sync_test::WebDavServer::password), std::string::npos);

  // No strategy, then a strategy the pass refuses itself.
  std::string after = f.ok("sync_run");
  // The opening quote after the colon tells a recorded time from the `null` seen before the first
  // pass.
  EXPECT_NE(after.find(R"("lastSync":")"), std::string::npos) << after;
  EXPECT_TRUE(std::filesystem::exists(share.file("vellamor.json")));
  // Only the first 20 characters, `{"configured":true,"`, are compared, because the time of the
  // last pass may differ between two runs.
  EXPECT_EQ(f.ok("sync_run", R"({"strategy":null})").substr(0, 20), after.substr(0, 20));
  // "Local" is a well-formed string, so it passes decoding and the pass refuses it; the number 5
  // below already fails in the decoder, whose message names the parameter.
  EXPECT_EQ(f.error("sync_run", R"({"strategy":"Local"})"), "冲突选择无效");
  EXPECT_EQ(f.error("sync_run", R"({"strategy":5})").rfind("命令 sync_run 的参数 strategy 无效：", 0), 0u);

  // A wrong password of the remote vault leaves the local one as it was.
  auto before = f.files();
  EXPECT_EQ(f.error("sync_adopt", R"({"password":"not the password at all"})"), "认证失败：密码错误或数据被篡改");
  EXPECT_EQ(f.files(), before);
  EXPECT_NE(f.ok("sync_adopt", desktop_test::password_args).find(R"("configured":true)"), std::string::npos);

  f.ok("lock_vault");
  EXPECT_EQ(f.error("sync_run"), "Vault 已锁定");
}

TEST(SyncCommands, AnArgumentErrorIsAnsweredWithoutWaitingForTheVault) {
  ShellFixture f;
  f.create();
  // Commands run inline on this thread, so one that locked the vault before decoding its arguments
  // would block here for good. Declared after the fixture, the holder also lets go before the
  // shell is destroyed.
  HeldVault held(f.shell);
  EXPECT_EQ(f.error("sync_adopt"), "命令 sync_adopt 的参数 password 无效：缺少必需的参数");
  EXPECT_EQ(f.error("sync_server_poll", R"({"url":"http://127.0.0.1:1","deviceCode":"d"})"),
            "命令 sync_server_poll 的参数 automatic 无效：缺少必需的参数");
  EXPECT_EQ(f.error("sync_configure", R"({"config":{"url":"x"}})").rfind("命令 sync_configure 的参数 config 无效：", 0), 0u);
}

struct LoginFixture : ShellFixture {
  std::atomic<int> requests{0};
  // Declared after the counter, the server is destroyed first, so its handler cannot touch a
  // counter that is gone. Paths other than the code request get the pending error, which a poll
  // reports as `{"pending":true}`.
  peers::Server server{[this](const peers::Request& r) {
    ++requests;
    if (r.path == "/api/auth/device/code")
      return peers::Reply{.body = R"({"device_code":"dev-1","user_code":"ABCD-1234","expires_in":600})"};
    return peers::Reply{.status = 400, .body = R"({"error":"authorization_pending"})"};
  }};
  std::string url_args() const { return R"({"url":")" + server.url() + R"("})"; }
  std::string poll_args() const {
    return R"({"url":")" + server.url() + R"(","deviceCode":"dev-1","automatic":false})";
  }
};

TEST(SyncCommands, TheServerLoginStartsWithoutTheVaultAndOpensTheApprovalPage) {
  LoginFixture f;
  ASSERT_TRUE(f.server.ok());
  {
    // Locked, and held by a pass: the start needs neither.
    HeldVault held(f.shell);
    EXPECT_EQ(f.ok("sync_server_start", f.url_args()),
              R"({"deviceCode":"dev-1","url":")" + f.server.url() + R"(","userCode":"ABCD-1234","verificationUrl":")" +
                  f.server.url() + R"(/?device=1&user_code=ABCD-1234"})");
  }
  // The approval page is built from the server's address and the user code; the device code stays
  // out of the link.
  EXPECT_EQ(f.platform.take_effects(),
            std::vector<std::string>{"open " + f.server.url() + "/?device=1&user_code=ABCD-1234 nowait"});

  f.platform.script().opener_fails = true;
  EXPECT_EQ(f.error("sync_server_start", f.url_args()), "无法打开系统浏览器");
  EXPECT_EQ(f.error("sync_server_start", R"({"url":"http://example.net"})"), "填写服务器 IP＋端口或域名，远程连接需要 HTTPS");
}

TEST(SyncCommands, ALockedVaultStopsTheServerPollBeforeAnyRequest) {
  LoginFixture f;
  ASSERT_TRUE(f.server.ok());
  EXPECT_EQ(f.error("sync_server_poll", f.poll_args()), "Vault 已锁定，请重新解锁");
  // The vault has not been created yet, which counts as locked, and the check comes before the
  // network.
  EXPECT_EQ(f.requests, 0);
  f.create();
  EXPECT_EQ(f.ok("sync_server_poll", f.poll_args()), R"({"pending":true})");
  EXPECT_EQ(f.requests, 1);
}

TEST(SyncCommands, APoisonedVaultAnswersItsMessageForEveryCommandButTheLoginStart) {
  LoginFixture f;
  f.create();
  f.shell.state.vault->poison();
  // The arguments are complete, so decoding succeeds and the poisoned lock is what answers.
  for (auto [name, args] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"sync_status", "{}"},
           {"sync_configure", configure_args("https://example.net/v.json", "p")},
           {"sync_run", "{}"},
           {"sync_adopt", desktop_test::password_args},
           {"sync_server_poll", f.poll_args()}}) {
    EXPECT_EQ(f.error(name, args), "Vault 状态不可用") << name;
  }
  EXPECT_EQ(f.requests, 0);
  EXPECT_TRUE(f.call("sync_server_start", f.url_args()).has_value());
}

TEST(SyncCommands, APassHoldsTheVaultThroughItsNetworkWaits) {
  std::promise<void> release;
  // A shared future lets several requests wait on the one release, should the pass send more than
  // one.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> requests{0};
  peers::Server remote([&](const peers::Request&) {
    ++requests;
    released.wait();
    return peers::Reply{.status = 503};
  });
  ASSERT_TRUE(remote.ok());
  ShellFixture f;
  f.create();
  f.ok("sync_configure", configure_args(remote.url() + "/v.json", "p"));
  // The window's way: background commands on the pool, over the same vault.
  desktop::BlockingPool pool;
  // This shell gets a vault of its own when built; the next line swaps in the fixture's, so both
  // commands contend for one lock.
  desktop::Shell pooled{f.platform, pool};
  pooled.state.vault = f.shell.state.vault;
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> both;
  // Whether the remote had let the pass go when each answer came.
  std::atomic<bool> let_go{false};
  std::vector<bool> after_release;
  auto answered = [&](std::string name) {
    return [&, name](desktop::Reply) {
      std::lock_guard<std::mutex> held(mutex);
      order.push_back(name);
      after_release.push_back(let_go.load());
      if (order.size() == 2) both.set_value();
    };
  };
  desktop::dispatch(pooled, "sync_run", "{}", answered("sync_run"));
  // Waits up to 2000 × 5 ms, ten seconds, for the request. Once it has arrived, the pass is in its
  // network wait with the vault held.
  for (int i = 0; i < 2000 && requests == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(requests, 1);
  desktop::dispatch(pooled, "sync_status", "{}", answered("sync_status"));
  // Gives a status that wrongly skipped the lock time to answer and be noticed below.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> held(mutex);
    EXPECT_TRUE(order.empty());  // the status waits for the pass
  }
  // Set before the release, so an answer caused by the release cannot still read false.
  let_go = true;
  release.set_value();
  both.get_future().get();
  // Once the pass lets go of the vault, the two answers may come in either
  // order: the pass answers after releasing the lock the status then takes.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"sync_run", "sync_status"}));
  EXPECT_EQ(after_release, (std::vector<bool>{true, true}));
}

}  // namespace
