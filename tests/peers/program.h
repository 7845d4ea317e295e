// The test doubles as programs of their own, for shell and page tests:
//
//   <name> [--port N] [--control-port N]
//
// Both ports default to 0 (a free port). Once both listen the program prints
// one line on standard output, {"url":"http://127.0.0.1:P","control":"http://127.0.0.1:C"},
// and serves until SIGTERM or SIGINT. The control server passes every request
// to the double's `control`.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peers/http_peer.h"

namespace peers {

// Blocks SIGTERM and SIGINT (call it before any thread starts, so that every
// thread inherits the mask) and ignores SIGPIPE; `wait_for_stop` then waits
// for one of the two.
inline sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

inline void wait_for_stop(const sigset_t& stop) {
  int received = 0;
  sigwait(&stop, &received);
}

template <class Peer>
int serve_program(const char* name, int argc, char** argv) {
  std::uint16_t port = 0;
  std::uint16_t control_port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--control-port") == 0 && i + 1 < argc) {
      control_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--control-port N]\n", name);
      return 2;
    }
  }

  const sigset_t stop = block_stop_signals();

  Peer peer(port);
  Server control([&peer](const Request& r) { return peer.control(r); }, control_port);
  if (!peer.ok() || !control.ok()) {
    std::fprintf(stderr, "%s: cannot listen\n", name);
    return 1;
  }
  std::printf("{\"url\":\"%s\",\"control\":\"%s\"}\n", peer.url().c_str(), control.url().c_str());
  std::fflush(stdout);

  wait_for_stop(stop);
  control.stop();
  return 0;
}

}  // namespace peers
