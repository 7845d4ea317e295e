// Starting the local web server: the page in the user's browser, and the
// web command interface over the same vault as the window.
//
// `start` listens on `address` (the program passes "127.0.0.1:5011"; port 0
// takes a free one, for tests), checks the access token, and serves on a
// thread of its own, "vellamor-web", that owns the listener, the token, the
// allowed origin and a handle to the vault. The thread is detached and runs
// until the process ends (or a listener fails); nothing can stop it.
// Requests are answered one at a time as http/router.h and http/server.h
// describe; commands go to `commands::dispatch` (http/dispatch.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/state.h"
#include "http/dispatch.h"
#include "http/router.h"
#include "http/server.h"

namespace http {

namespace msg {
inline constexpr std::string_view token_length = "网页访问口令至少 32 个字符";
inline constexpr std::string_view thread_failed = "网页服务启动失败";
}  // namespace msg

// The running server's token and port, its dispatcher given the sync area's
// operations (`commands::sync_services`); fails, in this order, with
// "网页端口被占用", "网页监听地址无效", "网页访问口令至少 32 个字符" (a token
// under 32 or over 512 bytes; the listener is closed again) or
// "网页服务启动失败".
std::expected<desktop::WebHandle, std::string> start(desktop::SharedVault vault, std::string_view address,
                                                     std::string_view token, std::string_view allowed_origin);

// The same with the model and sync operations the dispatcher may call.
// (`start` has no overloads, so it can be handed on as a function.)
std::expected<desktop::WebHandle, std::string> start_with(desktop::SharedVault vault, std::string_view address,
                                                          std::string_view token, std::string_view allowed_origin,
                                                          commands::Services services, ServerOptions options = {});

// "网页访问口令至少 32 个字符" unless the token has 32 to 512 bytes.
std::expected<void, std::string> check_token(std::string_view token);

// The router of the web server: the page files, /api/runtime and the
// commands, dispatched over `vault`.
Router web_router(desktop::SharedVault vault, std::string_view token, std::string_view allowed_origin,
                  commands::Services services = {});

}  // namespace http
