/*
 * Runs the local model server as a child process, waits until it answers, and has it download a
 * model it does not list yet. Preparing goes through start, a health check, the pull with its
 * stream reported line by line, and a second health check that decides the outcome. The child
 * handle is kept between calls, so a server that is still running is reused. Requests go to the
 * local address over HTTP, while the handle tells whether the process has ended.
 */
#include "ai/runtime.h"

#include <sys/stat.h>

#include <thread>

#include "ai/client.h"
#include "ai/health.h"
#include "base/files.h"
#include "base/json.h"

namespace ai {

namespace {

using Done = std::expected<void, std::string>;

inline constexpr std::string_view msg_state_unknown = "本地模型状态不可用";
inline constexpr std::string_view msg_not_prepared = "默认模型尚未准备，请在设置中点击下载并准备";
inline constexpr std::string_view msg_unsupported = "一键本地运行时目前支持 Windows x64；其他平台请在设置中使用现有 Ollama";
inline constexpr std::string_view msg_no_store = "无法创建模型目录";
inline constexpr std::string_view msg_spawn_failed = "无法启动本地模型运行时";
inline constexpr std::string_view msg_ended = "本地模型启动失败；请检查端口 11435 是否被占用";
inline constexpr std::string_view msg_probe_state = "本地模型启动失败";
inline constexpr std::string_view msg_start_timed_out = "本地模型启动超时";
inline constexpr std::string_view msg_pull_not_sent = "模型下载连接失败，可以稍后重试";
inline constexpr std::string_view msg_pull_status = "本地运行时无法下载默认模型";
inline constexpr std::string_view msg_pull_read = "模型下载中断，可以继续重试";
inline constexpr std::string_view msg_pull_line_long = "模型下载响应过长";
inline constexpr std::string_view msg_pull_line_invalid = "模型下载响应无效";
inline constexpr std::string_view msg_pull_error = "默认模型下载失败，请检查网络后重试";
inline constexpr std::string_view msg_pull_incomplete = "默认模型下载未完成，请重试";

inline constexpr std::string_view stage_starting = "启动本地运行时";
inline constexpr std::string_view stage_ready = "模型已就绪";
inline constexpr std::string_view stage_pulling = "下载模型";

inline constexpr std::uint64_t probe_seconds = 1;
inline constexpr std::chrono::milliseconds probe_pause{100};
// With the 100 ms pause this waits about 10 seconds if probes are refused at once, and about 110
// if each one uses up its one-second limit.
inline constexpr int default_probe_attempts = 100;
// Covers the whole exchange, so a download still running after an hour ends as a failed read.
inline constexpr std::uint64_t pull_seconds = 3'600;
inline constexpr std::size_t pull_buffer_bytes = 8'192;
// A line may hold this many bytes, its line feed counted; one more is read
// to tell it apart.
inline constexpr std::size_t max_pull_line = 16'384;

thread_local int test_probe_attempts = 0;  // zero: none installed

Done fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool metadata_readable(const std::filesystem::path& path) {
  // Follows symbolic links and shows that the path can be reached, not that the file may be
  // executed.
  struct stat s{};
  return ::stat(path.c_str(), &s) == 0;
}

// The host and port must agree with local_base_url, or the probes in start would ask an address
// where this child does not listen.
base::ChildCommand serve_command(const std::filesystem::path& data_dir) {
  return {runtime_executable(data_dir),
          {"serve"},
          {{"OLLAMA_HOST", "127.0.0.1:11435"},
           {"OLLAMA_MODELS", (data_dir / "models").string()},
           {"OLLAMA_NO_CLOUD", "1"},
           {"OLLAMA_NUM_PARALLEL", "1"},
           {"OLLAMA_MAX_LOADED_MODELS", "1"},
           {"OLLAMA_KEEP_ALIVE", "10m"}},
          std::nullopt};
}

// The pull stream's lines, read through one fixed buffer: at most
// `max_pull_line` + 1 bytes are ever taken for a line, so an endless line
// costs no more memory than that.
class PullLines {
 public:
  explicit PullLines(base::http::Response& reply) : reply_(reply) {}

