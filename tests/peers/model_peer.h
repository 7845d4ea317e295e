// A model server for tests, speaking both wire formats the program uses:
// Ollama-style ("/api/chat", "/api/tags", "/api/generate", "/api/version",
// "/api/pull" as an NDJSON stream) and OpenAI-compatible
// ("/chat/completions", "/models"). Paths are matched by their end, so a base
// address with a path ("/v1") works.
//
// Every request that reaches it is recorded (method, target, headers, raw
// body). A scripted reply for a path, queued with `script`, wins over the
// built-in answer; otherwise the peer answers like a working server that
// lists `models` and replies `reply_text`.
//
// It is used in-process by C++ tests, and as the program `model-peer` by
// shell and page tests, which script it through its control server: a second
// loopback port speaking JSON (see `control` below and model_peer_main.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "peers/http_peer.h"
#include "peers/scripts.h"

namespace peers {

class ModelPeer {
 public:
  explicit ModelPeer(std::uint16_t port = 0);

  bool ok() const { return server_.ok(); }
  std::string url() const { return server_.url(); }
  std::uint16_t port() const { return server_.port(); }

  // Queues `reply` for requests whose path is `path` ("*": any path) and,
  // when `method` is not empty, whose method is `method`. It answers the
  // next `times` matching requests (0: every one from now on).
  void script(std::string path, Reply reply, std::size_t times = 1, std::string method = "");
  void set_models(std::vector<std::string> models);
  void set_reply_text(std::string text);
  // Everything received so far, in arrival order.
  std::vector<Request> requests() const;
  // Forgets the scripts and the recorded requests; models and reply text
  // go back to their defaults.
  void reset();

  // The control server's answer to one control request: those of
  // peers/scripts.h, and
  //   POST /state    {"models"? [names], "reply"? text}
  Reply control(const Request& request);

 private:
  Reply answer(const Request& request);

  Scripts scripts_;
  mutable std::mutex mutex_;  // guards the two below
  std::vector<std::string> models_;
  std::string reply_text_;
  Server server_;  // last: it stops (and joins its threads) before the state above goes
};

}  // namespace peers
