// Operating-system randomness and version-4 identifiers.
//
// Bytes come from getrandom(2); an interrupted call is retried. Callers that
// must report a failure take `fill_random`'s false as their own message.
// Safe to call from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace base {

// Fills `out` from the operating system's random source; false on failure.
bool fill_random(std::span<std::uint8_t> out);

// A random version-4 UUID in lower-case hyphenated form (36 characters).
// Falls back to the C++ library's random device should getrandom fail, so it
// never fails itself.
std::string uuid_v4();

// `count` version-4 UUIDs like `uuid_v4`'s, drawn in one block, as their 16
// bytes (version and variant set) in ascending order, which is also the
// order of their texts: for code that must hand out thousands of fresh ids
// in ascending order. Never fails, as `uuid_v4`.
std::vector<std::array<std::uint8_t, 16>> sorted_uuids(std::size_t count);
// The lower-case hyphenated text (36 characters) of a UUID's 16 bytes.
std::string uuid_string(std::span<const std::uint8_t, 16> uuid);

// Version-4 UUIDs like `uuid_v4`'s, drawn from the random source in blocks
// of 256: for code that makes thousands at once (an encode gives every
// record one), one system call per block instead of one per id. Used by one
// thread at a time.
class UuidBatch {
 public:
  std::string next();

 private:
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = 4096;
};

}  // namespace base
