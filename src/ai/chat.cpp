/*
 * Turns a chat request into one HTTP POST and the reply into plain text, for two wire shapes: the
 * "openai-compatible" one, and another used for every other kind. `chat` validates the
 * configuration, messages and schema first, then has `chat_body` build the JSON, sends it, and
 * digs the text out of the parsed reply. `chat_body` checks nothing itself, so its input must
 * already have passed those checks. Failures come back as error strings.
 */
#include "ai/chat.h"

#include <cmath>

#include "ai/client.h"
#include "base/text.h"

namespace ai {

namespace {

using base::json::Value;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Whether the writer can put the value on the wire as it is: every text
// valid UTF-8, every number finite, nothing but JSON types.
bool writable(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return base::text::valid_utf8(v.get_ref<const std::string&>());
    case Value::value_t::number_float: return std::isfinite(v.get<double>());
    case Value::value_t::array:
      for (const Value& e : v)
        if (!writable(e)) return false;
      return true;
    case Value::value_t::object:
      for (const auto& [key, member] : v.items())
        if (!base::text::valid_utf8(key) || !writable(member)) return false;
      return true;
    case Value::value_t::binary:
    case Value::value_t::discarded: return false;
    // Null, booleans and integers hold nothing the checks above could reject.
    default: return true;
  }
}

Value messages_value(const std::vector<Message>& messages) {
  Value list = Value::array();
  for (const Message& m : messages) list.push_back(Value{{"content", m.content}, {"role", m.role}});
  return list;
}

// A member of an object, or null when the value is not an object or lacks it.
const Value& at(const Value& v, const char* key) {
  // Static, so the returned reference outlives the call. As null is not an object, calls can be
  // nested: a reply without "message" gives null, and looking up "content" in that gives null
  // again. A found member is a reference into `v`, which must stay alive while it is used.
  static const Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

}  // namespace

std::string chat_body(const ChatRequest& request, unsigned threads) {
  const AiConfig& c = request.config;
  Value body = Value::object();
  if (c.kind == "openai-compatible") {
    body["max_tokens"] = base::json::number(3072);
    body["messages"] = messages_value(request.messages);
    body["model"] = c.model;
    // With any other format the member is left out of the body.
    if (c.response_format == "json_schema") {
      body["response_format"] =
          Value{{"json_schema", Value{{"name", "nivar_proposal"}, {"schema", request.schema}, {"strict", false}}},
                {"type", "json_schema"}};
    } else if (c.response_format == "json_object") {
      body["response_format"] = Value{{"type", "json_object"}};
    }
    body["stream"] = false;
    body["temperature"] = 0.1;
  } else {
    // The program-managed model always answers JSON, whatever the format asks.
    if (c.kind == "local") body["format"] = "json";
    else if (c.response_format == "json_schema") body["format"] = request.schema;
    else if (c.response_format == "json_object") body["format"] = "json";
    body["keep_alive"] = "10m";
    body["messages"] = messages_value(request.messages);
    body["model"] = c.model;
    body["options"] = Value{{"num_ctx", base::json::number(4096)},
                            {"num_predict", base::json::number(1536)},
                            {"num_thread", base::json::number(threads)},
                            {"presence_penalty", base::json::number(0)},
                            {"repeat_penalty", 1.0},
                            {"seed", base::json::number(42)},
                            {"temperature", base::json::number(0)}};
    body["stream"] = false;
    body["think"] = false;
  }
  return base::json::compact(body);
}

std::expected<std::string, std::string> chat(const ChatRequest& request) {
  const AiConfig& config = request.config;
  if (auto valid = AiConfig::validate(config); !valid) return std::unexpected(valid.error());

  // One to four messages pass; none, or a fifth, is refused before any network use.
  if (request.messages.empty() || request.messages.size() > 4) return fail(msg_request_invalid);
  for (const Message& m : request.messages) {
    if ((m.role != "user" && m.role != "system") || m.content.size() > max_message_bytes)
      return fail(msg_request_invalid);
  }

  // Only measured here; the body carries the value itself.
  if (!writable(request.schema)) return fail(msg_schema_invalid);
  // Applies even when the chosen format leaves the schema out of the body.
  if (base::json::compact_size(request.schema) > max_schema_bytes) return fail(msg_request_invalid);

  // Must agree with the test in `chat_body`: it picks the path here and the reply's shape below.
  const bool openai = config.kind == "openai-compatible";
  std::string body = chat_body(request, cpu_threads());
  std::string address = base_address(config) + (openai ? "/chat/completions" : "/api/chat");

  auto http = client(chat_seconds);
  if (!http) return std::unexpected(http.error());
  base::http::Request post("POST", std::move(address));
  post.json(std::move(body));
  if (!config.api_key.empty()) post.bearer(config.api_key.view());
  auto response = http->send(std::move(post));
  if (!response) {
    // Only a timeout is told apart; every other transport failure reads as unreachable.
    return fail(response.error().failure == base::http::Failure::timed_out ? msg_timed_out : msg_unreachable);
  }

  auto reply = bounded_json(std::move(*response));
  if (!reply) return std::unexpected(reply.error());

  // Points into `reply`, or at the shared null, so `reply` has to live until the text is copied
  // out.
  const Value* text = nullptr;
  if (openai) {
    const Value& choices = at(*reply, "choices");
    // Only the first choice is read, and only once the array is known to have one; otherwise
    // `text` stays null.
    if (choices.is_array() && !choices.empty()) text = &at(at(choices[0], "message"), "content");
  } else {
    text = &at(at(*reply, "message"), "content");
  }
  if (!text || !text->is_string()) return fail(msg_no_text);
  const std::string& out = text->get_ref<const std::string&>();
  // Empty text is refused with the same message as text over the limit.
  if (out.empty() || out.size() > max_reply_text_bytes) return fail(msg_output_size);
  return out;
}

}  // namespace ai