  // The next line with its line feed (the last one may lack it), at most
  // `limit` bytes of it; empty at the end of the stream; none when reading
  // fails.
  std::optional<std::string> next(std::size_t limit) {
    std::string line;
    while (line.size() < limit) {
      // Reads more only when the buffer is used up, which is also its state at first. Bytes behind
      // a line feed stay for the next call.
      if (at_ == buffer_.size()) {
        auto piece = reply_.read_some(pull_buffer_bytes);
        if (!piece) return std::nullopt;
        if (piece->empty()) break;
        buffer_ = std::move(*piece);
        at_ = 0;
      }
      // Narrows the view to what the line may still take: with a limit of 16,385 and 16,380 bytes
      // held, at most 5 more.
      std::string_view rest = std::string_view(buffer_).substr(at_, limit - line.size());
      std::size_t feed = rest.find('\n');
      // The line feed is taken too: "ab\ncd" gives three bytes and leaves "cd". A blank line is
      // therefore not empty and cannot be mistaken for the end of the stream.
      std::size_t take = feed == std::string_view::npos ? rest.size() : feed + 1;
      line.append(rest.substr(0, take));
      at_ += take;
      if (feed != std::string_view::npos) break;
    }
    return line;
  }

 private:
  // Not owned: the response must outlive this reader.
  base::http::Response& reply_;
  std::string buffer_;
  std::size_t at_ = 0;
};

// A non-negative integer that fits 64 bits, else 0.
std::uint64_t count(const base::json::Value& line, std::string_view key) {
  auto found = line.find(key);
  if (found == line.end() || !found->is_number_unsigned()) return 0;
  return found->get<std::uint64_t>();
}

// One line of the pull stream: a report, or the message that ends the pull.
std::expected<ModelProgress, std::string> pull_report(std::string_view line) {
  if (line.size() > max_pull_line) return std::unexpected(std::string(msg_pull_line_long));
  auto value = base::json::parse(line);
  if (!value) return std::unexpected(std::string(msg_pull_line_invalid));
  // These values stand for whatever the line leaves out. Valid JSON that is not an object is
  // reported with them as they are and does not end the pull.
  ModelProgress report{std::string(stage_pulling), 0, 0};
  if (!value->is_object()) return report;
  // Looked at before the status, so a line with an error text ends the pull without being
  // reported. The server's own wording is replaced by the fixed message.
  if (auto error = value->find("error"); error != value->end() && error->is_string())
    return std::unexpected(std::string(msg_pull_error));
  if (auto status = value->find("status"); status != value->end() && status->is_string())
    report.stage = status->get<std::string>();
  report.completed = count(*value, "completed");
  report.total = count(*value, "total");
  return report;
}

// Steps 6 to 8: the pull request and its stream, every line reported.
Done pull(std::string_view model, const ProgressCallback& progress) {
  auto http = client(pull_seconds);
  if (!http) return std::unexpected(http.error());
  base::json::Value body = base::json::Value::object();
  body["model"] = std::string(model);
  // Makes the server send one JSON object per line while it downloads, which the loop below
  // depends on.
  body["stream"] = true;
  base::http::Request request("POST", local_address() + "/api/pull");
  request.json(base::json::compact(body));
  auto reply = http->send(std::move(request));
  if (!reply) return fail(msg_pull_not_sent);
  if (reply->status() < 200 || reply->status() > 299) return fail(msg_pull_status);
  PullLines lines(*reply);
  for (;;) {
    // A line of exactly 16,384 bytes passes; a longer one arrives as 16,385 bytes and pull_report
    // refuses it.
    auto line = lines.next(max_pull_line + 1);
    if (!line) return fail(msg_pull_read);
    // The stream has ended without an error, which does not prove that the model is there; prepare
    // checks the list again.
    if (line->empty()) return {};
    auto report = pull_report(*line);
    if (!report) return std::unexpected(report.error());
    // Reading waits for the callback to return while the hour's limit keeps running.
    progress(std::move(*report));
  }
}

}  // namespace

std::filesystem::path runtime_executable(const std::filesystem::path& data_dir) {
  return data_dir / "runtime-ollama-0.35.0" / "bin" / "ollama";
}

std::optional<pid_t> LocalRuntime::child_pid() const {
  // A held handle does not prove a running process: one that ended on its own can stay here until
  // start polls it.
  if (!child_) return std::nullopt;
  return child_->pid();
}

Done LocalRuntime::start(const std::filesystem::path& data_dir) {
  if (child_) {
    auto ended = child_->poll();
    if (!ended) return fail(msg_state_unknown);
    if (!*ended) return {};
    // Ended on its own: reaped by the question, replaced below.
  }
  if (!metadata_readable(runtime_executable(data_dir))) return fail(msg_not_prepared);
  // Comes before the spawn because the child is told to keep its models in this directory.
  if (!base::make_private_directories(data_dir / "models")) return fail(msg_no_store);
  auto spawned = base::Child::spawn(serve_command(data_dir));
  if (!spawned) return fail(msg_spawn_failed);
  child_ = std::move(*spawned);

  const int attempts = test_probe_attempts > 0 ? test_probe_attempts : default_probe_attempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Asked before each probe: a child that cannot bind its port ends, while whatever holds that
    // port might answer in its place.
    auto ended = child_->poll();
    if (!ended) return fail(msg_probe_state);
    if (*ended) {
      child_.reset();
      return fail(msg_ended);
    }
    auto http = client(probe_seconds);
    if (!http) return std::unexpected(http.error());
    auto reply = http->send(base::http::Request("GET", local_address() + "/api/version"));
    // The status alone decides, and the body is not read. A failed send is normal while the server
    // is coming up and leads to another round.
    if (reply && reply->status() >= 200 && reply->status() <= 299) return {};
    std::this_thread::sleep_for(probe_pause);
  }
  // If it were left running, the next call would find a live child and report success without
  // probing it.
  child_.reset();  // kills and reaps it
  return fail(msg_start_timed_out);
}

