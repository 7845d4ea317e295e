// The local model runtime against the fake server of tests/peers, which
// serves the fixed port 11435: these tests run one at a time (a CTest
// resource lock) and never beside another user of that port.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ai/runtime.h"
#include "base/json.h"
#include "base/json_record.h"
#include "support/temp_dir.h"

namespace {

// Runs the local model runtime against a fake server program that is copied into a temporary
// directory. A JSON script beside the program tells it how to behave, and it leaves a record of
// its start and a log of its requests, which the tests read back as files. The usual order is
// install(), then start() or prepare(), then a look at the result, the progress reports and the
// log. The process checks make sure that a server is reused while it lives and leaves nothing
// behind afterwards.
const std::string large = "qwen3.5:4b-q4_K_M";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Signal 0 only asks whether the process exists. One that has ended but wasn't reaped still
// exists, so true means that it was reaped as well.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class RuntimeDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path bin() const { return ai::runtime_executable(path()).parent_path(); }
  // Has to run before the runtime starts, because the runtime looks for its executable at this
  // path. Without an argument the script is an empty object.
  void install(const base::json::Value& script = base::json::Value::object()) {
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(VELLAMOR_FAKE_RUNTIME, ai::runtime_executable(path()),
                               std::filesystem::copy_options::overwrite_existing);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before any server can read it.
    std::ofstream(bin() / "script.json") << base::json::compact(script);
  }
  base::json::Value record() const {
    auto value = base::json::parse(read_text(bin() / "record.json"));
    // A record that is missing or only half written gives a null value, so callers test for an
    // object or a key before they use it.
    return value ? *value : base::json::Value();
  }
  // "METHOD /path[ body]" of every request the server received.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(bin() / "requests.log"));
    // A log that doesn't exist yet gives no lines, the same as a server that received nothing.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test_support::TempDir dir_;
};

using Reports = std::vector<std::string>;  // compact ModelProgress texts

struct Prepared {
  std::expected<void, std::string> result;
  Reports reports;
};

Prepared prepare(ai::LocalRuntime& runtime, const RuntimeDir& d, const std::string& model = large) {
  Prepared p;
  // The callback appends to the local p by reference, so the reports have to arrive before
  // prepare() returns.
  p.result = runtime.prepare(d.path(), model,
                             [&p](ai::ModelProgress report) { p.reports.push_back(base::json::to_compact(report)); });
  return p;
}

// Expected reports go through the same writer as the real ones, so a comparison of texts doesn't
// depend on how the fields are laid out.
std::string report(std::string_view stage, std::uint64_t completed, std::uint64_t total) {
  return base::json::to_compact(ai::ModelProgress{std::string(stage), completed, total});
}

TEST(LocalRuntime, WithoutItsExecutableNothingStarts) {
  RuntimeDir d;
  ai::LocalRuntime runtime;
  auto started = runtime.start(d.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "默认模型尚未准备，请在设置中点击下载并准备");
  // The same missing executable gives another message here than from start().
  auto p = prepare(runtime, d);
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error(), "一键本地运行时目前支持 Windows x64；其他平台请在设置中使用现有 Ollama");
  EXPECT_TRUE(p.reports.empty());
  // The model name is judged before the executable is looked for.
  p = prepare(runtime, d, "qwen3.5:9b");
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error(), "Nivar Local 使用固定本机地址和已支持的小模型");
  EXPECT_FALSE(runtime.child_pid());
  // A refused start or preparation must not leave even the models directory behind.
  EXPECT_FALSE(std::filesystem::exists(d.path() / "models"));
}

