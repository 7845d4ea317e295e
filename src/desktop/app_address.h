// The addresses of the program's own pages in the window.
//
// The window shows only the embedded page files, under the scheme
// "vellamor" and the host "app" ("vellamor://app/index.html"). These rules
// decide which addresses the window may load and which embedded file an
// address names; the window layer refuses everything else, so that no other
// origin ever runs in the window or reaches the script bridge.
//
// Pure; may be called from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view app_scheme = "vellamor";
inline constexpr std::string_view app_origin = "vellamor://app";
// What the window loads first: the index page of the embedded files.
inline constexpr std::string_view app_start_address = "vellamor://app/index.html";

// True when `address` is one of the program's pages: scheme "vellamor", host
// "app", no port, no user name or password. Anything that does not parse as
// a URL is not.
bool is_app_address(std::string_view address);

// The key of the embedded file that an app address names: its path as
// written (no percent-decoding, query and fragment dropped), "/" standing for
// "/index.html". None for an address that is not an app address.
std::optional<std::string> page_key(std::string_view address);

}  // namespace desktop
