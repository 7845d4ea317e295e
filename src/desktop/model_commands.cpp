// The model commands: the health check, one chat request, preparing and
// warming the program-managed local model.
//
// They run as background tasks (desktop/commands.h): the quick checks first
// (the vault touched under its lock and released at once, the data directory
// named), then the slow part with no lock but the runtime's, and that one only
// around starting or preparing the runtime. Several chats may therefore run
// against one model at once, and none of them keeps the vault from the other
// commands while the model works.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "ai/config.h"
#include "ai/health.h"
#include "desktop/bodies.h"
#include "desktop/frame.h"

namespace desktop::bodies {

using frame::data_directory;
using frame::fail;
using frame::touch_vault;

namespace {

inline constexpr std::string_view default_local_model = "qwen3.5:4b-q4_K_M";
inline constexpr std::string_view model_progress_event = "nivar-model-progress";

using Done = std::expected<void, std::string>;
using SharedRuntime = std::shared_ptr<Guarded<LocalRuntime>>;

// Only these five bytes name the program-managed runtime: "Local" and
// "local " are other (and invalid) kinds that go straight to the transport.
bool is_local(std::string_view kind) { return kind == "local"; }


// The quick checks of the commands that need the vault, in their order.
std::expected<std::filesystem::path, std::string> vault_and_directory(Shell& shell) {
  if (auto touched = touch_vault(shell); !touched) return std::unexpected(touched.error());
  return data_directory(shell);
}

// Starting the runtime: where its program is missing (always, in this build)
// it answers "默认模型尚未准备，请在设置中点击下载并准备".
Done start_runtime(LocalRuntime& runtime, const std::filesystem::path& dir) { return runtime.start(dir); }

// The runtime's lock held around the start only. The outer error is the
// poisoned lock's message, the inner one the start's.
std::expected<Done, std::string> start_locked(const SharedRuntime& runtime, const std::filesystem::path& dir) {
  auto held = runtime->lock();
  if (!held) return std::unexpected(held.error());
  return start_runtime(**held, dir);
}

// For kind "local": the runtime started, or the message that ends the
// command (the poisoned lock's or the start's).
Done ensure_runtime(const SharedRuntime& runtime, const std::filesystem::path& dir) {
  auto started = start_locked(runtime, dir);
  if (!started) return std::unexpected(started.error());
  return *started;
}

}  // namespace

Reply ai_health(Shell& shell, const Arguments& args) {
  auto config = args.get<ai::AiConfig>("config");
  if (!config) return fail(config.error());
  // No vault check: the model can be checked while the vault is locked.
  SharedRuntime runtime = shell.state.runtime;
  auto dir = data_directory(shell);
  if (!dir) return fail(dir.error());
  if (is_local(config->kind)) {
    auto started = start_locked(runtime, *dir);
    if (!started) return fail(started.error());
    // A runtime that cannot start is a model that does not answer.
    if (!*started) return frame::json(false);
  }
  return frame::answer(ai::health(*config));
}

Reply ai_chat(Shell& shell, const Arguments& args) {
  auto request = args.get<ai::ChatRequest>("request");
  if (!request) return fail(request.error());
  auto dir = vault_and_directory(shell);
  if (!dir) return fail(dir.error());
  SharedRuntime runtime = shell.state.runtime;
  if (is_local(request->config.kind)) {
    if (auto started = ensure_runtime(runtime, *dir); !started) return fail(started.error());
  }
  // No lock held: the model may take minutes.
  return frame::answer(ai::chat(*request));
}

Reply prepare_local_model(Shell& shell, const Arguments& args) {
  auto model = args.get<std::optional<std::string>>("model");
  if (!model) return fail(model.error());
  std::string name = model->value_or(std::string(default_local_model));
  auto dir = vault_and_directory(shell);
  if (!dir) return fail(dir.error());
  SharedRuntime runtime = shell.state.runtime;
  // Held for the whole preparation: a local chat started meanwhile waits.
  auto held = runtime->lock();
  if (!held) return fail(held.error());
  // Each report goes to the page as it comes; a failure to send is ignored.
  auto emit = [&shell](ai::ModelProgress progress) {
    shell.platform.emit(model_progress_event, base::json::to_compact(progress));
  };
  return frame::answer((*held)->prepare(*dir, name, emit));
}

Reply warm_local_model(Shell& shell, const Arguments& args) {
  auto config = args.get<ai::AiConfig>("config");
  if (!config) return fail(config.error());
  auto dir = vault_and_directory(shell);
  if (!dir) return fail(dir.error());
  SharedRuntime runtime = shell.state.runtime;
  // Only the program-managed model is loaded ahead; others answer at once.
  if (!is_local(config->kind)) return frame::null();
  if (auto started = ensure_runtime(runtime, *dir); !started) return fail(started.error());
  return frame::answer(ai::warm(*config));
}

}  // namespace desktop::bodies