TEST(LocalRuntime, StartsTheServerWithItsCommandLineAndEnvironmentOnce) {
  RuntimeDir d;
  d.install();
  ::setenv("VELLAMOR_ACCESS_TOKEN", "token-for-the-program-only", 1);
  ::setenv("VELLAMOR_SELF_SYNC_URL", "https://sync.example.org", 1);
  ::setenv("OLLAMA_HOST", "0.0.0.0:80", 1);  // replaced, not doubled
  ai::LocalRuntime runtime;
  auto started = runtime.start(d.path());
  ::unsetenv("VELLAMOR_ACCESS_TOKEN");
  ::unsetenv("VELLAMOR_SELF_SYNC_URL");
  ::unsetenv("OLLAMA_HOST");
  ASSERT_TRUE(started) << started.error();
  auto r = d.record();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["argv"], (base::json::Value{ai::runtime_executable(d.path()).string(), "serve"}));
  base::json::Value env = base::json::Value::array();
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"OLLAMA_HOST", "127.0.0.1:11435"},
           {"OLLAMA_MODELS", (d.path() / "models").string()},
           {"OLLAMA_NO_CLOUD", "1"},
           {"OLLAMA_NUM_PARALLEL", "1"},
           {"OLLAMA_MAX_LOADED_MODELS", "1"},
           {"OLLAMA_KEEP_ALIVE", "10m"}})
    env.push_back(base::json::Value::array({name, value}));
  EXPECT_EQ(r["env"], env);
  EXPECT_EQ(r["withheld"], base::json::Value::array());
  EXPECT_EQ(r["stdio"], (base::json::Value{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(r["fds"], base::json::Value::array());
  EXPECT_EQ(r["cwd"], std::filesystem::current_path().string());
  EXPECT_TRUE(std::filesystem::is_directory(d.path() / "models"));
  // A single probe was enough. The fake server answers its version with success unless the script
  // says otherwise.
  EXPECT_EQ(d.requests(), Reports{"GET /api/version"});

  // A running child: success at once, no new process, no probe.
  pid_t first = *runtime.child_pid();
  ASSERT_TRUE(runtime.start(d.path()));
  EXPECT_EQ(*runtime.child_pid(), first);
  // The log still holds just the one line, which shows that the second start didn't ask the server
  // again.
  EXPECT_EQ(d.requests(), Reports{"GET /api/version"});
}

TEST(LocalRuntime, AServerThatEndedIsStartedAgainAndDestroyingTheRuntimeKillsIt) {
  RuntimeDir d;
  d.install();
  // Declared outside the block, because the process is checked after the runtime has been
  // destroyed at its end.
  pid_t second = 0;
  {
    ai::LocalRuntime runtime;
    ASSERT_TRUE(runtime.start(d.path()));
    pid_t first = *runtime.child_pid();
    ::kill(first, SIGKILL);
    // Wait until it has ended, leaving it for the runtime to reap.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
    auto started = runtime.start(d.path());
    ASSERT_TRUE(started) << started.error();
    second = *runtime.child_pid();
    EXPECT_NE(second, first);
    // The second start must have reaped the first server; as an unreaped process it would still be
    // found.
    EXPECT_TRUE(process_gone(first));
    // Both servers write to the same log, one successful probe each.
    EXPECT_EQ(d.requests(), (Reports{"GET /api/version", "GET /api/version"}));
  }
  EXPECT_TRUE(process_gone(second));
}

TEST(LocalRuntime, AServerThatEndsDuringTheProbe) {
  RuntimeDir d;
  // The fake server exits instead of serving. The runtime has to notice this and report a failed
  // start, not a timeout.
  d.install({{"exit", true}});
  ai::LocalRuntime runtime;
  auto started = runtime.start(d.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "本地模型启动失败；请检查端口 11435 是否被占用");
  EXPECT_FALSE(runtime.child_pid());
}

TEST(LocalRuntime, TheProbeWaitsForA2xxAndGivesUpAfterItsAttempts) {
  {
    RuntimeDir d;
    // Three probes get a 404 and the fourth succeeds, which makes four lines in the log.
    d.install({{"version_404", 3}});
    ai::LocalRuntime runtime;
    auto started = runtime.start(d.path());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(d.requests(), Reports(4, "GET /api/version"));
  }
  {
    RuntimeDir d;
    d.install({{"version_404", 1000}});
    // Lowers the number of attempts for this block, so that the timeout comes quickly.
    ai::testing::ScopedProbeAttempts attempts(5);
    ai::LocalRuntime runtime;
    auto started = runtime.start(d.path());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "本地模型启动超时");
    EXPECT_FALSE(runtime.child_pid());
    // On a loaded machine the five attempts can pass before the server has
    // written its record or listens; that no child of ours is left, running
    // or unreaped, holds either way.
    errno = 0;
    // With -1 this asks for any child of the test process. ECHILD means that there is none at all,
    // not even one waiting to be reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the server still runs or was not reaped";
    // The pid is known only if the server got as far as writing its record; the check above covers
    // the other case.
    if (d.record().contains("pid")) {
      pid_t pid = static_cast<pid_t>(d.record()["pid"].get<std::int64_t>());
      EXPECT_TRUE(process_gone(pid)) << "the server still runs or was not reaped";
    }
    // A probe before the server listens is refused and never reaches it.
    EXPECT_LE(d.requests().size(), 5u);
  }
}

// The real count: about ten seconds of 404s.
TEST(LocalRuntime, TheProbeGivesUpAfterOneHundredAttempts) {
  RuntimeDir d;
  // 1000 refusals outlast the hundred attempts, so the end comes from the runtime's own limit.
  d.install({{"version_404", 1000}});
  ai::LocalRuntime runtime;
  auto started = runtime.start(d.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "本地模型启动超时");
  // Early probes are refused while the server starts, which on a loaded
  // machine can take a few seconds; well past the first few, the probe has
  // kept trying.
  EXPECT_LE(d.requests().size(), 100u);
  EXPECT_GE(d.requests().size(), 50u);
}

TEST(LocalRuntime, AModelAlreadyPresentIsReadyWithoutAPull) {
  RuntimeDir d;
  // The wanted model is second in the list, so the whole list has to be searched.
  d.install({{"models", {"qwen3.5:2b-q4_K_M", large}}});
  ai::LocalRuntime runtime;
  auto p = prepare(runtime, d);
  ASSERT_TRUE(p.result) << p.result.error();
  EXPECT_EQ(p.reports, (Reports{report("启动本地运行时", 0, 0), report("模型已就绪", 1, 1)}));
  // The version probe and the list are all that is sent; a pull would add a third line.
  EXPECT_EQ(d.requests(), (Reports{"GET /api/version", "GET /api/tags"}));
}

// A JSON object padded with spaces to `total` bytes, a line feed included
// when `feed`.
std::string padded_line(std::size_t total, bool feed = true) {
  std::string line = R"({"status":"long"})";
  // The object itself takes 17 bytes. For a total of 16,384 with feed, the text is filled to
  // 16,383 and the line feed is the last byte. Trailing spaces keep the line valid JSON, so only
  // its length can be refused.
  line.resize(total - (feed ? 1 : 0), ' ');
  if (feed) line += '\n';
  return line;
}

TEST(LocalRuntime, ThePullStream) {
  const std::string start = report("启动本地运行时", 0, 0);
  const std::string ready = report("模型已就绪", 1, 1);
  // A line may have up to 16,384 bytes with its feed. A line without a text status is reported
  // under a default name, and counts that don't fit 64 unsigned bits become 0: -1, 1.5 and
  // 18446744073709551616 do, 18446744073709551615 is kept. Only an error that is text ends the
  // pull; the number 5 doesn't.
  struct Case {
    const char* name;
    std::string body;
    // Whether the fake server lists the large model after the pull. This decides the outcome, not
    // the stream: a final success line without the model fails, and an empty stream with it
    // passes.
    bool adds_model;
    std::string expected;  // "ok" or the message
    Reports reports;       // after the start report
    int status = 200;
  } cases[] = {
      {"progress lines",
       "{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling 6a0746a1ec1a\",\"digest\":\"sha256:6a07\","
       "\"completed\":5,\"total\":10}\r\n{\"status\":\"success\"}\n",
       true, "ok",
       {report("pulling manifest", 0, 0), report("pulling 6a0746a1ec1a", 5, 10), report("success", 0, 0), ready}},
      {"numbers that are no 64-bit counts, a number error, a line that is no object",
       "{\"status\":\"a\",\"completed\":-1,\"total\":1.5}\n{\"completed\":18446744073709551615,\"total\":"
       "18446744073709551616}\n{\"error\":5}\n[1]\n \"text\" \n",
       true, "ok",
       {report("a", 0, 0), report("下载模型", 18446744073709551615u, 0), report("下载模型", 0, 0),
        report("下载模型", 0, 0), report("下载模型", 0, 0), ready}},
      {"a line of 16,384 bytes and a last line of 16,384 without its feed",
       padded_line(16'384) + padded_line(16'384, false), true, "ok", {report("long", 0, 0), report("long", 0, 0), ready}},
      {"a line of 16,385 bytes", "{\"status\":\"a\"}\n" + padded_line(16'385), true, "模型下载响应过长",
       {report("a", 0, 0)}},
      {"a last line of 16,385 bytes", padded_line(16'385, false), true, "模型下载响应过长", {}},
      {"an error text", "{\"status\":\"a\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n"
                        "{\"status\":\"b\"}\n",
       true, "默认模型下载失败，请检查网络后重试", {report("a", 0, 0)}},
      {"a blank line", "{\"status\":\"a\"}\n\n", true, "模型下载响应无效", {report("a", 0, 0)}},
      {"a line that is no JSON", "pulling\n", true, "模型下载响应无效", {}},
      {"the stream ends without the model", "{\"status\":\"success\"}\n", false, "默认模型下载未完成，请重试",
       {report("success", 0, 0)}},
      {"an empty stream with the model afterwards", "", true, "ok", {ready}},
      {"a status outside 2xx", "", true, "本地运行时无法下载默认模型", {}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeDir d;
    // The list starts without the large model, since otherwise prepare() would finish before any
    // pull.
    base::json::Value script = {{"models", {"qwen3.5:2b-q4_K_M"}}, {"pull_body", c.body}, {"pull_status", c.status}};
    if (c.adds_model) script["pull_adds"] = large;
    d.install(script);
    ai::LocalRuntime runtime;
    auto p = prepare(runtime, d);
    EXPECT_EQ(p.result ? "ok" : p.result.error(), c.expected);
    Reports expected{start};
    // Failing cases keep the reports that came before the failure, but the ready report must not
    // follow them.
    expected.insert(expected.end(), c.reports.begin(), c.reports.end());
    EXPECT_EQ(p.reports, expected);
    auto requests = d.requests();
    ASSERT_GE(requests.size(), 3u);
    // The probe and the list come first, at 0 and 1, so the pull is the third request.
    EXPECT_EQ(requests[2], R"(POST /api/pull {"model":"qwen3.5:4b-q4_K_M","stream":true})");
    // A failed pull leaves the server running.
    ASSERT_TRUE(runtime.child_pid());
    EXPECT_FALSE(process_gone(*runtime.child_pid()));
  }
}

}  // namespace
