// The program-managed local model server: a model server executable that
// lies in the application-data directory D, started by the program on the
// fixed loopback address 127.0.0.1:11435 with a model store of its own
// (D/"models"), and fed with one of the two models the local kind supports.
//
// The program never fetches the executable. Where its file is missing both
// operations answer a message and start nothing; that is the normal case
// in this build.
//
// A `LocalRuntime` holds at most one child: none; a running server; or a
// server that ended on its own, noticed (and replaced) by the next `start`.
// A server the program started keeps running between calls, so later calls
// find it at once. Destroying the runtime kills and reaps its child; the
// shell never does so at exit, so the server outlives the program there.
//
// Everything is blocking and a runtime has no lock of its own: its one
// owner (the shell, behind `AppState::runtime`) holds its lock for the whole
// of `start` or `prepare`, a pull of up to an hour included. No exception
// leaves this header.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/progress.h"
#include "base/process.h"

namespace ai {

// D/"runtime-ollama-0.35.0"/"bin"/"ollama".
std::filesystem::path runtime_executable(const std::filesystem::path& data_dir);

class LocalRuntime {
 public:
  LocalRuntime() = default;
  // Kills and reaps the child it holds; failures are ignored.
  ~LocalRuntime() = default;
  LocalRuntime(LocalRuntime&&) noexcept = default;
  LocalRuntime& operator=(LocalRuntime&&) noexcept = default;

  // Leaves a running, answering server in the runtime. A child that still
  // runs answers success at once, without a request. Otherwise it starts
  // the executable with "serve", the six `OLLAMA_` variables and null
  // standard streams, and asks "/api/version" up to 100 times, 100 ms apart
  // (each with a 1-second limit) until a 2xx arrives. Messages:
  // "本地模型状态不可用" (the held child's state cannot be read),
  // "默认模型尚未准备，请在设置中点击下载并准备" (no executable), "无法创建模型目录",
  // "无法启动本地模型运行时", "本地模型启动失败；请检查端口 11435 是否被占用" (the
  // server ended during the probe), "本地模型启动失败" (its state cannot be
  // read), "本地模型启动超时" (no 2xx: the server is killed), and
  // `ai::client`'s.
  std::expected<void, std::string> start(const std::filesystem::path& data_dir);

  // Makes sure the server runs and lists `model`, pulling it through the
  // server when it does not. Reports ("启动本地运行时", 0, 0), then one report
  // per line of the pull stream (its "status", or "下载模型", with its
  // "completed" and "total" when they are non-negative 64-bit integers, else
  // 0), and ("模型已就绪", 1, 1) on success; a model already present gives
  // exactly the first and the last. Messages, besides `start`'s and those
  // of `AiConfig::validate`, `ai::client` and `ai::health`:
  // "一键本地运行时目前支持 Windows x64；其他平台请在设置中使用现有 Ollama" (no
  // executable; nothing reported), "模型下载连接失败，可以稍后重试",
  // "本地运行时无法下载默认模型" (a status outside 2xx), "模型下载中断，可以继续重试",
  // "模型下载响应过长" (a line over 16,384 bytes), "模型下载响应无效" (a line that
  // is not JSON), "默认模型下载失败，请检查网络后重试" (a line with a string
  // "error"; the server's text is not passed on), "默认模型下载未完成，请重试".
  // A failed pull leaves the server running.
  std::expected<void, std::string> prepare(const std::filesystem::path& data_dir, std::string_view model,
                                           const ProgressCallback& progress);

  // The process id of the child it holds, running or ended; none without one.
  std::optional<pid_t> child_pid() const;

 private:
  std::optional<base::Child> child_;
};

namespace testing {

// While it lives, `LocalRuntime::start` on this thread gives up after
// `attempts` probes in place of 100.
class ScopedProbeAttempts {
 public:
  explicit ScopedProbeAttempts(int attempts);
  ~ScopedProbeAttempts();
  ScopedProbeAttempts(const ScopedProbeAttempts&) = delete;
  ScopedProbeAttempts& operator=(const ScopedProbeAttempts&) = delete;

 private:
  int previous_;
};

}  // namespace testing

}  // namespace ai
