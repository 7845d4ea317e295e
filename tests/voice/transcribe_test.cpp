/*
 * Runs voice::transcribe() with a fake tool in a temporary data directory and checks both sides of
 * the call: the text or error that comes back, and what the tool recorded about its own start.
 * Files written next to the tool choose how it behaves. Cancelling works by comparison: the caller
 * passes a start value along with a shared counter, and a counter that has moved past it cancels
 * the run. Nearly all tests also check that no scratch directory is left behind.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "ai/client.h"
#include "voice/recording.h"
#include "voice/speech_fixture.h"

namespace {

using voice_test::SpeechDir;

using Counter = std::shared_ptr<voice::CancelCounter>;

Counter counter(std::uint64_t value = 0) { return std::make_shared<voice::CancelCounter>(value); }

base::SecretBytes bytes(const std::vector<std::uint8_t>& b) { return base::SecretBytes(std::span(b)); }

// The counter and the start value are both 7, so the run is not cancelled. The default argument is
// evaluated for each call, which gives each run its own counter.
std::expected<std::string, std::string> run(const SpeechDir& d, std::string_view language = "zh",
                                            const Counter& c = counter(7), std::uint64_t start = 7) {
  return voice::transcribe(d.path(), bytes(voice_test::one_second()), language, start, c);
}

// Signal 0 only asks whether the process exists. A child that has ended but was not waited for
// still exists, so ESRCH shows that it was reaped too.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Transcribe, RunsTheToolWithTheFixedArgumentsAndAnswersItsText) {
  SpeechDir d;
  d.install();
  d.script("result.json", R"({"transcription":[{"text":" 域名"},{"text":" 明年到期 "}]})");
  ::setenv("VELLAMOR_ACCESS_TOKEN", "token-for-the-program-only", 1);
  ::setenv("VELLAMOR_SELF_SYNC_URL", "https://sync.example.org", 1);
  ::setenv("VELLAMOR_PASSED_ON", "1", 1);
  // A descriptor the program holds without close-on-exec.
  int held = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard streams, which are checked separately from the
  // other descriptors.
  ASSERT_GE(held, 3);

  auto text = run(d, "auto");
  ::close(held);
  ::unsetenv("VELLAMOR_ACCESS_TOKEN");
  ::unsetenv("VELLAMOR_SELF_SYNC_URL");
  ::unsetenv("VELLAMOR_PASSED_ON");

  ASSERT_TRUE(text) << text.error();
  // The segments are joined as they are and only the ends are trimmed, so the inner space comes
  // from the second segment.
  EXPECT_EQ(*text, "域名 明年到期");
  auto r = d.record();
  ASSERT_TRUE(r.is_object());
  // The scratch directory is gone, but its name is in the arguments.
  std::string input = r["argv"][4].get<std::string>();
  // Element 4 is the value of -f, after the program, -m, the model path and -f itself.
  std::filesystem::path scratch = std::filesystem::path(input).parent_path();
  EXPECT_EQ(scratch.parent_path(), d.path());
  EXPECT_TRUE(scratch.filename().string().starts_with("voice-"));
  // Six characters of "voice-" and six more that tell runs apart.
  EXPECT_EQ(scratch.filename().string().size(), 12u);
  // The whole command line is compared in order, so an added, dropped or moved argument fails
  // here.
  base::json::Value expected = base::json::Value::array();
  for (std::string a : {voice::runtime_path(d.path()).string(), std::string("-m"), voice::model_path(d.path()).string(),
                        std::string("-f"), (scratch / "input.wav").string(), std::string("-of"),
                        (scratch / "result").string(), std::string("-oj"), std::string("-l"), std::string("auto"),
                        std::string("-t"), std::to_string(ai::cpu_threads()), std::string("-bs"), std::string("1"),
                        std::string("-bo"), std::string("1"), std::string("-nf"), std::string("-np"),
                        std::string("-nt")})
    expected.push_back(a);
  EXPECT_EQ(r["argv"], expected);
  EXPECT_EQ(r["cwd"], d.tool_dir().string());
  EXPECT_EQ(r["stdio"], base::json::parse(R"(["/dev/null","/dev/null","/dev/null"])").value());
  // The descriptor held open above must not reach the tool.
  EXPECT_EQ(r["fds"], base::json::Value::array());
  // Of the three variables set above, the tool may see only this one; the token and the sync
  // address are held back.
  EXPECT_EQ(r["env"], base::json::parse(R"(["VELLAMOR_PASSED_ON"])").value());
  EXPECT_EQ(r["input_mode"], 0600);
  // 44 header bytes and 32,000 bytes of samples.
  EXPECT_EQ(r["input"], 32'044);
  EXPECT_EQ(d.scratch_entries(), 0);
}

TEST(Transcribe, ChecksBeforeTheToolStartNothing) {
  struct Case {
    const char* name;
    // 11,243 bytes are one less than the shortest recording accepted.
    std::vector<std::uint8_t> wav;
    std::string language;
    bool install;
    std::string expected;
  } cases[] = {
      {"too short", voice_test::recording(11'243), "zh", true, "录音需在 0.35–60 秒之间"},
      {"silent", voice_test::recording(32'044, 0), "zh", true, "没有听到声音，请检查麦克风或重新录音"},
      {"language in capitals", voice_test::one_second(), "ZH", true, "不支持的转写语言"},
      {"language with a region", voice_test::one_second(), "zh-CN", true, "不支持的转写语言"},
      {"no tool or model", voice_test::one_second(), "en", false, "请先在设置中下载并准备语音模型"},
  };
  for (const auto& c : cases) {
    SpeechDir d;
    if (c.install) d.install();
    auto text = voice::transcribe(d.path(), bytes(c.wav), c.language, 0, counter(0));
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), c.expected) << c.name;
    // The missing record shows that the refusal came before the tool was started.
    EXPECT_FALSE(d.tool_started()) << c.name;
    EXPECT_EQ(d.scratch_entries(), 0) << c.name;
  }
}

// 11,244 bytes are the 44-byte header and 11,200 bytes of samples, 0.35 s at 32,000 bytes a
// second. No result is scripted, so the text is the fake tool's default.
TEST(Transcribe, TheShortestRecordingIsAccepted) {
  SpeechDir d;
  d.install();
  auto text = voice::transcribe(d.path(), bytes(voice_test::recording(11'244)), "ja", 0, counter(0));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
}

TEST(Transcribe, ACounterRaisedBeforeTheCallSpawnsNothing) {
  SpeechDir d;
  d.install();
  auto c = counter(3);
  // The start value is 2 and the counter already 3, as when a cancel arrives between reading the
  // counter and making the call.
  auto text = voice::transcribe(d.path(), bytes(voice_test::one_second()), "zh", 2, c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "转写已取消");
  EXPECT_FALSE(d.tool_started());
  EXPECT_EQ(d.scratch_entries(), 0);
}

TEST(Transcribe, ACancelWhileTheToolRunsKillsAndReapsIt) {
  SpeechDir d;
  d.install();
  d.script("behaviour", "sleep");
  auto c = counter(0);
  std::chrono::steady_clock::time_point raised;
  // Waits for the tool's record, so that the cancel strikes a running tool and not the check
  // before the start.
  std::thread canceller([&] {
    while (!d.tool_started()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    raised = std::chrono::steady_clock::now();
    c->fetch_add(1);
  });
  auto text = voice::transcribe(d.path(), bytes(voice_test::one_second()), "zh", 0, c);
  auto returned = std::chrono::steady_clock::now();
  // Must come before the first ASSERT: a return with the thread still joinable would end the
  // program. It also makes `raised` safe to read.
  canceller.join();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "转写已取消");
  // One poll turn (50 ms) and a kill; the bound is loose for a loaded machine,
  // far below the minute the tool would sleep.
  EXPECT_LT(returned - raised, std::chrono::seconds(2));
  pid_t pid = static_cast<pid_t>(d.record()["pid"].get<std::int64_t>());
  EXPECT_TRUE(process_gone(pid)) << "the tool still runs or was not reaped";
  EXPECT_EQ(d.scratch_entries(), 0);
}

TEST(Transcribe, TheTimeLimitKillsTheTool) {
  SpeechDir d;
  d.install();
  d.script("behaviour", "sleep");
  // Stays in force until the end of the test, so it covers the run below.
  voice::testing::ScopedTimeLimit limit(std::chrono::milliseconds(300));
  auto text = run(d);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "转写超时，请缩短录音后重试");
  // On a loaded machine the limit can strike before the tool has written its
  // record; that no child of ours is left, running or unreaped, holds either way.
  errno = 0;
  // -1 with ECHILD means that this process has no children at all; a running child would give 0
  // and an unreaped one its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the tool still runs or was not reaped";
  if (d.tool_started()) {
    EXPECT_TRUE(process_gone(static_cast<pid_t>(d.record()["pid"].get<std::int64_t>())));
  }
  EXPECT_EQ(d.scratch_entries(), 0);
}

TEST(Transcribe, ToolFailuresAndMissingResults) {
  struct Case {
    std::string behaviour;
    std::string result;  // empty: the tool's default
    std::string expected;
  } cases[] = {
      {"fail", "", "语音转写失败，请检查录音或重新准备语音模型"},
      {"signal", "", "语音转写失败，请检查录音或重新准备语音模型"},
      {"no-result", "", "转写结果缺失"},
      {"ok", "not json", "语音模型返回了无效结果"},
      {"ok", std::string(131'073, ' '), "转写结果过长"},
  };
  for (const auto& c : cases) {
    SpeechDir d;
    d.install();
    d.script("behaviour", c.behaviour);
    // With no file written, the fake tool uses its own default result.
    if (!c.result.empty()) d.script("result.json", c.result);
    auto text = run(d);
    ASSERT_FALSE(text) << c.behaviour;
    EXPECT_EQ(text.error(), c.expected) << c.behaviour;
    EXPECT_EQ(d.scratch_entries(), 0) << c.behaviour;
  }
}

TEST(Transcribe, AToolThatCannotStart) {
  SpeechDir d;
  d.install();
  // The file is still there and regular, so the readiness check passes and the failure comes from
  // starting it.
  std::filesystem::permissions(voice::runtime_path(d.path()), std::filesystem::perms::owner_read);
  if (::access(voice::runtime_path(d.path()).c_str(), X_OK) == 0) GTEST_SKIP() << "root may execute anything";
  auto text = run(d);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "语音运行时无法启动，请重新准备语音模型");
  EXPECT_EQ(d.scratch_entries(), 0);
}

TEST(Transcribe, AScratchDirectoryThatCannotBeMade) {
  SpeechDir d;
  d.install();
  // Without write permission the tool and model can still be reached, but no new entry can be made
  // in the directory.
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  bool writable = ::access(d.path().c_str(), W_OK) == 0;
  auto text = run(d);
  // Restored before any check can return, so that the temporary directory can be removed
  // afterwards.
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_all);
  if (writable) GTEST_SKIP() << "root may write anywhere";
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "无法创建临时录音目录");
}

}  // namespace
