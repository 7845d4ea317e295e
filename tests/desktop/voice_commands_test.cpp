// The speech commands through the command table: the checks around the
// speech service (vault, length, encoding), one job at a time, the cancel
// counter as a running transcription sees it, with the fake transcriber of
// tests/peers at the tool's path.
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/pool.h"
#include "base/http_client.h"
#include "peers/http_peer.h"
#include "shell_fixture.h"
#include "support/test_ca.h"
#include "voice/voice.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::ShellFixture;

constexpr std::string_view locked = "Vault 已锁定，请重新解锁";
constexpr std::string_view not_ready = "请先在设置中下载并准备语音模型";

// sodium_base64_encoded_len counts the closing zero that sodium_bin2base64 writes: for one byte it
// gives 5, four characters and the zero. Left in, that zero would end up inside the JSON argument.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

// A 16 kHz mono 16-bit WAV of `total` bytes with audible samples.
std::vector<std::uint8_t> wav(std::size_t total) {
  // `total` must be at least 44: the header is written up to byte 43, and total - 8 and total - 44
  // are unsigned and would wrap on less.
  std::vector<std::uint8_t> b(total, 0);
  // Writes the low n bytes of v, lowest first: 16,000 is 0x3E80 and goes out as 80 3E 00 00.
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(b.data(), "RIFF", 4);
  // Both sizes leave out what precedes them: for 32,044 bytes the RIFF size is 32,036 and the data
  // size below is 32,000.
  put(4, static_cast<std::uint32_t>(total - 8), 4);
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, 16'000, 4);
  put(28, 32'000, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  std::memcpy(b.data() + 36, "data", 4);
  put(40, static_cast<std::uint32_t>(total - 44), 4);
  // A square wave: samples alternate between 3000 and 0x10000 - 3000 = 62,536, which reads as
  // -3000 in signed 16 bits. With an odd total the last byte stays zero.
  for (std::size_t at = 44, i = 0; at + 1 < total; at += 2, ++i) put(at, i % 2 == 0 ? 3000 : 0x10000 - 3000, 2);
  return b;
}

// The parts are pasted in unescaped, so they must already be valid inside a JSON string. A test
// that wants a line break in the recording passes a backslash and an n.
std::string transcribe_args(std::string_view wav_base64, std::string_view language = "zh") {
  return R"({"wavBase64":")" + std::string(wav_base64) + R"(","language":")" + std::string(language) + R"("})";
}
// 32,000 bytes of samples are one second: 16,000 samples of two bytes each.
const std::string one_second = transcribe_args(base64(wav(44 + 32'000)));

struct SpeechFixture : ShellFixture {
  SpeechFixture() { create(); }
  std::filesystem::path tool_dir() const { return voice::runtime_path(data()).parent_path(); }
  // The fake transcriber at the tool's path and a model of the exact size.
  void install() {
    std::filesystem::create_directories(tool_dir());
    std::filesystem::copy_file(VELLAMOR_FAKE_TRANSCRIBER, voice::runtime_path(data()),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(voice::model_path(data()).parent_path());
    { std::ofstream touch(voice::model_path(data())); }
    // resize_file needs an existing file, so the stream above creates it and, in its own block,
    // closes it first. The file grows with zeros, and voice_status still calls it ready, so that
    // answer does not depend on the contents.
    std::filesystem::resize_file(voice::model_path(data()), voice::model_size);
  }
  // Call it after install(): in a missing directory the stream fails silently and no behaviour is
  // set. The temporary stream closes at the end of the statement, so the file is complete before
  // the tool starts.
  void behave(std::string_view behaviour) { std::ofstream(tool_dir() / "behaviour") << behaviour; }
  bool tool_started() const { return std::filesystem::exists(tool_dir() / "record.json"); }
  void wait_for_tool() const {
    for (int i = 0; i < 2000 && !tool_started(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tool_started());
  }
};

TEST(SpeechCommands, StatusNamesTheModelAndIsNeverSupportedInThisBuild) {
  SpeechFixture f;
  EXPECT_EQ(f.ok("voice_status"), R"({"supported":false,"ready":false,"model":"Whisper Small Q5_1","prerequisite":null})");
  f.install();
  EXPECT_EQ(f.ok("voice_status"), R"({"supported":false,"ready":true,"model":"Whisper Small Q5_1","prerequisite":null})");
  // Without a data directory the status is an error, not a "ready":false.
  f.platform.script().data_directory.reset();
  EXPECT_EQ(f.error("voice_status"), "应用目录不可用");
}

TEST(SpeechCommands, WithoutTheSpeechFilesAValidRecordingAsksForTheModel) {
  SpeechFixture f;
  EXPECT_EQ(f.error("transcribe_voice", one_second), not_ready);
  EXPECT_EQ(f.error("prepare_voice_model"), "一键语音目前支持 Windows x64 桌面版");
}

TEST(SpeechCommands, TheRecordingIsRefusedForLengthBeforeDecodingAndForAnyButStandardBase64) {
  SpeechFixture f;
  // 2,560,060 characters decode (to the largest recording); one more does
  // not, whatever it holds.
  std::string largest = base64(wav(voice::max_recording_bytes));
  // 2,560,060 characters are 640,015 groups of four, for up to 1,920,045 bytes. Sixty seconds of
  // 32,000 bytes and a 44-byte header make 1,920,044, which fits with one "=" of padding.
  ASSERT_EQ(largest.size(), 2'560'060u);
  EXPECT_EQ(f.error("transcribe_voice", transcribe_args(largest)), not_ready);
  EXPECT_EQ(f.error("transcribe_voice", transcribe_args(largest + "=")), "录音超过 60 秒");
  EXPECT_EQ(f.error("transcribe_voice", transcribe_args(std::string(2'560'061, '!'))), "录音超过 60 秒");

  std::string good = base64(wav(44 + 32'000));
  // In turn: a line break, the two characters of the URL-safe alphabet, a space, missing padding,
  // leftover bits that are not zero, and half the padding. In "QR==" the R is 010001: its top two
  // bits finish the byte, and the remaining 0001 would have to be 0000, as in "QQ==".
  for (std::string bad : {good.substr(0, 40) + "\\n" + good.substr(40), good.substr(0, 40) + "-" + good.substr(41),
                          good.substr(0, 40) + "_" + good.substr(41), good.substr(0, 40) + " " + good.substr(40),
                          std::string("QQ"), std::string("QR=="), std::string("QQ=")}) {
    EXPECT_EQ(f.error("transcribe_voice", transcribe_args(bad)), "录音编码无效") << bad.substr(0, 60);
  }
  // "QQ==" is one byte: far too short a recording, judged by the service.
  EXPECT_EQ(f.error("transcribe_voice", transcribe_args("QQ==")), "录音需在 0.35–60 秒之间");
}

TEST(SpeechCommands, ALockedVaultComesBeforeEveryOtherCheck) {
  SpeechFixture f;
  f.ok("lock_vault");
  EXPECT_EQ(f.error("transcribe_voice", transcribe_args(std::string(2'560'061, 'A'))), locked);
  EXPECT_EQ(f.error("transcribe_voice", transcribe_args("-")), locked);
  EXPECT_EQ(f.error("prepare_voice_model"), locked);
  // Arguments are read before the command's own checks, so a missing one is reported even with the
  // vault locked.
  EXPECT_EQ(f.error("transcribe_voice", R"({"language":"zh"})"),
            "命令 transcribe_voice 的参数 wavBase64 无效：缺少必需的参数");
}

TEST(SpeechCommands, ATranscriptIsAnsweredAsText) {
  SpeechFixture f;
  f.install();
  EXPECT_EQ(f.ok("transcribe_voice", one_second), R"("你好")");
  EXPECT_EQ(f.error("transcribe_voice", transcribe_args(base64(wav(44 + 32'000)), "de")), "不支持的转写语言");
}

// A shell whose background commands run on the blocking pool, as in the
// window: a transcription runs while the test calls other commands.
struct PooledSpeech : SpeechFixture {
  // Declared before the shell that is built on it: members are destroyed in reverse order, so the
  // pool outlives the shell.
  desktop::BlockingPool pool;
  desktop::Shell pooled{platform, pool};
  PooledSpeech() {
    pooled.state.vault = shell.state.vault;  // the same unlocked vault
    install();
    behave("sleep");
  }
  std::future<desktop::Reply> start(std::string_view name, std::string args) {
    // start() returns while the job may still run, so the callback shares the promise and keeps it
    // alive.
    auto answer = std::make_shared<std::promise<desktop::Reply>>();
    auto future = answer->get_future();
    desktop::dispatch(pooled, name, args, [answer](desktop::Reply r) { answer->set_value(std::move(r)); });
    return future;
  }
};

TEST(SpeechCommands, OneSpeechJobAtATimeTheSecondIsRefusedAtOnce) {
  PooledSpeech f;
  auto first = f.start("transcribe_voice", one_second);
  // Until the tool runs, the first job may not hold speech yet, and the second could get in before
  // it.
  f.wait_for_tool();
  EXPECT_EQ(desktop::invoke(f.pooled, "transcribe_voice", one_second).error(), "已有语音正在转写，请稍后重试");
  EXPECT_EQ(desktop::invoke(f.pooled, "prepare_voice_model", "{}").error(), "语音正在使用，请稍后重试");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // undisturbed
  desktop::invoke(f.pooled, "cancel_voice_transcription", "{}");
  EXPECT_EQ(first.get().error(), "转写已取消");
}

TEST(SpeechCommands, ACancelEndsARunningTranscriptionWithinAPollTurn) {
  PooledSpeech f;
  auto running = f.start("transcribe_voice", one_second);
  f.wait_for_tool();
  auto raised = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop::invoke(f.pooled, "cancel_voice_transcription", "{}").value(), "null");
  EXPECT_EQ(running.get().error(), "转写已取消");
  // One 50 ms turn and a kill; loose for a loaded machine, far below the
  // minute the tool would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 2s);
}

TEST(SpeechCommands, ACancelWhileNothingRunsDoesNotReachTheNextTranscription) {
  SpeechFixture f;
  f.install();
  // The counter has been raised before the transcription starts, yet the transcript arrives: only
  // raises during a run count as a cancel of it.
  f.ok("cancel_voice_transcription");
  f.ok("cancel_voice_transcription");
  EXPECT_EQ(f.ok("transcribe_voice", one_second), R"("你好")");
}

TEST(SpeechCommands, LockingTheVaultCancelsARunningTranscription) {
  PooledSpeech f;
  auto running = f.start("transcribe_voice", one_second);
  f.wait_for_tool();
  EXPECT_TRUE(desktop::invoke(f.pooled, "lock_vault", "{}").has_value());
  EXPECT_EQ(running.get().error(), "转写已取消");
}

TEST(SpeechCommands, AVaultThatIdledOutWhileTheToolRanGetsNoTranscript) {
  SpeechFixture f;
  f.install();
  f.ok("set_idle_minutes", R"({"minutes":5})");
  // The tool takes half a second; meanwhile the idle limit passes, with no
  // raise of the counter.
  f.behave("pause");
  // f.error() returns only with the answer, so a second thread has to move the clock. It waits for
  // the tool first: idling out earlier would be caught by the check at the start, and the check
  // after the run would go untested. Six minutes exceed the limit of five.
  std::thread idler([&] {
    while (!f.tool_started()) std::this_thread::sleep_for(1ms);
    f.idle.advance(6min);
  });
  EXPECT_EQ(f.error("transcribe_voice", one_second), locked);
  idler.join();
  EXPECT_NE(f.ok("vault_status").find(R"("unlocked":false)"), std::string::npos);
}

TEST(SpeechCommands, AJobThatThrowsAnswersItsInterruptedTextAndLeavesSpeechBusy) {
  SpeechFixture f;
  {
    auto job = f.shell.state.voice_lock->lock();
    ASSERT_TRUE(job);
    try {
      // The guard moves into the try block so that the throw destroys it during unwinding. The
      // lock then counts as busy from there on, as both commands below report.
      auto poisoning = std::move(*job);
      throw 1;
    } catch (int) {
    }
  }
  EXPECT_EQ(f.error("transcribe_voice", one_second), "已有语音正在转写，请稍后重试");
  EXPECT_EQ(f.error("prepare_voice_model"), "语音正在使用，请稍后重试");
  EXPECT_EQ(desktop::find_command("transcribe_voice")->interrupted, "语音转写中断");
  EXPECT_EQ(desktop::find_command("prepare_voice_model")->interrupted, "语音准备中断");
}

TEST(SpeechCommands, PreparingReportsProgressToThePageAndIsNotStoppedByACancelOrALock) {
  SpeechFixture f;
  f.install();
  std::filesystem::remove(voice::model_path(f.data()));
  const std::string model(4000, 'm');
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(model.data()), model.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // The model comes over https only: from a double with a CA of the test's.
  test_support::TestCa ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test CA";
  base::http::trust_test_ca(ca.ca_pem());
  // While the model downloads, the user cancels speech and locks the vault.
  peers::Server server(
      [&](const peers::Request&) {
    // The handler runs while prepare_voice_model waits for the response, so both commands land in
    // the middle of the download without any sleeping or timing.
    EXPECT_TRUE(desktop::invoke(f.shell, "cancel_voice_transcription", "{}").has_value());
    EXPECT_TRUE(desktop::invoke(f.shell, "lock_vault", "{}").has_value());
        return peers::Reply{.headers = {{"Content-Type", "application/octet-stream"}}, .body = model};
      },
      0, ca.server_files());
  ASSERT_TRUE(server.ok());
  // Has to live until the last voice_status: the file of 4,000 bytes is ready only by the size
  // given here.
  voice::testing::ScopedModelSource source(server.url() + "/model.bin", hex, model.size());
  // Drops the effects left from before, so that the last one read below comes from this command.
  f.platform.take_effects();
  EXPECT_EQ(f.ok("prepare_voice_model"), "null");
  auto effects = f.platform.take_effects();
  ASSERT_FALSE(effects.empty());
  EXPECT_EQ(effects.back(), R"(emit nivar-voice-progress {"stage":"语音模型已就绪","completed":1,"total":1})");
  // The vault is locked by now; the status answers all the same.
  EXPECT_EQ(f.ok("voice_status"), R"({"supported":false,"ready":true,"model":"Whisper Small Q5_1","prerequisite":null})");
}

}  // namespace
