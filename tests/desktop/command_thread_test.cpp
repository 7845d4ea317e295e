// The command thread the window runs the page's calls on: arrival order, a
// post that never waits, and a window that stays free while a command waits
// for the vault or the model.
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/command_thread.h"
#include "desktop/pool.h"
#include "peers/model_peer.h"
#include "shell_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(CommandThread, RunsTasksOneAtATimeInArrivalOrder) {
  std::vector<int> seen;
  std::promise<void> done;
  {
    desktop::CommandThread thread("test-cmd");
    for (int i = 0; i < 200; ++i) thread.post([&seen, i] { seen.push_back(i); });
    thread.post([&] { done.set_value(); });
    done.get_future().get();
  }
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(CommandThread, APostNeverWaitsForATaskThatBlocks) {
  std::latch release(1);
  std::promise<void> second_ran;
  desktop::CommandThread thread("test-cmd");
  thread.post([&] { release.wait(); });
  // Would never return if posting waited for the blocked task.
  thread.post([&] { second_ran.set_value(); });
  auto second = second_ran.get_future();
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  release.count_down();
  second.get();
}

// A shell as the window builds it: the page's calls go through the command
// thread, the background work to the blocking pool; answers are collected in
// the order they come.
struct WindowLikeShell {
  test_support::TempDir dir;
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  desktop::ScriptedPlatform platform{dir.path() / "data"};
  desktop::BlockingPool pool;
  desktop::Shell shell{platform, pool};
  desktop::CommandThread commands{"test-cmd"};
  std::mutex mutex;
  std::vector<std::string> answers;  // "<command> <reply>"

  WindowLikeShell() {
    EXPECT_TRUE(desktop::setup(shell).has_value());
    EXPECT_TRUE(desktop::invoke(shell, "initialize_vault", desktop_test::password_args).has_value());
  }
  void call(std::string name, std::string args = "{}") {
    commands.post([this, name, args] {
      desktop::dispatch(shell, name, args, [this, name](desktop::Reply r) {
        std::lock_guard<std::mutex> held(mutex);
        answers.push_back(name + " " + (r ? *r : "ERR " + r.error()));
      });
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> held(mutex);
    return answers;
  }
  void wait_for(std::size_t count) {
    for (int i = 0; i < 2000 && seen().size() < count; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(seen().size(), count);
  }
};

TEST(CommandThread, VaultStatusAnswersAtOnceWhileTheModelDelaysAChatByThreeSeconds) {
  WindowLikeShell w;
  peers::ModelPeer peer;
  peer.set_models({"m"});
  peer.script("/api/chat", peers::Reply{.delay = 3s});
  std::string config = R"({"kind":"ollama","baseUrl":")" + peer.url() +
                       R"(","model":"m","apiKey":"","responseFormat":"json_object"})";
  w.call("ai_chat", R"({"request":{"config":)" + config + R"(,"messages":[{"role":"user","content":"x"}],"schema":{}}})");
  w.call("vault_status");
  w.wait_for(1);
  // The status came first, while the model still held the chat back.
  EXPECT_TRUE(w.seen()[0].starts_with("vault_status {\"exists\":true,\"unlocked\":true"));
  EXPECT_EQ(w.seen().size(), 1u);
  w.wait_for(2);
  EXPECT_TRUE(w.seen()[1].starts_with("ai_chat ERR "));
}

TEST(CommandThread, ACommandWaitingForTheVaultLeavesTheCallerFreeAndKeepsTheOrderOfAnswers) {
  WindowLikeShell w;
  std::promise<void> release;
  std::latch holding(1);
  // A sync pass holding the vault across its network waits.
  std::thread pass([&] {
    auto vault = w.shell.state.vault->lock();
    holding.count_down();
    release.get_future().wait();
  });
  holding.wait();
  w.call("vault_status");
  w.call("quick_capture_status");
  w.call("cancel_voice_transcription");
  // The caller (the window's GUI thread) went on at once; nothing answered.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(w.seen().empty());
  release.set_value();
  pass.join();
  w.wait_for(3);
  auto seen = w.seen();
  EXPECT_TRUE(seen[0].starts_with("vault_status {"));
  EXPECT_TRUE(seen[1].starts_with("quick_capture_status {"));
  EXPECT_EQ(seen[2], "cancel_voice_transcription null");
}

}  // namespace
