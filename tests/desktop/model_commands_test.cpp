// The model commands through the command table, against the model-server
// double, and the frame every background command shares: the interrupted
// answer, the poisoned locks, the blocking pool.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ai/client.h"
#include "desktop/pool.h"
#include "peers/model_peer.h"
#include "shell_fixture.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::ShellFixture;

// Sends raw JSON arguments through the command table and compares exact answers, while a scripted
// model server records which requests went out. An empty request list is thus the proof that a
// refusal came before the network. The later tests run small tasks that throw or block, to watch
// the background frame and the thread pool directly, and the last one joins a real pool to a
// hanging server.
constexpr std::string_view locked = "Vault 已锁定，请重新解锁";
constexpr std::string_view runtime_absent = "默认模型尚未准备，请在设置中点击下载并准备";
constexpr std::string_view prepare_unsupported =
    "一键本地运行时目前支持 Windows x64；其他平台请在设置中使用现有 Ollama";

// Pastes its parts in without escaping, so a quote or backslash in an argument would break the
// JSON. The spaces around a kind such as "local " do survive, which the spelling test relies on.
std::string config(std::string_view kind, std::string_view base_url, std::string_view model) {
  return R"({"kind":")" + std::string(kind) + R"(","baseUrl":")" + std::string(base_url) + R"(","model":")" +
         std::string(model) + R"(","apiKey":"","responseFormat":"json_object"})";
}
std::string config_args(const std::string& config) { return R"({"config":)" + config + "}"; }
// The configuration goes in as a nested object, not as a quoted string, so it must already be
// valid JSON.
std::string chat_args(const std::string& config) {
  return R"({"request":{"config":)" + config + R"(,"messages":[{"role":"user","content":"记一笔"}],"schema":{}}})";
}

const std::string local = config("local", "http://127.0.0.1:11435", "qwen3.5:4b-q4_K_M");

// The server lists just "m", the default model of ollama(), so a health check on the default is
// true and on another name false.
struct ModelFixture : ShellFixture {
  peers::ModelPeer peer;
  std::string ollama(std::string_view model = "m") { return config("ollama", peer.url(), model); }
  ModelFixture() { peer.set_models({"m"}); }
};

TEST(ModelCommands, ALockedOrIdleExpiredVaultStopsEveryCommandButTheHealthCheckBeforeAnyRequest) {
  ModelFixture f;
  f.create();
  f.ok("lock_vault");
  EXPECT_EQ(f.error("ai_chat", chat_args(f.ollama())), locked);
  EXPECT_EQ(f.error("ai_chat", chat_args(local)), locked);
  EXPECT_EQ(f.error("warm_local_model", config_args(local)), locked);
  EXPECT_EQ(f.error("prepare_local_model"), locked);
  EXPECT_TRUE(f.peer.requests().empty());
  EXPECT_EQ(f.ok("ai_health", config_args(f.ollama())), "true");
  // Exactly one request: the health check got through, and the four refused commands before it
  // sent nothing.
  EXPECT_EQ(f.peer.requests().size(), 1u);

  f.ok("unlock_vault", desktop_test::password_args);
  f.ok("set_idle_minutes", R"({"minutes":5})");
  // Advances by exactly the limit just set, so reaching five minutes already counts as expired.
  f.idle.advance(5min);
  // Drops the health check's request from the record; otherwise the emptiness check below would
  // fail whatever the chat did.
  f.peer.reset();
  EXPECT_EQ(f.error("ai_chat", chat_args(f.ollama())), locked);
  EXPECT_TRUE(f.peer.requests().empty());
  EXPECT_NE(f.ok("vault_status").find(R"("unlocked":false)"), std::string::npos);
}

