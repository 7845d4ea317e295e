// The window under test: the program's window layer and local web server
// over the tests' own page (page/), with the page's console copied to
// standard error. Long texts cross the bridge in pieces of 4 KiB, so that a
// small file read or a small backup restored takes the road of a large one.
// A long answer that goes as its changes against the one the page holds, or
// whole again because the page could not join them, is told on standard
// error too ("window: changes <call id> <new bytes>", "window: resent <call
// id>").
#include <cstdio>
#include <mutex>
#include <string_view>

#include "assets/assets.h"
#include "desktop/gtk/app.h"
#include "http/web.h"

int main() {
  desktop::gtk::ViewProbe probe{
      .script = {},
      .stage =
          [](std::string_view stage, std::string_view id, std::string_view, std::size_t bytes) {
            if (stage != "changes" && stage != "resent") return;
            static std::mutex out;
            std::lock_guard lock(out);
            std::fprintf(stderr, "window: %.*s %.*s %zu\n", static_cast<int>(stage.size()), stage.data(),
                         static_cast<int>(id.size()), id.data(), bytes);
            std::fflush(stderr);
          },
  };
  return desktop::gtk::run({.page = assets::find,
                            .start_web_server = http::start,
                            .page_console = true,
                            .probe = std::move(probe),
                            .piece_bytes = 4096});
}
