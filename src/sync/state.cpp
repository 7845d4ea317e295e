/*
 * Carries the sync State between memory and the vault's sealed record. Every load goes through
 * `read_kept`: `read` copies the State it answers, and `status` reduces it to a `Status` through
 * `view`. `write` runs the other way, encoding and sealing, and gives the vault service the same
 * `Kept` type that loading produces, so a later load can cast either one.
 */
#include "sync/state.h"

#include <algorithm>
#include <any>
#include <exception>
#include <memory>
#include <new>

#include "base/secret.h"
#include "vault/sealed.h"

namespace vellamor::sync {

// Shared by the member defaults in `Config` and `Status` and by the Schema's fallback for an
// absent "kind", so they cannot drift apart.
std::string webdav() { return "webdav"; }

Config::~Config() { base::wipe(password); }

namespace {

// What the vault service keeps of the record: the State and the
// fingerprint of its plaintext.
struct Kept {
  State state;
  // Stored beside the State so that a read answered without decrypting can still fill `digest`.
  std::optional<Digest> plaintext;
};

}  // namespace

std::expected<std::shared_ptr<const State>, std::string> read_kept(const vault::VaultService& vault,
                                                                   std::optional<Digest>* digest) {
  if (digest) digest->reset();
  auto value = vault.read_local_as(vault::sync_record, [](std::span<const std::uint8_t> plaintext)
                                                           -> std::expected<std::any, std::string> {
    // A view into the decrypted bytes, not a copy, so parsing and fingerprinting both finish
    // inside this callback.
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    auto state = base::json::from_text<State>(text);
    if (!state) return std::unexpected(std::string(msg_damaged));
    return std::make_shared<const Kept>(Kept{std::move(*state), fingerprint(text)});
  });
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return nullptr;
  // Nothing but this file keeps a value for the record, so the cast holds.
  auto kept = std::any_cast<std::shared_ptr<const Kept>>(&**value);
  if (kept == nullptr || !*kept) return std::unexpected(std::string(msg_damaged));
  if (digest) *digest = (*kept)->plaintext;
  // Points at the State but shares ownership of the whole `Kept`, so the caller's pointer stays
  // valid even if the service replaces its value.
  return std::shared_ptr<const State>(*kept, &(*kept)->state);
}

std::expected<std::optional<State>, std::string> read(const vault::VaultService& vault,
                                                      std::optional<Digest>* digest) {
  auto kept = read_kept(vault, digest);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return std::nullopt;
  // A full copy, password and baseline included, which the caller may change without touching the
  // kept State.
  return std::optional<State>(**kept);
}

std::expected<void, std::string> write(const vault::VaultService& vault, State state,
                                       std::optional<Digest>* digest) {
  if (digest) digest->reset();
  base::SecretString text;
  try {
    // Reserved at its final size up front, so the writer never moves the
    // plaintext to a new block and leaves the old one unwiped.
    text.reserve(std::max<std::size_t>(128, base::json::compact_size_of(state)));
    base::json::append_compact(text.buffer(), state);
  } catch (const std::exception&) {
    // Running out of memory while encoding also ends here; only the later steps report it as such.
    return std::unexpected(std::string(msg_encode_failed));
  }
  try {
    auto sealed_digest = fingerprint(text.bytes());
    // `state` is moved from here on, so the encoding above has to come first.
    auto kept = std::make_shared<const Kept>(Kept{std::move(state), sealed_digest});
    if (auto sealed = vault.seal_local(vault::sync_record, text.bytes(), std::move(kept)); !sealed) return sealed;
    if (digest) *digest = sealed_digest;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(vault::msg_out_of_memory));
  }
}

Status view(const State& state, std::vector<std::string> conflicts) {
  Status out;
  out.configured = true;
  out.kind = state.config.kind;
  out.url = state.config.url;
  out.username = state.config.username;
  out.automatic = state.config.automatic;
  out.last_sync = state.last_sync;
  out.conflicts = std::move(conflicts);
  return out;
}

std::expected<Status, std::string> status(const vault::VaultService& vault) {
  auto state = read_kept(vault);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return Status{};
  return view(**state, (*state)->conflicts);
}

}  // namespace vellamor::sync
