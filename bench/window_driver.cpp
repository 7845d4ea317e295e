// The window benchmark's program: the program's own window, shell, page and
// local web server, with two additions the program never has: a driver
// script of the benchmark's, injected into the page after the bridge, and a
// line on standard error for every stage of every call of the bridge,
//
//   bridge <stage> <wall-clock ms> <bytes> <command> <id>
//
// with the wall clock in the same reckoning as the page's
// performance.timeOrigin + performance.now(), so the page's own marks and
// these lines fall on one time line. ui/bench/window.bench.mjs starts it.
//
//   vellamor-window-bench <driver script>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "assets/assets.h"
#include "desktop/gtk/app.h"
#include "http/web.h"

namespace {

double wall_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vellamor-window-bench <driver script>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  static std::mutex out;
  desktop::gtk::ViewProbe probe{
      .script = std::move(script),
      .stage =
          [](std::string_view stage, std::string_view id, std::string_view command, std::size_t bytes) {
            double at = wall_ms();
            std::lock_guard lock(out);
            std::fprintf(stderr, "bridge %.*s %.3f %zu %.*s %.*s\n", static_cast<int>(stage.size()), stage.data(), at,
                         bytes, static_cast<int>(command.size()), command.empty() ? "-" : command.data(),
                         static_cast<int>(id.size()), id.empty() ? "-" : id.data());
            std::fflush(stderr);
          },
  };
  // The transport's settings may be tried out without a rebuild.
  auto setting = [](const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
  };
  return desktop::gtk::run({.page = assets::find,
                            .start_web_server = http::start,
                            .page_console = true,
                            .probe = std::move(probe),
                            .piece_bytes = setting("VELLAMOR_WINDOW_PIECE_BYTES", desktop::gtk::WebView::default_piece_bytes),
                            .pieces_ahead = setting("VELLAMOR_WINDOW_PIECES_AHEAD", desktop::gtk::WebView::default_pieces_ahead)});
}
