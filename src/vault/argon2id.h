// The raw Argon2id primitive behind `CryptoProvider::derive_key`, with the
// secret value and associated data that the vault never uses but the
// published test vectors do. No bounds are checked here; use derive_key.
#pragma once

#include <cstdint>
#include <span>

namespace vault::detail {

struct Argon2idInput {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret;
  std::span<const std::uint8_t> associated_data;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
};

// Argon2id version 0x13 of `in`, filling all of `out`; the lanes are computed
// one after another on this thread (the result does not depend on that).
// False when the library reports an error.
bool argon2id(std::span<std::uint8_t> out, const Argon2idInput& in);

// How many times argon2id has started on this thread, so that tests can show
// that a refused input never reached it.
std::uint64_t argon2id_runs();

}  // namespace vault::detail
