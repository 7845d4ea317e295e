/*
 * Keeps the record of requests and the queue of scripted replies, and turns control JSON into such
 * replies. `take` serves the double's own traffic: it records the request, then picks and uses up
 * a script, all under one lock. `control_script` fills the queue: it checks the body, builds a
 * reply with `reply_from` and hands it to `add`. Control JSON that cannot be used is answered 400
 * with the reason in the body.
 */
#include "peers/scripts.h"

#include <algorithm>
#include <exception>

#include "base/text.h"

namespace peers {

namespace {

using base::json::Value;

Reply bad_control(std::string_view why) { return json_reply(Value{{"error", std::string(why)}}, 400); }

// Reads a scripted reply from its control JSON; throws on a wrong type.
Reply reply_from(const Value& script) {
  Reply r;
  r.status = member_or<int>(script, "status", 200);
  if (auto it = script.find("headers"); it != script.end())
    for (const auto& [name, value] : it->items()) r.headers.emplace_back(name, value.get<std::string>());
  if (auto it = script.find("body"); it != script.end()) r.body = it->get<std::string>();
  // Replaces a "body" given as well, while "lines" append to what is there: "body" "x" with
  // "lines" [1,2] gives the lines x1 and 2.
  if (auto it = script.find("json"); it != script.end()) r.body = base::json::compact(*it);
  if (auto it = script.find("lines"); it != script.end()) {
    for (const Value& line : *it) r.body += base::json::compact(line) + "\n";
    if (!std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Content-Type"; }))
      r.headers.emplace_back("Content-Type", "application/x-ndjson");
  }
  // Padding follows all sources of the body: {} with "pad_to" 5 gets 3 spaces, and a longer body
  // stays as it is.
  std::size_t pad_to = member_or<std::size_t>(script, "pad_to", 0);
  if (r.body.size() < pad_to) r.body.append(pad_to - r.body.size(), ' ');
  r.delay = std::chrono::milliseconds(member_or<long>(script, "delay_ms", 0));
  r.hang = member_or<bool>(script, "hang", false);
  r.close = member_or<bool>(script, "close", false);
  r.chunk = member_or<std::size_t>(script, "chunk", 0);
  r.chunk_delay = std::chrono::milliseconds(member_or<long>(script, "chunk_delay_ms", 0));
  if (auto it = script.find("cut_after"); it != script.end() && !it->is_null()) r.cut_after = it->get<std::size_t>();
  return r;
}

Value request_json(const Request& r) {
  // Pairs in an array keep the order and repeated names, which an object would lose.
  Value headers = Value::array();
  for (const auto& [name, value] : r.headers) headers.push_back(Value::array({name, base::text::utf8_lossy(value)}));
  return Value{{"method", r.method},
               {"target", base::text::utf8_lossy(r.target)},
               {"path", base::text::utf8_lossy(r.path)},
               {"headers", std::move(headers)},
               {"body", base::text::utf8_lossy(r.body)}};
}

}  // namespace

Reply json_reply(const Value& body, int status) {
  Reply r;
  r.status = status;
  r.body = base::json::compact(body);
  return r;
}

std::optional<Value> control_body(const Request& request, Reply& refusal) {
  auto body = base::json::parse(request.body);
  if (!body || !body->is_object()) {
    // Text such as [1] parses but is no object, so it gets the fixed message; the parser's own
    // error exists only when parsing failed.
    refusal = bad_control(body ? "expected an object" : body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

void Scripts::add(std::string path, Reply reply, std::size_t times, std::string method) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(Script{std::move(path), std::move(method), times, std::move(reply)});
}

std::optional<Reply> Scripts::take(const Request& r) {
  std::lock_guard lock(mutex_);
  // Recorded before matching, so requests that no script answers are listed too.
  requests_.push_back(r);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if ((it->path != "*" && it->path != r.path) || (!it->method.empty() && it->method != r.method)) continue;
    // Copied first, because erasing the script invalidates `it`. A count of 2 drops to 1 and is
    // erased at the next match; 0 meets neither branch, so that script stays and hides later ones
    // for the same requests.
    Reply reply = it->reply;
    if (it->times == 1) scripts_.erase(it);
    else if (it->times > 1) --it->times;
    return reply;
  }
  return std::nullopt;
}

std::vector<Request> Scripts::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Scripts::reset() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  requests_.clear();
}

Reply Scripts::recorded() const {
  Value list = Value::array();
  // Works on the copy from `requests`, which locks for itself; holding the lock here as well would
  // deadlock.
  for (const Request& each : requests()) list.push_back(request_json(each));
  return json_reply(list);
}

std::optional<Reply> Scripts::control_script(const Request& request) {
  Reply refusal;
  auto body = control_body(request, refusal);
  if (!body) return refusal;
  try {
    auto path = body->find("path");
    if (path == body->end() || !path->is_string()) return bad_control("path is required");
    // The arguments are evaluated before `add` runs, so a wrong type throws with nothing queued.
    add(path->get<std::string>(), reply_from(*body), member_or<std::size_t>(*body, "times", 1),
        member_or<std::string>(*body, "method", ""));
    return json_reply(Value{{"ok", true}});
  } catch (const std::exception& e) {
    return bad_control(e.what());
  }
}

}  // namespace peers
