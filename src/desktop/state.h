// The shell's shared state: `AppState`, reached by every desktop command,
// and `WebState`, the running local web server's handle.
//
// Both are registered once before the event loop starts and live as long as
// the process; nothing tears them down at exit. `AppState` is a plain record
// of seven separately shared handles, so that a background task or the web
// server can keep one member alive without the rest. Every lock of this file
// is a `Guarded` (desktop/guarded.h): once a holder ends abnormally it answers
// its own fixed message, given below, for the rest of the run.
//
// Lock order. Where locks nest, they are taken in this order and released in
// the reverse one:
//     device_flow  ->  vault  ->  pending_cloud
// `runtime` and `shortcut_status` are never nested with another lock;
// `voice_lock` is only ever try-locked, never waited for; `voice_cancel` is
// changed only by an atomic add of one and read atomically. `WebState`'s
// lock is never held together with a lock of `AppState`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/runtime.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "cloud/session.h"
#include "desktop/guarded.h"
#include "vault/service.h"

namespace desktop {

// The fixed answers of the poisoned locks.
namespace msg {
inline constexpr std::string_view vault_poisoned = "Vault 状态不可用";
inline constexpr std::string_view runtime_poisoned = "本地模型状态不可用";
inline constexpr std::string_view device_flow_poisoned = "设备登录状态不可用";
inline constexpr std::string_view pending_cloud_poisoned = "登录状态不可用";
inline constexpr std::string_view shortcut_status_poisoned = "快捷键状态不可用";
inline constexpr std::string_view web_poisoned = "网页状态不可用";
// The speech jobs answer their own busy texts; this one is never shown.
inline constexpr std::string_view voice_poisoned = "语音正在使用，请稍后重试";
}  // namespace msg

// One row of the quick-capture shortcut table with its registration.
struct ShortcutStatus {
  std::string action;  // "text", "clipboard" or "voice"
  std::string key;     // the row's label, "Ctrl/⌘ Shift Space", ...
  bool registered = false;
};

// The quick-capture switch and the three shortcut rows (no rows until the
// start-up has configured the shortcuts).
struct QuickCaptureStatus {
  bool enabled = false;
  std::vector<ShortcutStatus> shortcuts;
};

// The pending vendor-cloud device login (at most one per process).
struct DeviceFlow {
  base::SecretString device_code;  // at most 500 bytes; wiped when released
  std::int64_t expires_at = 0;     // Unix milliseconds
};

// The program-managed local model runtime process, if one runs: empty until
// a model command starts it (ai/runtime.h).
using LocalRuntime = ai::LocalRuntime;

// What the local web server answers once it listens.
struct WebHandle {
  base::SecretString token;  // the access token, 64 lower-case hex digits
  std::uint16_t port = 0;
};

using SharedVault = std::shared_ptr<Guarded<vault::VaultService>>;

struct AppState {
  // The one vault service: empty path (set by the start-up), locked, no idle
  // timeout, last activity at construction. A second handle goes to the web
  // server.
  SharedVault vault;
  std::shared_ptr<Guarded<LocalRuntime>> runtime;
  // The right to run one speech job at a time; guards no data. Only ever
  // tried: a job that finds it held, or poisoned by a job that ended
  // abnormally, is refused as busy.
  std::shared_ptr<Guarded<std::monostate>> voice_lock;
  // Raised by one by `cancel_voice_transcription` and `lock_vault`; never
  // lowered. A transcription stops when it no longer sees its start value.
  std::shared_ptr<std::atomic<std::uint64_t>> voice_cancel;
  std::shared_ptr<Guarded<QuickCaptureStatus>> shortcut_status;
  std::shared_ptr<Guarded<std::optional<DeviceFlow>>> device_flow;
  // A cloud session obtained while the vault was locked, attached at the
  // next unlock.
  std::shared_ptr<Guarded<std::optional<cloud::CloudSession>>> pending_cloud;

  // Every member with its initial value. Opens nothing and never fails.
  AppState();
};

// The running local web server, empty until the start-up has started it (and
// for the whole run when it could not start).
struct WebState {
  Guarded<std::optional<WebHandle>> handle{msg::web_poisoned};
};

}  // namespace desktop

namespace base::json {

template <>
struct Schema<desktop::ShortcutStatus> {
  using R = desktop::ShortcutStatus;
  static constexpr std::string_view name = "ShortcutStatus";
  static constexpr auto fields = std::tuple{
      field("action", &R::action, Presence::required),
      field("key", &R::key, Presence::required),
      field("registered", &R::registered, Presence::required),
  };
};

template <>
struct Schema<desktop::QuickCaptureStatus> {
  using R = desktop::QuickCaptureStatus;
  static constexpr std::string_view name = "QuickCaptureStatus";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled, Presence::required),
      field("shortcuts", &R::shortcuts, Presence::required),
  };
};

}  // namespace base::json
