#include "sync/state.h"

#include <algorithm>
#include <exception>

#include "base/secret.h"
#include "vault/sealed.h"

namespace vellamor::sync {

std::string webdav() { return "webdav"; }

Config::~Config() { base::wipe(password); }

std::expected<std::optional<State>, std::string> read(const vault::VaultService& vault,
                                                      std::optional<Digest>* digest) {
  if (digest) digest->reset();
  auto plaintext = vault.read_local(vault::sync_record);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  if (!*plaintext) return std::nullopt;
  // The buffer wipes its whole capacity when it goes, whatever the outcome.
  base::SecretBytes bytes = std::move(**plaintext);
  auto state = base::json::from_text<State>(bytes.view());
  if (!state) return std::unexpected(std::string(msg_damaged));
  if (digest) *digest = fingerprint(bytes.view());
  return std::optional<State>(std::move(*state));
}

std::expected<void, std::string> write(const vault::VaultService& vault, const State& state,
                                       std::optional<Digest>* digest) {
  if (digest) digest->reset();
  base::SecretString text;
  try {
    // Reserved at its final size up front, so the writer never moves the
    // plaintext to a new block and leaves the old one unwiped.
    text.reserve(std::max<std::size_t>(128, base::json::compact_size_of(state)));
    base::json::append_compact(text.buffer(), state);
  } catch (const std::exception&) {
    return std::unexpected(std::string(msg_encode_failed));
  }
  auto sealed = vault.seal_local(vault::sync_record, text.bytes());
  if (sealed && digest) *digest = fingerprint(text.bytes());
  return sealed;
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
  auto state = read(vault);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return Status{};
  return view(**state, (*state)->conflicts);
}

}  // namespace vellamor::sync
