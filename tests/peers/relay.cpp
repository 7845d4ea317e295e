/*
 * Sends requests on to the upstream and rebuilds the answers, altering them where a test asked for
 * that. `hold`, `spoil` and `drop_upload_etags` store what the test wants; `forward`, on the
 * server's connection threads, reads it in one locked step and releases the lock before it waits
 * at a gate or talks to the upstream. `pass_gate` is where the threads of a group meet.
 */
#include "peers/relay.h"

#include <optional>

#include "base/http_client.h"

namespace peers {

namespace {

// The most a relayed body may hold: the sync remote file's limit.
constexpr std::size_t relayed_body_limit = 134'217'728;

}  // namespace

Relay::Relay(std::string upstream)
    : upstream_(std::move(upstream)), server_([this](const Request& r) { return forward(r); }) {}

void Relay::hold(std::string path, std::size_t count, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  held_path_ = "/" + std::move(path);
  downloads_ = Gate{count, 0, limit, {}};
  uploads_ = Gate{count, 0, limit, {}};
  stored_ = 0;
}

void Relay::drop_upload_etags(bool drop) {
  std::lock_guard lock(mutex_);
  drop_upload_etags_ = drop;
}

void Relay::spoil(std::string path, Spoil how, int count) {
  std::lock_guard lock(mutex_);
  spoiled_path_ = "/" + std::move(path);
  spoil_ = how;
  spoil_count_ = count;
}

std::size_t Relay::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

// With a count of 2, the first arrival sets the deadline and waits; the second makes 2 < 2 false,
// sets the count to 0 and wakes the first.
void Relay::pass_gate(Gate& gate) {
  std::unique_lock lock(mutex_);
  if (gate.count == 0) return;
  // The group's time runs from its first arrival.
  if (gate.arrived++ == 0) gate.deadline = std::chrono::steady_clock::now() + gate.limit;
  if (gate.arrived < gate.count && released_.wait_until(lock, gate.deadline, [&] { return gate.count == 0; }))
    return;
  // Reached by the arrival that completes the group or by a waiter whose time ran out. Zero
  // releases the other waiters and leaves the gate open until the next `hold`.
  gate.count = 0;
  released_.notify_all();
}

Reply Relay::forward(const Request& in) {
  bool held = false;
  bool drop_etag = false;
  std::optional<Spoil> spoiled;
  {
    std::lock_guard lock(mutex_);
    held = in.path == held_path_;
    drop_etag = drop_upload_etags_ && in.method == "PUT";
    // A PUT uses up a `locked` spoil, other methods the other two kinds: with one `torn` pending,
    // a PUT leaves the count at 1 and the next GET takes it to 0.
    if (in.path == spoiled_path_ && spoil_count_ > 0 && (in.method == "PUT") == (spoil_ == Spoil::locked)) {
      --spoil_count_;
      spoiled = spoil_;
    }
  }
  // Returned ahead of the gate, so a refused upload does not count towards its group.
  if (spoiled == Spoil::locked) return {.status = 423};
  if (held && in.method == "GET") pass_gate(downloads_);
  if (held && in.method == "PUT") pass_gate(uploads_);

  auto client = base::http::Client::make({});
  if (!client) return {.status = 502};
  base::http::Request out(in.method, upstream_ + in.target);
  for (const char* name : {"Authorization", "If-Match", "If-None-Match", "Accept-Encoding"})
    if (auto value = in.header(name)) out.header(name, *value);
  if (in.method == "PUT") out.text(in.body, in.header("Content-Type").value_or("application/octet-stream"));
  auto reply = client->send(std::move(out));
  if (!reply) return {.status = 502};
  Reply back{.status = reply->status()};
  if (auto etag = reply->header("ETag"); etag && !drop_etag) back.headers.emplace_back("ETag", std::string(*etag));
  if (in.method != "HEAD") {
    auto body = reply->read_all(relayed_body_limit);
    if (!body) return {.status = 502};
    back.body = std::move(*body);
  }
  if (spoiled == Spoil::weak_etag)
    for (auto& [name, value] : back.headers)
      if (name == "ETag") value = "W/" + value;
  if (spoiled == Spoil::torn) back.body.resize(back.body.size() / 2);
  // Counted before the reply goes back, so a client that has its answer finds it in `stored`.
  if (held && in.method == "PUT" && back.status >= 200 && back.status <= 299) {
    std::lock_guard lock(mutex_);
    ++stored_;
  }
  return back;
}

}  // namespace peers
