// sync-server-peer: the self-hosted sync server double as a program of its
// own, for the harness's shell tests (usage and output as in program.h). The
// control server's requests are listed in sync_server_peer.h.
#include "peers/program.h"
#include "peers/sync_server_peer.h"

int main(int argc, char** argv) {
  return peers::serve_program<peers::SyncServerPeer>("sync-server-peer", argc, argv);
}
