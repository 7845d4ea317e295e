/*
 * Answers model-server requests from in-memory state, with no model behind them. On its connection
 * threads the server calls `answer`, which first offers the request to the script store, where it
 * is recorded, and otherwise builds a reply from the model list and reply text. A test changes
 * that state through the setters or, over HTTP, through `control`, and later answers show it. The
 * script store has its own lock beside `mutex_`; no method here holds both at once.
 */
#include "peers/model_peer.h"

#include <algorithm>
#include <exception>

namespace peers {

namespace {

using base::json::Value;

const std::vector<std::string> default_models = {"qwen3.5:4b-q4_K_M", "qwen3.5:2b-q4_K_M"};
const std::string default_reply = "{}";

bool ends_with(std::string_view path, std::string_view suffix) { return path.ends_with(suffix); }

Reply error_reply(int status, std::string_view message) {
  return json_reply(Value{{"error", std::string(message)}}, status);
}

}  // namespace

// The server may call the lambda as soon as it listens, so the list and the text must be set
// before `server_` is built; the member order in the class ensures that.
ModelPeer::ModelPeer(std::uint16_t port)
    : models_(default_models), reply_text_(default_reply),
      server_([this](const Request& r) { return answer(r); }, port) {}

void ModelPeer::script(std::string path, Reply reply, std::size_t times, std::string method) {
  scripts_.add(std::move(path), std::move(reply), times, std::move(method));
}

void ModelPeer::set_models(std::vector<std::string> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void ModelPeer::set_reply_text(std::string text) {
  std::lock_guard lock(mutex_);
  reply_text_ = std::move(text);
}

std::vector<Request> ModelPeer::requests() const { return scripts_.requests(); }

void ModelPeer::reset() {
  scripts_.reset();
  std::lock_guard lock(mutex_);
  models_ = default_models;
  reply_text_ = default_reply;
}

Reply ModelPeer::answer(const Request& r) {
  // A scripted reply returns before any built-in effect: a scripted answer to a pull does not add
  // the model to the list.
  if (auto scripted = scripts_.take(r)) return *scripted;
  // Held to the end, because branches below read the list and the text, and a pull extends the
  // list.
  std::lock_guard lock(mutex_);

  const std::string_view path = r.path;
  const bool post = r.method == "POST";
  // A string "model" wins over "name", but {"model":5,"name":"b"} gives "b". A body that is not a
  // JSON object, or has neither as a string, gives the empty string.
  auto requested_model = [&]() -> std::string {
    auto body = base::json::parse(r.body);
    if (!body || !body->is_object()) return "";
    if (auto it = body->find("model"); it != body->end() && it->is_string()) return it->get<std::string>();
    if (auto it = body->find("name"); it != body->end() && it->is_string()) return it->get<std::string>();
    return "";
  };

  if (post && ends_with(path, "/api/chat")) {
    return json_reply(Value{{"model", requested_model()},
                            {"message", Value{{"role", "assistant"}, {"content", reply_text_}}},
                            {"done", true}});
  }
  if (post && ends_with(path, "/chat/completions")) {
    Value choice{{"index", 0},
                 {"message", Value{{"role", "assistant"}, {"content", reply_text_}}},
                 {"finish_reason", "stop"}};
    return json_reply(Value{{"id", "chatcmpl-peer"}, {"object", "chat.completion"}, {"choices", Value::array({choice})}});
  }
  if (r.method == "GET" && ends_with(path, "/api/tags")) {
    Value list = Value::array();
    for (const std::string& m : models_) list.push_back(Value{{"name", m}, {"model", m}, {"size", 1}});
    return json_reply(Value{{"models", std::move(list)}});
  }
  if (r.method == "GET" && ends_with(path, "/models")) {
    Value list = Value::array();
    for (const std::string& m : models_) list.push_back(Value{{"id", m}, {"object", "model"}});
    return json_reply(Value{{"object", "list"}, {"data", std::move(list)}});
  }
  if (post && ends_with(path, "/api/generate")) {
    return json_reply(Value{{"model", requested_model()}, {"response", ""}, {"done", true}});
  }
  if (r.method == "GET" && ends_with(path, "/api/version")) return json_reply(Value{{"version", "0.35.0"}});
  if (post && ends_with(path, "/api/pull")) {
    // A pull that succeeds: progress lines, one chunk each, then the model
    // is listed.
    std::string model = requested_model();
    if (model.empty()) return error_reply(400, "model is required");
    Reply reply;
    reply.headers.emplace_back("Content-Type", "application/x-ndjson");
    for (const Value& line : {Value{{"status", "pulling manifest"}},
                              Value{{"status", "downloading"}, {"digest", "sha256:peer"}, {"total", 1000}, {"completed", 0}},
                              Value{{"status", "downloading"}, {"digest", "sha256:peer"}, {"total", 1000}, {"completed", 1000}},
                              Value{{"status", "verifying sha256 digest"}}, Value{{"status", "success"}}}) {
      std::string text = base::json::compact(line) + "\n";
      // Ends as the length of the longest line, newline included; being above zero, it makes the
      // server use chunked coding.
      reply.chunk = std::max(reply.chunk, text.size());
      reply.body += text;
    }
    // Pulling a listed model again adds no second entry. The list grows while the reply is built,
    // before the client has read any progress line.
    if (std::find(models_.begin(), models_.end(), model) == models_.end()) models_.push_back(model);
    return reply;
  }
  // Also reached by a known path with the wrong method, such as GET on /api/chat.
  return error_reply(404, "not found");
}

Reply ModelPeer::control(const Request& r) {
  // Runs without `mutex_`, which `reset` and the setters lock themselves; holding it here would
  // deadlock.
  if (auto answered = scripts_.control(r, [this] { reset(); })) return *answered;
  if (r.method != "POST" || r.path != "/state") return error_reply(404, "unknown control path");
  Reply refusal;
  auto body = control_body(r, refusal);
  if (!body) return refusal;
  try {
    if (auto it = body->find("models"); it != body->end()) set_models(it->get<std::vector<std::string>>());
    if (auto it = body->find("reply"); it != body->end()) set_reply_text(it->get<std::string>());
    return json_reply(Value{{"ok", true}});
  } catch (const std::exception& e) {
    return error_reply(400, e.what());
  }
}

}  // namespace peers
