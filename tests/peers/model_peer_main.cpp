// model-peer: the model-server test double as a program of its own, for
// shell and page tests (peers/program.h; its control requests are listed in
// model_peer.h).
#include "peers/model_peer.h"
#include "peers/program.h"

int main(int argc, char** argv) { return peers::serve_program<peers::ModelPeer>("model-peer", argc, argv); }
