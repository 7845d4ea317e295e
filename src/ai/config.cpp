/*
 * Supplies the starting configuration and judges a configuration by a chain of rules that stops at
 * the first broken one. Kind, lengths and reply format come first, then the cloud's fixed values,
 * the shape of the address, and last the local server's fixed values.
 */
#include "ai/config.h"

#include <array>

#include "base/text.h"
#include "base/url.h"
#include "cloud/base_url.h"

namespace ai {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set)
    if (value == v) return true;
  return false;
}

}  // namespace

AiConfig AiConfig::default_() {
  return AiConfig{"local", std::string(local_base_url), std::string(local_model_large), "", "json_object"};
}

std::expected<void, std::string> AiConfig::validate(const AiConfig& c) {
  if (!one_of(c.kind, {"local", "ollama", "openai-compatible", "cloud"})) return fail(msg_config_invalid);
  if (base::text::blank(c.model)) return fail(msg_config_invalid);
  if (c.model.size() > 200) return fail(msg_config_invalid);
  if (c.api_key.size() > 8192) return fail(msg_config_invalid);
  if (!one_of(c.response_format, {"json_object", "json_schema", "prompt"})) return fail(msg_config_invalid);

  // The cloud's fixed address is judged before any parse, so a cloud
  // configuration with garbage for an address gets the cloud's own message.
  if (c.kind == "cloud" &&
      (c.base_url != cloud::cloud_base_url || c.model != cloud_model || !c.api_key.empty())) {
    return fail(msg_cloud_fixed);
  }

  auto url = base::parse_url(c.base_url);
  if (!url) return fail(msg_url_invalid);
  const bool loopback = url->host && one_of(*url->host, {"localhost", "127.0.0.1", "[::1]"});
  // Callers append a path to the end of this address, so a query or fragment would swallow it.
  if (!url->host || !url->username.empty() || !url->password.empty() || url->query || url->fragment ||
      !(url->scheme == "https" || (url->scheme == "http" && loopback))) {
    return fail(msg_https_required);
  }

  if (c.kind == "local") {
    std::string_view base = c.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base != local_base_url || !(c.model == local_model_small || c.model == local_model_large) ||
        !c.api_key.empty()) {
      return fail(msg_local_fixed);
    }
  }
  return {};
}

}  // namespace ai
