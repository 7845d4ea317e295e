// The application's manifest: the identity of the program and the values of
// its one window, as the window layer builds it. Values only; nothing here
// touches the desktop.
#pragma once

#include <string_view>

namespace desktop::manifest {

inline constexpr std::string_view product_name = "Vellamor";
inline constexpr std::string_view version = "0.4.1";

// The window "main": the quick-capture shortcut brings it forward by this label.
inline constexpr std::string_view window_label = "main";
inline constexpr std::string_view window_title = "澄页 Vellamor";
inline constexpr int window_width = 1440;  // logical pixels
inline constexpr int window_height = 900;
inline constexpr int window_min_width = 940;
inline constexpr int window_min_height = 650;

// The content policy of the window, sent with every file of the page. The
// page reaches the back end only through the script bridge, so its own
// origin is all it may load from or connect to.
inline constexpr std::string_view content_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'";

}  // namespace desktop::manifest
