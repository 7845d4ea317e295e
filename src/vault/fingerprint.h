// A fingerprint of a byte string: how the program recognises a text it has
// seen before without keeping it (a sealed record's file, a remote sync
// file, a sync State). It is the SHA-256 of the SHA-256 of each 4 MiB piece
// in turn, so that the pieces of a large text are hashed on several
// threads; it lives only in memory and is never compared with anything made
// elsewhere.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vault {

using Digest = std::array<std::uint8_t, 32>;

// The fingerprint of `bytes`; none only when it could not be made (memory
// ran out), which a caller treats as a text it has not seen.
std::optional<Digest> fingerprint(std::span<const std::uint8_t> bytes);
std::optional<Digest> fingerprint(std::string_view text);

}  // namespace vault
