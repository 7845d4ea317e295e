/*
 * Builds the shared state in its starting form, pairing each lock with the message it answers once
 * poisoned.
 */
#include "desktop/state.h"

namespace desktop {

// The optional slots start empty, and the cancel counter starts at 0, though only a change from a
// job's start value matters.
AppState::AppState()
    : vault(std::make_shared<Guarded<vault::VaultService>>(msg::vault_poisoned)),
      runtime(std::make_shared<Guarded<LocalRuntime>>(msg::runtime_poisoned)),
      voice_lock(std::make_shared<Guarded<std::monostate>>(msg::voice_poisoned)),
      voice_cancel(std::make_shared<std::atomic<std::uint64_t>>(0)),
      shortcut_status(std::make_shared<Guarded<QuickCaptureStatus>>(msg::shortcut_status_poisoned)),
      device_flow(std::make_shared<Guarded<std::optional<DeviceFlow>>>(msg::device_flow_poisoned)),
      pending_cloud(std::make_shared<Guarded<std::optional<cloud::CloudSession>>>(msg::pending_cloud_poisoned)) {}

}  // namespace desktop
