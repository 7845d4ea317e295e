// SHA-256 of a byte string: how a sync pass recognises a remote file or a
// sync State it has seen before without keeping either.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vellamor::sync {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of `bytes`; none only when the digest could not be computed
// (memory ran out), which a caller treats as a text it has not seen.
std::optional<Digest> sha256(std::span<const std::uint8_t> bytes);
std::optional<Digest> sha256(std::string_view text);

}  // namespace vellamor::sync
