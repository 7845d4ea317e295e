// cloud-peer: the vendor-cloud test double as a program of its own, for the
// harness's shell tests (peers/program.h; its control requests are listed in
// cloud_peer.h).
#include "peers/cloud_peer.h"
#include "peers/program.h"

int main(int argc, char** argv) { return peers::serve_program<peers::CloudPeer>("cloud-peer", argc, argv); }
