// sync-server-peer: the self-hosted sync server double as a program of its
// own, for the harness's shell tests.
//
//   sync-server-peer [--port N] [--control-port N]
//
// Both ports default to 0 (a free port). Once both listen it prints one line
// on standard output, {"url":"http://127.0.0.1:P","control":"http://127.0.0.1:C"},
// and serves until SIGTERM or SIGINT. The control server's requests are
// listed in sync_server_peer.h.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/sync_server_peer.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::uint16_t control_port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--control-port") == 0 && i + 1 < argc) {
      control_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: sync-server-peer [--port N] [--control-port N]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  peers::SyncServerPeer peer(port);
  peers::Server control([&peer](const peers::Request& r) { return peer.control(r); }, control_port);
  if (!peer.ok() || !control.ok()) {
    std::fprintf(stderr, "sync-server-peer: cannot listen\n");
    return 1;
  }
  std::printf("{\"url\":\"%s\",\"control\":\"%s\"}\n", peer.url().c_str(), control.url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  control.stop();
  return 0;
}
