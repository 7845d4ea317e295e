/*
 * Binds the listening socket, checks the access token, then moves listener and router into a
 * detached thread and hands the token and port back. `start` is `start_with` with the sync
 * operations filled in, and requests reach the vault through the closure that `web_router` gives
 * its Router. A returned handle means the thread was created.
 */
#include "http/web.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace http {

std::expected<void, std::string> check_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 512) return std::unexpected(std::string(msg::token_length));
  return {};
}

Router web_router(desktop::SharedVault vault, std::string_view token, std::string_view allowed_origin,
                  commands::Services services) {
  return Router(allowed_origin, token,
                [vault = std::move(vault), services = std::move(services)](const std::string& command, Args& args) {
                  // The request's snapshot is given up to the dispatcher, so `args` should not be
                  // relied on after this call.
                  return commands::dispatch(command, args.value, vault, services, std::move(args.snapshot));
                });
}

std::expected<desktop::WebHandle, std::string> start(desktop::SharedVault vault, std::string_view address,
                                                     std::string_view token, std::string_view allowed_origin) {
  return start_with(std::move(vault), address, token, allowed_origin, commands::sync_services());
}

std::expected<desktop::WebHandle, std::string> start_with(desktop::SharedVault vault, std::string_view address,
                                                          std::string_view token, std::string_view allowed_origin,
                                                          commands::Services services, ServerOptions options) {
  auto server = Server::listen(address, options);
  if (!server) return std::unexpected(server.error());
  if (auto ok = check_token(token); !ok) return std::unexpected(ok.error());  // the listener closes with `server`

  desktop::WebHandle handle;
  handle.token = base::SecretString(token);
  // Read now because the thread's closure below moves the listener out of `server`.
  handle.port = server->port();
  try {
    std::thread thread([server = std::move(*server),
                        router = web_router(std::move(vault), token, allowed_origin, std::move(services))]() mutable {
      server.run(router);
    });
    ::pthread_setname_np(thread.native_handle(), "vellamor-web");
    // Naming has to come first: once detached, `thread` no longer has a native handle.
    thread.detach();
  } catch (const std::system_error&) {
    // By now the closure that had taken over the listener and router is already destroyed.
    return std::unexpected(std::string(msg::thread_failed));
  }
  return handle;
}

}  // namespace http
