// What the test doubles of outside servers share: a record of every request
// received, replies scripted for a path ahead of the double's own answers,
// and the control requests that script a double running as a program of its
// own.
//
// Control requests (JSON bodies), answered by `control`:
//   POST /script   {"path" ("*": any), "method"?, "times"? (0: for good; default 1),
//                   "status"?, "headers"? {name: value},
//                   "body"? text | "json"? any value | "lines"? [values, one NDJSON line each],
//                   "pad_to"? bytes (spaces appended), "delay_ms"?, "hang"?, "close"?,
//                   "chunk"?, "chunk_delay_ms"?, "cut_after"?}
//   GET  /requests [{"method", "target", "path", "headers": [[name, value]...], "body"}]
//   POST /reset
// A double adds control paths of its own in front of these.
//
// Thread-safe: the doubles answer on one thread per connection.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "peers/http_peer.h"

namespace peers {

class Scripts {
 public:
  // Queues `reply` for requests whose path is `path` ("*": any path) and,
  // when `method` is not empty, whose method is `method`. It answers the
  // next `times` matching requests (0: every one from now on).
  void add(std::string path, Reply reply, std::size_t times = 1, std::string method = "");
  // Records `request` and answers the first script that matches it, if any.
  std::optional<Reply> take(const Request& request);
  // Everything received so far, in arrival order.
  std::vector<Request> requests() const;
  // Forgets the scripts and the recorded requests.
  void reset();

  // Answers GET /requests, POST /reset (calling `reset` of the double, which
  // calls this one's) and POST /script; none for any other request.
  template <class OnReset>
  std::optional<Reply> control(const Request& request, OnReset on_reset);

 private:
  std::optional<Reply> control_script(const Request& request);
  Reply recorded() const;

  struct Script {
    std::string path;
    std::string method;
    std::size_t times;
    Reply reply;
  };
  mutable std::mutex mutex_;
  std::vector<Script> scripts_;
  std::vector<Request> requests_;
};

// A reply holding this JSON value (compact) as its body.
Reply json_reply(const base::json::Value& body, int status = 200);

// The JSON object of a control request's body, or a 400 reply saying why not.
std::optional<base::json::Value> control_body(const Request& request, Reply& refusal);

// The member `key` of a control object, or `fallback` when it is absent or
// null; throws when it has another type (the control answers 400 then).
template <class T>
T member_or(const base::json::Value& v, const char* key, T fallback) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return fallback;
  return it->get<T>();
}

template <class OnReset>
std::optional<Reply> Scripts::control(const Request& request, OnReset on_reset) {
  if (request.method == "GET" && request.path == "/requests") return recorded();
  if (request.method == "POST" && request.path == "/reset") {
    on_reset();
    return json_reply(base::json::Value{{"ok", true}});
  }
  if (request.method == "POST" && request.path == "/script") return control_script(request);
  return std::nullopt;
}

}  // namespace peers
