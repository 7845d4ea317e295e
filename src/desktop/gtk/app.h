// The program's process: the window "main" over the shell library.
//
// `run` builds the shell (its shared state exists from then on), builds the
// application context on a thread with an 8 MiB stack (the page files and
// the window icon), opens the window "澄页 Vellamor", runs the start-up hook
// once the main loop is ready and the window exists, loads the page and
// lives in the GLib main loop until the window is closed. The process then
// exits at once with status 0: nothing is torn down, no lock is taken, the
// vault key ends with the process.
//
// Exit status 101, with one line on standard error, when the context cannot
// be built, when the display cannot be opened ("error while running
// Vellamor: …") or when a start-up step fails (the same wording with the
// step's message).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/gtk/webview.h"
#include "desktop/shell.h"

namespace desktop::gtk {

struct Options {
  PageLookup page;
  // Starts the local web server (the program's own server; tests may give
  // none, and the program then runs without one).
  decltype(StartHooks::start_web_server) start_web_server;
  // Copies the page's console messages to standard error (WebKit writes
  // them there), for the window tests.
  bool page_console = false;
  // The window benchmark's driver and timing hook; the program has none.
  ViewProbe probe{};
  // Answers longer than this reach the page in pieces (tests make it small).
  std::size_t piece_bytes = WebView::default_piece_bytes;
  // How many of them may be with the engine at once.
  std::size_t pieces_ahead = WebView::default_pieces_ahead;
};

// Never returns normally; answers 101 only when the program cannot start.
int run(Options options);

}  // namespace desktop::gtk
