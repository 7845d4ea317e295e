// Attaching a vendor-cloud sign-in that was obtained while the vault was
// locked. Called by the commands that create or unlock the vault, with the
// vault lock held (lock order: vault, then pending cloud session).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/session.h"
#include "desktop/guarded.h"
#include "vault/service.h"

namespace desktop {

inline constexpr std::string_view msg_cloud_sign_in_expired = "官网登录已过期，请重新登录";

// Moves a still-valid pending session into `vault` (whose lock the caller
// holds): nothing pending is success; "登录状态不可用" when `pending` is
// poisoned; a session whose expiry is not after now (Unix milliseconds of the
// wall clock) is dropped with "官网登录已过期，请重新登录"; otherwise
// `VaultService::set_cloud_session` with a copy, which clears the pending
// slot on success and keeps it on failure (its message).
std::expected<void, std::string> attach_cloud_sign_in(vault::VaultService& vault,
                                                      Guarded<std::optional<cloud::CloudSession>>& pending);

}  // namespace desktop
