// Subcommands for the model transport: `chat` (a ChatRequest on standard
// input; prints the reply text as a JSON string), `health` (an AiConfig;
// prints true or false) and `warm` (an AiConfig; prints null); and for the
// program-managed model server, `runtime` (at the end of this file).
//
// Options, for tests against a model-server double:
//   --local-address=URL  reach the program-managed model server at URL
//   --limit-ms=N         use N milliseconds as every connect and overall limit
#include <cstdlib>
#include <optional>

#include "ai/chat.h"
#include "ai/client.h"
#include "ai/health.h"
#include "ai/runtime.h"
#include "harness.h"

namespace {

// Installs the seams the options ask for while it lives.
struct Seams {
  std::optional<ai::testing::ScopedLocalAddress> local;
  std::optional<ai::testing::ScopedTimeLimit> limit;
};

std::expected<void, std::string> install(const dev::Args& args, Seams& seams) {
  for (const std::string& a : args) {
    if (a.starts_with("--local-address=")) {
      seams.local.emplace(a.substr(16));
    } else if (a.starts_with("--limit-ms=")) {
      long ms = std::strtol(a.c_str() + 11, nullptr, 10);
      if (ms <= 0) return std::unexpected("bad " + a);
      seams.limit.emplace(std::chrono::milliseconds(ms));
    } else {
      return std::unexpected("unknown option " + a);
    }
  }
  return {};
}

template <class T, class Run>
dev::Handler with_input(Run run) {
  return [run](const dev::Args& args, std::string_view input) -> dev::Result {
    Seams seams;
    if (auto ok = install(args, seams); !ok) return std::unexpected(ok.error());
    auto value = base::json::from_text<T>(input);
    if (!value) return std::unexpected(value.error());
    return run(*value);
  };
}

const dev::Command chat_cmd("chat", "chat [--local-address=URL] [--limit-ms=N] < ChatRequest",
                            with_input<ai::ChatRequest>([](const ai::ChatRequest& request) -> dev::Result {
                              auto reply = ai::chat(request);
                              if (!reply) return std::unexpected(reply.error());
                              return base::json::compact(base::json::Value(*reply));
                            }));

const dev::Command health_cmd("health", "health [--local-address=URL] [--limit-ms=N] < AiConfig",
                              with_input<ai::AiConfig>([](const ai::AiConfig& config) -> dev::Result {
                                auto listed = ai::health(config);
                                if (!listed) return std::unexpected(listed.error());
                                return *listed ? "true" : "false";
                              }));

const dev::Command warm_cmd("warm", "warm [--local-address=URL] [--limit-ms=N] < AiConfig",
                            with_input<ai::AiConfig>([](const ai::AiConfig& config) -> dev::Result {
                              auto warmed = ai::warm(config);
                              if (!warmed) return std::unexpected(warmed.error());
                              return "null";
                            }));

}  // namespace

// `vellamor-dev runtime start|prepare <dir> [<model>] [--probe-attempts=N]`:
// the program-managed model server in a data directory. prepare prints one
// line per progress report, then null. The server is stopped when the
// command ends.
namespace {

const dev::Command runtime_cmd(
    "runtime", "runtime start|prepare <dir> [<model>] [--probe-attempts=N]",
    [](const dev::Args& args, std::string_view) -> dev::Result {
      std::vector<std::string> plain;
      std::optional<ai::testing::ScopedProbeAttempts> attempts;
      for (const std::string& a : args) {
        if (a.starts_with("--probe-attempts=")) attempts.emplace(std::atoi(a.c_str() + 17));
        else plain.push_back(a);
      }
      if (plain.size() < 2) return std::unexpected(std::string("runtime needs an action and a directory"));
      ai::LocalRuntime runtime;
      if (plain[0] == "start") {
        auto started = runtime.start(plain[1]);
        if (!started) return std::unexpected(started.error());
        return "null";
      }
      if (plain[0] != "prepare") return std::unexpected("unknown runtime action " + plain[0]);
      std::string out;
      auto done = runtime.prepare(plain[1], plain.size() > 2 ? plain[2] : "qwen3.5:4b-q4_K_M",
                                  [&out](ai::ModelProgress p) { out += base::json::to_compact(p) + "\n"; });
      if (!done) return std::unexpected(done.error());
      return out + "null";
    });

}  // namespace