TEST(ModelCommands, ChatAnswersTheModelsTextUnchangedAndPassesItsFailuresOn) {
  ModelFixture f;
  f.create();
  // The space after the closing brace is deliberate: a reply that was trimmed or parsed and
  // written again would lose it. The expected answer is the same text as a JSON string, quotes
  // escaped and space kept.
  f.peer.set_reply_text(R"({"entitiesToCreate":[]} )");
  EXPECT_EQ(f.ok("ai_chat", chat_args(f.ollama())), R"("{\"entitiesToCreate\":[]} ")");
  ASSERT_EQ(f.peer.requests().size(), 1u);
  EXPECT_EQ(f.peer.requests()[0].path, "/api/chat");

  f.peer.script("*", peers::Reply{.status = 500});
  EXPECT_EQ(f.error("ai_chat", chat_args(f.ollama())), ai::http_status_message(500));
  EXPECT_EQ(f.error("ai_chat", chat_args(config("ollama", "ftp://x", "m"))), "远程模型需使用 HTTPS；本机模型可使用 HTTP");
}

TEST(ModelCommands, HealthIsTrueOnlyForAListedModel) {
  ModelFixture f;
  EXPECT_EQ(f.ok("ai_health", config_args(f.ollama("m"))), "true");
  EXPECT_EQ(f.ok("ai_health", config_args(f.ollama("other"))), "false");
  EXPECT_EQ(f.error("ai_health", config_args(config("nope", f.peer.url(), "m"))), "模型配置无效");
}

// Uses an address and model that stay the same throughout, so the kind alone decides between the
// runtime's message and the transport's.
TEST(ModelCommands, OnlyTheExactKindLocalStartsTheRuntime) {
  ModelFixture f;
  f.create();
  // No runtime program in this build: the start's message, or false for the
  // health check, and no request anywhere.
  EXPECT_EQ(f.error("ai_chat", chat_args(local)), runtime_absent);
  EXPECT_EQ(f.error("warm_local_model", config_args(local)), runtime_absent);
  EXPECT_EQ(f.ok("ai_health", config_args(local)), "false");
  EXPECT_TRUE(f.peer.requests().empty());
  // Other spellings are not the runtime: the transport judges them.
  for (std::string_view kind : {"Local", "local ", " local"}) {
    auto other = config(kind, "http://127.0.0.1:11435", "qwen3.5:4b-q4_K_M");
    EXPECT_EQ(f.error("ai_chat", chat_args(other)), "模型配置无效") << kind;
    EXPECT_EQ(f.error("ai_health", config_args(other)), "模型配置无效") << kind;
    // Warming does not judge an unknown kind: it has nothing to warm and answers null, where chat
    // and health refuse the same configuration.
    EXPECT_EQ(f.ok("warm_local_model", config_args(other)), "null") << kind;
  }
}

TEST(ModelCommands, WarmingAnyOtherKindAnswersNullWithoutARequest) {
  ModelFixture f;
  f.create();
  for (const std::string& c : {f.ollama(), config("openai-compatible", f.peer.url(), "m"),
                               config("cloud", "https://x.example", "q"), std::string(R"({"kind":"nope"})")}) {
    // Uses call() instead of ok() because the last configuration lacks its fields and is expected
    // to fail, while the first three must answer null.
    auto reply = f.call("warm_local_model", config_args(c));
    if (c.find("nope") != std::string::npos) {
      // Not an `AiConfig` at all: the shell's decoding text.
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    EXPECT_EQ(reply, desktop::Reply("null")) << c;
  }
  EXPECT_TRUE(f.peer.requests().empty());
}

// A bad name gets its own message even though the runtime could not be prepared here anyway, which
// shows that the name is judged first. A missing model and a null one both pass that step, as a
// supported name does.
TEST(ModelCommands, PreparingJudgesTheModelNameBeforeLookingForTheRuntime) {
  ModelFixture f;
  f.create();
  struct Case {
    const char* args;
    std::string_view expected;
  } cases[] = {
      {"{}", prepare_unsupported},
      {R"({"model":null})", prepare_unsupported},
      {R"({"model":"qwen3.5:2b-q4_K_M"})", prepare_unsupported},
      {R"({"model":""})", "模型配置无效"},
      {R"({"model":"llama3"})", "Nivar Local 使用固定本机地址和已支持的小模型"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.error("prepare_local_model", c.args), c.expected) << c.args;
  EXPECT_TRUE(f.platform.take_effects().empty());
}

TEST(ModelCommands, PoisonedLocksAndAMissingDataDirectoryAnswerTheirMessages) {
  ModelFixture f;
  f.create();
  f.platform.script().data_directory.reset();
  EXPECT_EQ(f.error("ai_chat", chat_args(f.ollama())), "应用目录不可用");
  EXPECT_EQ(f.error("ai_health", config_args(f.ollama())), "应用目录不可用");
  // Puts the directory back, so that the errors below can come from the locks alone.
  f.platform.script().data_directory = f.data();

  f.shell.state.runtime->poison();
  // Two rounds, because reporting the poisoning must not clear it: the second answer has to equal
  // the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.error("ai_chat", chat_args(local)), "本地模型状态不可用");
    EXPECT_EQ(f.error("ai_health", config_args(local)), "本地模型状态不可用");
    EXPECT_EQ(f.error("warm_local_model", config_args(local)), "本地模型状态不可用");
    EXPECT_EQ(f.error("prepare_local_model"), "本地模型状态不可用");
  }
  // Other kinds never take the runtime's lock.
  EXPECT_EQ(f.ok("ai_chat", chat_args(f.ollama())).front(), '"');

  // With the vault's lock poisoned as well, chat fails for every kind of server tried here, but
  // the health check still answers, so it must not come to depend on that lock.
  f.shell.state.vault->poison();
  EXPECT_EQ(f.error("ai_chat", chat_args(f.ollama())), "Vault 状态不可用");
  EXPECT_EQ(f.ok("ai_health", config_args(f.ollama())), "true");
}

// ------------------------------------------------------------------ the frame

struct Boom {};

// The handle is still alive at the throw, so unwinding through it poisons the runtime's lock. On a
// lock already poisoned it returns the stored message and never reaches the throw.
desktop::Reply throws_holding_runtime(desktop::Shell& shell, const desktop::Arguments&) {
  auto held = shell.state.runtime->lock();
  if (!held) return std::unexpected(held.error());
  throw Boom{};
}
desktop::Reply throws_holding_nothing(desktop::Shell&, const desktop::Arguments&) { throw Boom{}; }

TEST(BackgroundFrame, ATaskThatThrowsAnswersItsFixedTextAndPoisonsTheLockItHeld) {
  ModelFixture f;
  f.create();
  const desktop::Command free{"free", desktop::Kind::background, throws_holding_nothing, "模型预热中断"};
  const desktop::Command holding{"holding", desktop::Kind::background, throws_holding_runtime, "模型准备中断"};
  // The answer arrives through a callback, possibly from another thread; waiting on the future
  // keeps the promise, captured by reference, alive until it has been set.
  auto run = [&](const desktop::Command& command) {
    std::promise<desktop::Reply> answer;
    desktop::dispatch_background(f.shell, command, "{}", [&](desktop::Reply r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  // The order matters. The task holding nothing goes first, and the chat after it still gets the
  // ordinary message, so the lock is intact. Only then does the holding task poison it, and its
  // second run answers with the lock's message instead of its interrupted text.
  EXPECT_EQ(run(free), desktop::Reply(std::unexpected("模型预热中断")));
  EXPECT_EQ(f.error("ai_chat", chat_args(local)), runtime_absent);
  EXPECT_EQ(run(holding), desktop::Reply(std::unexpected("模型准备中断")));
  EXPECT_EQ(f.error("ai_chat", chat_args(local)), "本地模型状态不可用");
  EXPECT_EQ(run(holding), desktop::Reply(std::unexpected("本地模型状态不可用")));
}

TEST(BackgroundFrame, EveryBackgroundCommandHasItsOwnInterruptedText) {
  // Checks both directions: a background command needs a text for being cut short, and a command
  // of another kind must leave it empty.
  for (const auto& c : desktop::command_table()) {
    if (c.kind == desktop::Kind::background) {
      EXPECT_TRUE(c.interrupted.ends_with("中断")) << c.name;
    } else {
      EXPECT_TRUE(c.interrupted.empty()) << c.name;
    }
  }
  EXPECT_EQ(desktop::find_command("ai_chat")->interrupted, "模型请求中断");
  EXPECT_EQ(desktop::find_command("cloud_device_poll")->interrupted, "设备登录中断");
}

// Polls up to 2000 times at 5 ms, about ten seconds, and returns as soon as the condition holds. A
// failed ASSERT leaves this function only, so the calling test goes on.
template <class Done>
void wait_until(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done());
}

TEST(BlockingPool, RunsUpToItsBoundAtOnceQueuesTheRestAndRetiresIdleThreads) {
  // Two threads for three tasks leaves one queued, and the short idle time lets the test see the
  // threads retire.
  desktop::BlockingPool pool(2, 20ms);
  std::latch release(1);
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&] {
      ++started;
      release.wait();
      ++finished;
    });
  }
  wait_until([&] { return started == 2; });
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(started, 2);  // the third waits for a free thread
  // Opens the latch for good: the two waiting tasks go on, and the third, starting later, passes
  // straight through.
  release.count_down();
  wait_until([&] { return finished == 3; });
  wait_until([&] { return pool.threads() == 0; });
  // A retired pool starts again on demand.
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  ran.get_future().get();
}

TEST(BlockingPool, AChatWaitingOnTheModelKeepsNoOneFromTheVault) {
  test_support::TempDir dir;
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  desktop::ScriptedPlatform platform{dir.path() / "data"};
  // The promise and the flag are declared before the pool, so they are destroyed after it; the
  // callback writes to both from a pool thread.
  std::promise<desktop::Reply> chat_answer;
  std::atomic<bool> answered{false};
  desktop::BlockingPool pool;
  desktop::Shell shell{platform, pool};
  ASSERT_TRUE(desktop::setup(shell).has_value());
  ASSERT_TRUE(desktop::invoke(shell, "initialize_vault", desktop_test::password_args).has_value());
  {
    // Lives in an inner scope because its destruction is what ends the hanging request. Without
    // that the wait for the chat's answer at the end would not return.
    peers::ModelPeer peer;
    peer.set_models({"m"});
    peer.script("/api/chat", peers::Reply{.hang = true});
    desktop::dispatch(shell, "ai_chat", chat_args(config("ollama", peer.url(), "m")), [&](desktop::Reply r) {
      answered = true;
      chat_answer.set_value(std::move(r));
    });
    // Once the server has the request, the chat is past its own vault check and is waiting on the
    // network.
    wait_until([&] { return peer.requests().size() == 1; });
    EXPECT_TRUE(desktop::invoke(shell, "load_snapshot", "{}").has_value());
    EXPECT_TRUE(desktop::invoke(shell, "save_snapshot", R"({"snapshot":{"revision":0,"entities":[],"relations":[],"events":[]}})").has_value());
    // Still unanswered, so the load and the save above really ran during the chat, not after it.
    EXPECT_FALSE(answered);
  }  // the double goes: the waiting chat fails
  EXPECT_FALSE(chat_answer.get_future().get().has_value());
}

}  // namespace
