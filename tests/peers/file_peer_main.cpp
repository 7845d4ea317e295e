// file-peer: an HTTPS host of one file for shell tests of the speech-model
// download, answering like a file host that honours Range requests.
//
//   file-peer --file PATH --cert PEM --key PEM [--cut-first N] [--log PATH]
//
// GET answers 200 with the whole file, or 206 from the offset of a
// "Range: bytes=N-" request. With --cut-first the first reply announces no
// length and the connection closes after N bytes of it. --log appends the
// Range header of every request ("-" for none), one per line. Once it
// listens it prints {"url":"https://127.0.0.1:P/model.bin"} and serves until
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "peers/http_peer.h"
#include "peers/program.h"

int main(int argc, char** argv) {
  std::string file, cert, key, log_path;
  long cut_first = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--file") file = argv[i + 1];
    else if (name == "--cert") cert = argv[i + 1];
    else if (name == "--key") key = argv[i + 1];
    else if (name == "--cut-first") cut_first = std::atol(argv[i + 1]);
    else if (name == "--log") log_path = argv[i + 1];
  }
  if (file.empty() || cert.empty() || key.empty()) {
    std::fprintf(stderr, "usage: file-peer --file PATH --cert PEM --key PEM [--cut-first N] [--log PATH]\n");
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string content = bytes.str();

  const sigset_t stop = peers::block_stop_signals();

  std::mutex mutex;
  bool first = true;
  peers::Server server(
      [&](const peers::Request& r) -> peers::Reply {
        std::lock_guard lock(mutex);
        std::string range = r.header("Range").value_or("");
        if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << (range.empty() ? "-" : range) << '\n';
        std::size_t offset = range.starts_with("bytes=") ? std::stoull(range.substr(6)) : 0;
        if (offset > content.size()) return {.status = 416};
        peers::Reply reply{.status = offset == 0 ? 200 : 206,
                           .headers = {{"Content-Type", "application/octet-stream"}},
                           .body = content.substr(offset)};
        if (offset > 0)
          reply.headers.push_back({"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                        std::to_string(content.size() - 1) + "/" +
                                                        std::to_string(content.size())});
        if (std::exchange(first, false) && cut_first >= 0) {
          reply.until_close = true;
          reply.cut_after = static_cast<std::size_t>(cut_first);
        }
        return reply;
      },
      0, peers::TlsFiles{cert, key});
  if (!server.ok()) {
    std::fprintf(stderr, "file-peer: cannot listen\n");
    return 1;
  }
  std::printf("{\"url\":\"%s/model.bin\"}\n", server.url().c_str());
  std::fflush(stdout);
  peers::wait_for_stop(stop);
  return 0;
}
