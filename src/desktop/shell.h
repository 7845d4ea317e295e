// The shell: the shared state, the desktop it talks to, and the steps the
// start-up hands to other areas.
//
// The window layer builds one `Shell` before its event loop starts (the
// shared state exists from then on), runs `desktop::setup` (desktop/startup.h)
// once the window "main" exists, and passes every named command of the page
// to `desktop::dispatch` (desktop/commands.h). Tests and the harness build a
// `Shell` over fakes the same way.
//
// A `Shell` is neither copied nor moved; it lives until the process ends.
// The `Platform` and `Executor` it refers to must live as long.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/platform.h"
#include "desktop/state.h"

namespace desktop {

class Shell;

// Steps of the start-up that belong to other areas. An empty hook is
// skipped: a build without the area runs without it.
struct StartHooks {
  // Reads the quick-capture setting and registers the shortcuts; a message
  // stops the start-up.
  std::function<std::expected<void, std::string>(Shell& shell)> initialize_quick_capture;

  // Starts the local web server on its own thread over a second handle to
  // the vault, listening on `address` ("127.0.0.1:5011"), guarded by `token`,
  // accepting the Origin `allowed_origin` ("http://localhost:5011"). The
  // handle of the running server, or a message: the program then runs
  // without it.
  std::function<std::expected<WebHandle, std::string>(SharedVault vault, std::string_view address,
                                                      std::string_view token, std::string_view allowed_origin)>
      start_web_server;
};

class Shell {
 public:
  Shell(Platform& platform, Executor& executor) : platform(platform), executor(executor) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  AppState state;
  WebState web;
  Platform& platform;
  Executor& executor;
  StartHooks hooks;
};

}  // namespace desktop
