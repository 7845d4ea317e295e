// The two checks around the chat transport: whether the configured model
// server answers and lists the configured model, and the warm-up that makes
// the program-managed model server load its model before the first capture.
//
// Both are blocking (the health check at most 5 seconds, the warm-up that
// plus 90 seconds), keep no state and may run on several threads at once.
#pragma once

#include <expected>
#include <string>

#include "ai/config.h"

namespace ai {

inline constexpr std::uint64_t health_seconds = 5;
inline constexpr std::uint64_t warm_seconds = 90;

// True when the server lists the configured model: an OpenAI-compatible
// server in "data" by "id", every other kind in "models" by "name" or
// "model", compared byte for byte (a name without its tag does not match
// the tagged one). False when it does not, or when the server cannot be
// asked: a failure to send, a time limit, a status outside 200 to 299, an
// unreadable, oversized or non-JSON reply, a key that may not stand in a
// header (nothing is sent then). A message only for an invalid
// configuration (`AiConfig::validate`'s) or "无法初始化模型连接".
std::expected<bool, std::string> health(const AiConfig& config);

// The warm-up body, as compact JSON text.
std::string warm_body(const AiConfig& config, unsigned threads);

// For kind "local" with the model listed: asks the program-managed server
// (at its fixed address, never the configured one) to load the model and
// keep it for ten minutes. Every other kind, and a model not yet listed,
// succeed without a request. Messages: the configuration's own, those of
// `health`, "模型预热失败" (the request cannot be sent or times out before a
// response arrives) and those of `bounded_json`.
std::expected<void, std::string> warm(const AiConfig& config);

}  // namespace ai
