// The model the user has chosen for turning captures into proposals.
//
// `AiConfig` is stored exactly as typed; `AiConfig::validate` only checks it
// and is run by everything that stores or uses a configuration. The API key
// is an ordinary text of the snapshot (the vault encrypts it with the rest).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace ai {

struct AiConfig {
  std::string kind;
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string response_format;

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
