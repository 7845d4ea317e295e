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
  // Threads to compute the lanes on; 0 gives one per lane, as far as the
  // processors this process may run on allow. The result never depends on it.
  std::uint32_t threads = 0;
};

// Argon2id version 0x13 of `in`, filling all of `out`. When the threads
// cannot be started, the lanes are computed one after another on this
// thread instead. False when the library reports another error.
bool argon2id(std::span<std::uint8_t> out, const Argon2idInput& in);

// How many times argon2id has started on this thread, so that tests can show
// that a refused input never reached it.
std::uint64_t argon2id_runs();

// What the runs on this thread left in their working areas when they gave
// them back, counted while watched: reading every byte of 64 MiB costs time,
// so only tests watch.
struct ReleasedWorkingAreas {
  std::uint64_t areas = 0;
  std::uint64_t unwiped = 0;  // areas with a byte that was not zero
};
void watch_working_area(bool on);  // also starts the counts afresh
ReleasedWorkingAreas released_working_area_counts();

}  // namespace vault::detail
