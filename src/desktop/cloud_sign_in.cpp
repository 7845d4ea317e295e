/*
 * Hands a sign-in waiting in the pending slot over to the vault, keeping the slot locked from the
 * first look until it is cleared or left in place.
 */
#include "desktop/cloud_sign_in.h"

#include <chrono>

#include "base/clock.h"

namespace desktop {

std::expected<void, std::string> attach_cloud_sign_in(vault::VaultService& vault,
                                                      Guarded<std::optional<cloud::CloudSession>>& pending) {
  auto slot = pending.lock();
  if (!slot) return std::unexpected(slot.error());
  // The first star reaches the guard, the second the optional it protects.
  if (!**slot) return {};
  std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::wall_now().time_since_epoch()).count();
  if ((**slot)->expires_at <= now_ms) {
    slot->operator*().reset();
    return std::unexpected(std::string(msg_cloud_sign_in_expired));
  }
  auto stored = vault.set_cloud_session(**slot);
  if (!stored) return stored;
  slot->operator*().reset();
  return {};
}

}  // namespace desktop
