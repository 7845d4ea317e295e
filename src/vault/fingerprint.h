// A fingerprint of a byte string: how the program recognises a text it has
// seen before without keeping it (a sealed record's file, a remote sync
// file, a sync State). It is the SHA-256 of the SHA-256 of each 4 MiB piece
// in turn, so that the pieces of a large text are hashed on several
// threads; it lives only in memory and is never compared with anything made
// elsewhere.
//
// Pure but for the file `fingerprint_file` reads; any thread.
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
// The fingerprint of the first `size` bytes of the open file `fd`, read in
// pieces on the same threads (nothing else of the file kept); none also
// when fewer bytes could be read.
std::optional<Digest> fingerprint_file(int fd, std::size_t size);

}  // namespace vault
