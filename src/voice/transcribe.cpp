// One transcription: the checks, the scratch directory, the transcriber's
// process watched every 50 milliseconds, and its result.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "ai/client.h"
#include "base/process.h"
#include "voice/source.h"
#include "voice/voice.h"

namespace voice {

namespace {

using Text = std::expected<std::string, std::string>;

inline constexpr std::string_view msg_language = "不支持的转写语言";
inline constexpr std::string_view msg_cancelled = "转写已取消";
inline constexpr std::string_view msg_not_ready = "请先在设置中下载并准备语音模型";
inline constexpr std::string_view msg_no_scratch = "无法创建临时录音目录";
inline constexpr std::string_view msg_write_failed = "临时录音写入失败";
inline constexpr std::string_view msg_spawn_failed = "语音运行时无法启动，请重新准备语音模型";
inline constexpr std::string_view msg_timed_out = "转写超时，请缩短录音后重试";
inline constexpr std::string_view msg_state_unknown = "语音进程状态不可用";
inline constexpr std::string_view msg_tool_failed = "语音转写失败，请检查录音或重新准备语音模型";
inline constexpr std::string_view msg_no_result = "转写结果缺失";
inline constexpr std::string_view msg_result_unreadable = "转写结果读取失败";

inline constexpr std::array<std::string_view, 4> languages = {"zh", "en", "ja", "auto"};
inline constexpr std::chrono::milliseconds poll_interval{50};
// One byte more than `transcript_from_json` accepts, so that it can tell
// "too long" from "exactly at the limit".
inline constexpr std::size_t result_read_limit = 131'073;

Text fail(std::string_view message) { return std::unexpected(std::string(message)); }

// A scratch directory "voice-XXXXXX" in D (mkdtemp: mode 0700), removed with
// everything in it when the object goes, on every way out.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::filesystem::path& data_dir) {
    // `mkdtemp` overwrites the six X's in place, so it needs a writable string. `path_` is set
    // only on success: when it stays empty, `made` answers false and the destructor removes
    // nothing.
    std::string pattern = (data_dir / "voice-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    // The overload taking an error code, because an exception leaving a destructor would end the
    // program.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new file (mode 0600) holding `bytes`.
bool write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // `O_EXCL` refuses a name that already exists instead of overwriting it, and `O_CLOEXEC` keeps
  // the descriptor out of the spawned tool.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may take only part of the bytes, so the loop goes on from `done`; an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The close stands first so that it also runs after a short write; success needs both a clean
  // close and every byte written.
  return ::close(fd) == 0 && done == bytes.size();
}

// The result file read through its limit into a buffer wiped when
// it goes, then its text.
Text read_result(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(msg_no_result);
  base::SecretBytes bytes(result_read_limit);
  std::size_t got = 0;
  bool failed = false;
  // Stops at the end of the file or when the buffer is full. A file of 131,072 bytes is read whole
  // and parsed; one of 200,000 stops at 131,073 bytes, which `transcript_from_json` then refuses
  // as too long.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return fail(msg_result_unreadable);
  // The buffer has its full size whatever was read, so the view is cut to `got`; otherwise the
  // unused tail would reach the JSON parser.
  return transcript_from_json(bytes.view().substr(0, got));
}

std::vector<std::string> tool_arguments(const std::filesystem::path& data_dir, const std::filesystem::path& scratch,
                                        std::string_view language) {
  // "-of" takes the output path without its extension: with "-oj" the tool adds ".json", which
  // gives the "result.json" that `transcribe` reads. The two names must change together.
  return {"-m",  model_path(data_dir).string(),
          "-f",  (scratch / "input.wav").string(),
          "-of", (scratch / "result").string(),
          "-oj",
          "-l",  std::string(language),
          "-t",  std::to_string(ai::cpu_threads()),
          "-bs", "1",
          "-bo", "1",
          "-nf",
          "-np",
          "-nt"};
}

}  // namespace

Text transcribe(const std::filesystem::path& data_dir, base::SecretBytes recording, std::string_view language,
                std::uint64_t start, std::shared_ptr<const CancelCounter> counter) {
  if (auto valid = validate_wav(recording.span()); !valid) return std::unexpected(valid.error());
  if (std::ranges::find(languages, language) == languages.end()) return fail(msg_language);
  // Any difference from `start` counts, so a cancel raised between the request's start and this
  // call is noticed too. `counter` must not be null.
  auto cancelled = [&] { return counter->load() != start; };
  if (cancelled()) return fail(msg_cancelled);
  if (!voice::status(data_dir).ready) return fail(msg_not_ready);

  // Declared before the child, so that the child is killed and reaped
  // before its directory is removed.
  ScratchDirectory scratch(data_dir);
  if (!scratch.made()) return fail(msg_no_scratch);
  if (!write_new_file(scratch.path() / "input.wav", recording.span())) return fail(msg_write_failed);
  // The tool reads the file, so the copy in memory is wiped now rather than kept for the whole
  // run. `recording` must not be used below this line.
  recording.clear();

  const std::filesystem::path tool = runtime_path(data_dir);
  base::ChildCommand command{tool, tool_arguments(data_dir, scratch.path(), language), {}, tool.parent_path()};
  auto child = base::Child::spawn(command);
  if (!child) return fail(msg_spawn_failed);
  // The time limit counts from here, after the spawn, so the checks and writing the recording do
  // not use it up.
  const auto started = std::chrono::steady_clock::now();
  const auto limit = detail::transcription_limit();

  for (;;) {
    // Cancellation is looked at before the time limit and the tool's end, so a cancelled call
    // reports that even when the tool has just finished. Each return in this loop destroys `child`
    // first, then `scratch`.
    if (cancelled()) return fail(msg_cancelled);
    if (std::chrono::steady_clock::now() - started > limit) return fail(msg_timed_out);
    auto ended = child->poll();
    // `poll` answers on two levels: an error when the state cannot be told, otherwise a value that
    // stays empty while the tool runs and holds its exit once it has ended.
    if (!ended) return fail(msg_state_unknown);
    if (*ended) {
      if (!(*ended)->succeeded()) return fail(msg_tool_failed);
      break;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  // The text is built as a string of its own before `scratch` goes and takes the result file with
  // it.
  return read_result(scratch.path() / "result.json");
}

}  // namespace voice
