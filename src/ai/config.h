// The model the user has chosen for turning captures into proposals.
//
// `AiConfig` is stored exactly as typed; `AiConfig::validate` only checks it
// and is run by everything that stores or uses a configuration. The API key
// is a credential: like the cloud token it lives in a buffer that is
// overwritten when released, in every copy (the vault encrypts it with the
// rest of the snapshot).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/secret.h"
#include "base/secret_json.h"

namespace ai {

struct AiConfig {
  std::string kind;
  std::string base_url;
  std::string model;
  base::SecretString api_key;
  std::string response_format;

  AiConfig() = default;
  AiConfig(std::string kind_text, std::string base_url_text, std::string model_text, std::string_view api_key_text,
           std::string response_format_text)
      : kind(std::move(kind_text)),
        base_url(std::move(base_url_text)),
        model(std::move(model_text)),
        api_key(api_key_text),
        response_format(std::move(response_format_text)) {}
  AiConfig(const AiConfig& other)
      : kind(other.kind),
        base_url(other.base_url),
        model(other.model),
        api_key(other.api_key.view()),
        response_format(other.response_format) {}
  AiConfig& operator=(const AiConfig& other) {
    if (this != &other) {
      kind = other.kind;
      base_url = other.base_url;
      model = other.model;
      api_key = base::SecretString(other.api_key.view());
      response_format = other.response_format;
    }
    return *this;
  }
  AiConfig(AiConfig&&) noexcept = default;
  AiConfig& operator=(AiConfig&&) noexcept = default;

  // The program-managed local model with its fixed address ("default" is a
  // keyword in C++).
  static AiConfig default_();

  // The first broken rule's message, checked in a fixed order.
  static std::expected<void, std::string> validate(const AiConfig& config);
};

inline constexpr std::string_view local_base_url = "http://127.0.0.1:11435";
inline constexpr std::string_view local_model_small = "qwen3.5:2b-q4_K_M";
inline constexpr std::string_view local_model_large = "qwen3.5:4b-q4_K_M";
inline constexpr std::string_view cloud_model = "qwen3.7-flash-2026-07-15";

inline constexpr std::string_view msg_config_invalid = "模型配置无效";
inline constexpr std::string_view msg_cloud_fixed = "官网云服务使用固定地址，不接受自定义 Key";
inline constexpr std::string_view msg_url_invalid = "模型地址无效";
inline constexpr std::string_view msg_https_required = "远程模型需使用 HTTPS；本机模型可使用 HTTP";
inline constexpr std::string_view msg_local_fixed = "Nivar Local 使用固定本机地址和已支持的小模型";

}  // namespace ai

namespace base::json {

template <>
struct Schema<ai::AiConfig> {
  using R = ai::AiConfig;
  static constexpr std::string_view name = "AiConfig";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind, Presence::required),
      field("baseUrl", &R::base_url, Presence::required),
      field("model", &R::model, Presence::required),
      field("apiKey", &R::api_key, Presence::required),
      field("responseFormat", &R::response_format, Presence::required),
  };
};

}  // namespace base::json
