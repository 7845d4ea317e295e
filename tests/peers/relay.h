// A forwarding relay in front of a real server, for tests that must force
// two sync passes to collide: it passes every request on to the server and
// its answer back, and can hold the downloads of one file until a number of
// them have arrived, then let them through together, and the uploads of
// that file likewise. Two passes held that way both download the same
// version and upload at the same moment, every time.
//
// Headers passed on: Authorization, If-Match, If-None-Match, Accept-Encoding
// and Content-Type, and back the ETag. A group that is not complete after
// its time limit goes on as it is, so a pass that never uploads cannot hang
// the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "peers/http_peer.h"

namespace peers {

class Relay {
 public:
  // `upstream`: the server's origin, "http://127.0.0.1:<port>".
  explicit Relay(std::string upstream);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool ok() const { return server_.ok(); }
  // The relay's address of `path` ("a/b.json").
  std::string url(std::string_view path) const { return server_.url() + "/" + std::string(path); }

  // The next `count` GETs of "/<path>" wait until all of them have arrived,
  // and so do the next `count` PUTs of it; each group then goes on together.
  void hold(std::string path, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3));

  // With `drop`, upload answers reach the client without their ETag, as
  // from a server that names no version after an upload.
  void drop_upload_etags(bool drop);

  // What the relay makes of an answer, as a server caught in another
  // client's write would give it: a weak ETag on a download, a download cut
  // to half its body (the ETag and status kept), or 423 Locked to an upload
  // (not passed on).
  enum class Spoil { weak_etag, torn, locked };
  // The next `count` downloads (weak_etag, torn) or uploads (locked) of
  // "/<path>" are spoiled so.
  void spoil(std::string path, Spoil how, int count);

  // How many PUTs of the held path the upstream answered 2xx since `hold`.
  std::size_t stored() const;

 private:
  struct Gate {
    std::size_t count = 0;    // 0: open
    std::size_t arrived = 0;
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point deadline{};
  };
  void pass_gate(Gate& gate);
  Reply forward(const Request& in);

  std::string upstream_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::string held_path_;
  Gate downloads_;
  Gate uploads_;
  std::size_t stored_ = 0;
  bool drop_upload_etags_ = false;
  std::string spoiled_path_;
  Spoil spoil_ = Spoil::weak_etag;
  int spoil_count_ = 0;
  Server server_;  // last: its threads call `forward` until it is gone
};

}  // namespace peers
