// Cost of the vault's cryptography: one key derivation at the cost every
// vault is created with, and one-shot encryption and decryption of a small
// record and of a large one.
#include <benchmark/benchmark.h>

#include "vault/crypto.h"

namespace {

// One fixed key and one associated-data value serve every seal and open below. Decryption
// authenticates both, so Encrypt's and Decrypt's calls must keep passing the same pair or opening
// fails.
const vault::Bytes key(vault::key_size, 0x42);
const vault::Bytes aad = vault::record_aad("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");

void DeriveKeyAtCreationCost(benchmark::State& state) {
  const vault::Bytes salt(vault::salt_size, 7);
  for (auto _ : state) {
    auto derived = vault::CryptoProvider::derive_key("correct horse battery staple", salt,
                                                     vault::default_creation_kdf_params);
    if (!derived) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(derived);
  }
}
// Rated by wall-clock time rather than the CPU time of the calling thread, so the figure is the
// wait a caller sees.
BENCHMARK(DeriveKeyAtCreationCost)->Unit(benchmark::kMillisecond)->UseRealTime();

void Encrypt(benchmark::State& state) {
  const vault::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto sealed = vault::CryptoProvider::encrypt(key, "id", plaintext, aad);
    if (!sealed) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(sealed);
  }
  // Counts plaintext bytes only, so whatever sealing adds to a record is left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Two sizes, 1 KiB and 1 MiB: the first shows the fixed cost per call, the second the throughput
// per byte.
BENCHMARK(Encrypt)->Arg(1 << 10)->Arg(1 << 20);

void Decrypt(benchmark::State& state) {
  const vault::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  // Sealed once, before the loop, so that only decryption is timed; the early return below keeps a
  // failed result from being dereferenced.
  auto sealed = vault::CryptoProvider::encrypt(key, "id", plaintext, aad);
  if (!sealed) {
    state.SkipWithError("encryption failed");
    return;
  }
  for (auto _ : state) {
    auto opened = vault::CryptoProvider::decrypt(key, *sealed, aad);
    if (!opened) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Decrypt)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
