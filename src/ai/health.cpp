/*
 * Fetches a server's model list, searches it for the configured name, and uses that answer to
 * decide whether a warm-up request is worth sending. The configuration is validated before an
 * address is derived from it, and a failed exchange during the check counts as a model that is not
 * listed.
 */
#include "ai/health.h"

#include "ai/client.h"

namespace ai {

namespace {

using base::json::Value;

// An entry of the wrong shape is simply no match, so it does not stop the search of the entries
// after it.
bool names(const Value& entry, const char* key, const std::string& model) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == model;
}

}  // namespace

std::expected<bool, std::string> health(const AiConfig& config) {
  if (auto valid = AiConfig::validate(config); !valid) return std::unexpected(valid.error());
  const bool openai = config.kind == "openai-compatible";
  auto http = client(health_seconds);
  if (!http) return std::unexpected(http.error());

  base::http::Request get("GET", base_address(config) + (openai ? "/models" : "/api/tags"));
  if (!config.api_key.empty()) get.bearer(config.api_key.view());
  auto response = http->send(std::move(get));
  if (!response) return false;
  auto reply = bounded_json(std::move(*response));
  if (!reply || !reply->is_object()) return false;

  auto list = reply->find(openai ? "data" : "models");
  if (list == reply->end() || !list->is_array()) return false;
  for (const Value& entry : *list) {
    if (openai ? names(entry, "id", config.model)
               : names(entry, "name", config.model) || names(entry, "model", config.model))
      return true;
  }
  return false;
}

std::string warm_body(const AiConfig& config, unsigned threads) {
  // There is no prompt: an Ollama-style server then loads the model without generating text.
  // Turning streaming off makes the reply a single JSON value, which bounded_json needs.
  Value body{{"keep_alive", "10m"},
             {"model", config.model},
             {"options", Value{{"num_ctx", base::json::number(4096)}, {"num_thread", base::json::number(threads)}}},
             {"stream", false}};
  return base::json::compact(body);
}

std::expected<void, std::string> warm(const AiConfig& config) {
  if (auto valid = AiConfig::validate(config); !valid) return std::unexpected(valid.error());
  if (config.kind != "local") return {};
  auto listed = health(config);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return {};  // not installed yet, or the server is down: nothing to load

  // A second client, because the time limit belongs to the client and loading gets 90 seconds
  // instead of 5.
  auto http = client(warm_seconds);
  if (!http) return std::unexpected(http.error());
  base::http::Request post("POST", local_address() + "/api/generate");
  post.json(warm_body(config, cpu_threads()));
  auto response = http->send(std::move(post));
  if (!response) return std::unexpected(std::string(msg_warm_failed));
  // The parsed value is not used; this step turns a bad status or an unreadable body into a
  // message.
  auto reply = bounded_json(std::move(*response));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace ai