Done LocalRuntime::prepare(const std::filesystem::path& data_dir, std::string_view model,
                           const ProgressCallback& progress) {
  // Only the model differs from the default configuration, so validation admits just the two
  // supported local models before anything is started.
  AiConfig config = AiConfig::default_();
  config.model = std::string(model);
  if (auto valid = AiConfig::validate(config); !valid) return valid;
  // start makes the same check with another message; testing here first also keeps the starting
  // stage from being reported when there is no runtime.
  if (!metadata_readable(runtime_executable(data_dir))) return fail(msg_unsupported);
  progress(ModelProgress{std::string(stage_starting), 0, 0});
  if (auto started = start(data_dir); !started) return started;

  // Used before and after the pull, so both ways to success end with the same report, 1 of 1.
  auto ready = [&]() -> std::expected<bool, std::string> {
    auto listed = health(config);
    if (listed && *listed) progress(ModelProgress{std::string(stage_ready), 1, 1});
    return listed;
  };
  auto listed = ready();
  if (!listed) return std::unexpected(listed.error());
  if (*listed) return {};
  // Reached also when the health check got no usable answer, since that too counts as not listed.
  if (auto pulled = pull(model, progress); !pulled) return pulled;
  listed = ready();
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return fail(msg_pull_incomplete);
  return {};
}

namespace testing {

// A count of zero or less makes start use its default of 100 attempts.
ScopedProbeAttempts::ScopedProbeAttempts(int attempts) : previous_(test_probe_attempts) {
  test_probe_attempts = attempts;
}
ScopedProbeAttempts::~ScopedProbeAttempts() { test_probe_attempts = previous_; }

}  // namespace testing

}  // namespace ai
