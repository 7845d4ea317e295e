// A fingerprint of a byte string: how a sync pass recognises a remote file
// or a sync State it has seen before without keeping either. It is the
// SHA-256 of the SHA-256 of each 4 MiB piece in turn, so that the pieces of
// a large file are hashed on several threads; it lives only in memory and
// is never compared with anything made elsewhere.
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

// The fingerprint of `bytes`; none only when it could not be made (memory
// ran out), which a caller treats as a text it has not seen.
std::optional<Digest> fingerprint(std::span<const std::uint8_t> bytes);
std::optional<Digest> fingerprint(std::string_view text);

}  // namespace vellamor::sync
