// The steps of the start-up that need no window, and the access token.
//
// `setup` is the start-up hook: the window layer runs it once, on the GUI
// thread, after the event loop is ready and the window "main" exists, and
// before any command runs. In this order, the first failure stopping the
// start-up with its message:
//   1. the application-data directory from `Platform::data_directory`;
//   2. that directory and every missing parent created with mode 0700 (an
//      existing directory keeps its mode); a failure is the operating
//      system's description of the error;
//   3. the vault service pointed at "nivar.sqlite" inside it, under the vault
//      lock ("Vault 状态不可用" when poisoned); nothing is opened, but the
//      temporary files a killed run left there are removed
//      (`VaultService::remove_leftovers`);
//   4. the quick-capture hook;
//   5. a fresh access token, and the web-server hook with a second handle to
//      the vault, "127.0.0.1:5011" and "http://localhost:5011". When the
//      server cannot start, "Local web: <message>" goes to standard error and
//      the program runs without it (`WebState` stays empty); otherwise its
//      handle is stored in `WebState` ("网页状态不可用" when poisoned).
// The vault lock and `WebState`'s lock are taken one after the other, never
// together.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/shell.h"

namespace desktop {

inline constexpr std::string_view app_identifier = "org.drumel.nivar";
inline constexpr std::string_view database_name = "nivar.sqlite";
inline constexpr std::string_view web_address = "127.0.0.1:5011";
inline constexpr std::string_view web_allowed_origin = "http://localhost:5011";

// The text when no data directory can be named for the user.
inline constexpr std::string_view msg_unknown_path = "无法确定用户数据目录";

// The user's application-data directory by the XDG base-directory rules:
// $XDG_DATA_HOME when it is an absolute path (an empty or relative value is
// ignored), else ".local/share" in the home directory ($HOME when absolute,
// else the password database's entry), followed by `app_identifier`. Fails
// with `msg_unknown_path` when no home directory is known. `getenv` is a seam
// for tests.
std::expected<std::filesystem::path, std::string> xdg_data_directory(
    const std::function<const char*(const char*)>& getenv = ::getenv);

// Creates `dir` and every missing parent with mode 0700 (before the umask,
// which can only take bits away); an existing directory is no failure. Fails
// with the operating system's description of the error ("Not a directory",
// "Permission denied", ...).
std::expected<void, std::string> create_data_directory(const std::filesystem::path& dir);

// 32 bytes from the operating system's random source as 64 lower-case hex
// digits, two per byte in byte order. Fails with "无法生成访问令牌" when the
// random source fails; the start-up then stops (no weaker source is used).
std::expected<std::string, std::string> hex_token();

// The start-up hook (above).
std::expected<void, std::string> setup(Shell& shell);

}  // namespace desktop
