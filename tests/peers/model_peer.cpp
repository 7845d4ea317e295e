#include "peers/model_peer.h"

#include <algorithm>

#include "base/text.h"

namespace peers {

namespace {

using base::json::Value;

const std::vector<std::string> default_models = {"qwen3.5:4b-q4_K_M", "qwen3.5:2b-q4_K_M"};
const std::string default_reply = "{}";

bool ends_with(std::string_view path, std::string_view suffix) { return path.ends_with(suffix); }

Reply error_reply(int status, std::string_view message) {
  return json_reply(Value{{"error", std::string(message)}}, status);
}

template <class T>
T member_or(const Value& v, const char* key, T fallback) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Reads a scripted reply from its control JSON; throws on a wrong type.
Reply reply_from(const Value& script) {
  Reply r;
  r.status = member_or<int>(script, "status", 200);
  if (auto it = script.find("headers"); it != script.end())
    for (const auto& [name, value] : it->items()) r.headers.emplace_back(name, value.get<std::string>());
  if (auto it = script.find("body"); it != script.end()) r.body = it->get<std::string>();
  if (auto it = script.find("json"); it != script.end()) r.body = base::json::compact(*it);
  if (auto it = script.find("lines"); it != script.end()) {
    for (const Value& line : *it) r.body += base::json::compact(line) + "\n";
    if (!std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Content-Type"; }))
      r.headers.emplace_back("Content-Type", "application/x-ndjson");
  }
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

ModelPeer::ModelPeer(std::uint16_t port)
    : models_(default_models), reply_text_(default_reply),
      server_([this](const Request& r) { return answer(r); }, port) {}

void ModelPeer::script(std::string path, Reply reply, std::size_t times, std::string method) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(Script{std::move(path), std::move(method), times, std::move(reply)});
}

void ModelPeer::set_models(std::vector<std::string> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void ModelPeer::set_reply_text(std::string text) {
  std::lock_guard lock(mutex_);
  reply_text_ = std::move(text);
}

std::vector<Request> ModelPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ModelPeer::reset() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  requests_.clear();
  models_ = default_models;
  reply_text_ = default_reply;
}

Reply ModelPeer::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  requests_.push_back(r);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if ((it->path != "*" && it->path != r.path) || (!it->method.empty() && it->method != r.method)) continue;
    Reply reply = it->reply;
    if (it->times == 1) scripts_.erase(it);
    else if (it->times > 1) --it->times;
    return reply;
  }

  const std::string_view path = r.path;
  const bool post = r.method == "POST";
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
      reply.chunk = std::max(reply.chunk, text.size());
      reply.body += text;
    }
    if (std::find(models_.begin(), models_.end(), model) == models_.end()) models_.push_back(model);
    return reply;
  }
  return error_reply(404, "not found");
}

Reply ModelPeer::control(const Request& r) {
  try {
    if (r.method == "GET" && r.path == "/requests") {
      Value list = Value::array();
      for (const Request& each : requests()) list.push_back(request_json(each));
      return json_reply(list);
    }
    if (r.method == "POST" && r.path == "/reset") {
      reset();
      return json_reply(Value{{"ok", true}});
    }
    if (r.method != "POST" || (r.path != "/script" && r.path != "/state")) return error_reply(404, "unknown control path");
    auto body = base::json::parse(r.body);
    if (!body || !body->is_object()) return error_reply(400, body ? "expected an object" : body.error());
    if (r.path == "/state") {
      if (auto it = body->find("models"); it != body->end()) set_models(it->get<std::vector<std::string>>());
      if (auto it = body->find("reply"); it != body->end()) set_reply_text(it->get<std::string>());
      return json_reply(Value{{"ok", true}});
    }
    auto path = body->find("path");
    if (path == body->end() || !path->is_string()) return error_reply(400, "path is required");
    script(path->get<std::string>(), reply_from(*body), member_or<std::size_t>(*body, "times", 1),
           member_or<std::string>(*body, "method", ""));
    return json_reply(Value{{"ok", true}});
  } catch (const std::exception& e) {
    return error_reply(400, e.what());
  }
}

}  // namespace peers
