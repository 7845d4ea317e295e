// The sync settings and what sync remembers between passes.
//
// `Config` says where the remote file lives and how to reach it; `State` adds
// the baseline snapshot both sides last agreed on, the time of the last
// completed pass and the conflict labels waiting for the user; `Status` is
// what every sync command shows the page, never the password or the baseline.
//
// The State is stored only in the vault's sealed local record "sync"
// (encrypted with the vault key, beside the database): every operation reads
// the record and writes the whole State back. The plaintext buffers are
// wiped after reading and after sealing. While the vault stays unlocked, its
// service keeps the State last read or written, bound to the sealed file's
// text (`VaultService::read_local_as`): a read that finds that very text
// again answers that State without decrypting and parsing the whole
// baseline once more; any other text is read in full, with every check.
//
// The namespace is `vellamor::sync`, since a namespace `sync` at the top
// level would collide with the C library's `sync()`; code inside `vellamor`
// (or with `using namespace vellamor`) writes `sync::Config`.
//
// The caller holds the vault service locked for each whole call.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "domain/snapshot.h"
#include "sync/merge.h"
#include "vault/fingerprint.h"
#include "vault/service.h"

namespace vellamor::sync {

using vault::Digest;
using vault::fingerprint;

inline constexpr std::string_view msg_damaged = "同步设置损坏";
inline constexpr std::string_view msg_encode_failed = "同步设置编码失败";

// "webdav": the kind a Config has when its reader finds none.
std::string webdav();

struct Config {
  std::string kind = webdav();  // "webdav" or "server"
  std::string url;
  std::string username;
  std::string password;  // the WebDAV password, or the server's access token
  bool automatic = false;

  Config() = default;
  Config(const Config&) = default;
  Config(Config&&) noexcept = default;
  Config& operator=(const Config&) = default;
  Config& operator=(Config&&) noexcept = default;
  // The password is wiped with the record.
  ~Config();
};

struct State {
  Config config;
  std::optional<domain::Snapshot> baseline;  // portable form
  std::optional<std::string> last_sync;      // RFC 3339, UTC
  std::vector<std::string> conflicts;
  // Set by a pass that uploaded to a server that did not prove it kept the
  // upload (no ETag in its reply): what the upload replaced there. Until a
  // later pass finds the server agreeing with the upload, the baseline is
  // only what this side sent, and merges take the remote's earlier versions
  // where the remote does not agree with it (`upload_base`). Written only
  // when set, so a State without it keeps its earlier form.
  std::optional<Replaced> unconfirmed;
  // The address whose server was found to honour conditional uploads, so
  // the check is not made again; written only when set.
  std::optional<std::string> checked;
};

struct Status {
  bool configured = false;
  std::string kind = webdav();
  std::string url;
  std::string username;
  bool automatic = false;
  std::optional<std::string> last_sync;
  std::vector<std::string> conflicts;
};

// The State, none when sync is not configured. Fails with the vault's
// messages for the sealed record ("Vault 已锁定", ...) or "同步设置损坏" when
// the plaintext is not one State JSON text. With `digest`, sets it to the
// fingerprint of the plaintext read (none when there is no State or it
// could not be made; vault/fingerprint.h).
std::expected<std::optional<State>, std::string> read(const vault::VaultService& vault,
                                                      std::optional<Digest>* digest = nullptr);

// `read`, answering the State the vault service keeps rather than a copy of
// it (null when sync is not configured).
std::expected<std::shared_ptr<const State>, std::string> read_kept(const vault::VaultService& vault,
                                                                   std::optional<Digest>* digest = nullptr);

// Replaces the whole record; the vault service keeps `state` as what the
// record now holds. Fails with "同步设置编码失败" (nothing sealed) or the
// vault's sealing messages (the earlier record stays). With `digest`, sets
// it to the fingerprint of the plaintext sealed, once sealed.
std::expected<void, std::string> write(const vault::VaultService& vault, State state,
                                       std::optional<Digest>* digest = nullptr);

// The page's view of a State, with `conflicts` as given.
Status view(const State& state, std::vector<std::string> conflicts);

// The view of the stored State, or the unconfigured status.
std::expected<Status, std::string> status(const vault::VaultService& vault);

}  // namespace vellamor::sync

namespace base::json {

template <>
struct Schema<vellamor::sync::Config> {
  using R = vellamor::sync::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind, Presence::defaulted, Emit::always, &vellamor::sync::webdav),
      field("url", &R::url, Presence::required),
      field("username", &R::username, Presence::required),
      field("password", &R::password, Presence::required),
      field("automatic", &R::automatic, Presence::required),
  };
};

template <>
struct Schema<vellamor::sync::RecordIds> {
  using R = vellamor::sync::RecordIds;
  static constexpr std::string_view name = "RecordIds";
  static constexpr auto fields = std::tuple{
      field("entities", &R::entities, Presence::defaulted, Emit::omit_empty),
      field("relations", &R::relations, Presence::defaulted, Emit::omit_empty),
      field("events", &R::events, Presence::defaulted, Emit::omit_empty),
      field("captures", &R::captures, Presence::defaulted, Emit::omit_empty),
      field("proposals", &R::proposals, Presence::defaulted, Emit::omit_empty),
  };
};

template <>
struct Schema<vellamor::sync::Replaced> {
  using R = vellamor::sync::Replaced;
  static constexpr std::string_view name = "Replaced";
  static constexpr auto fields = std::tuple{
      field("records", &R::records, Presence::required),
      field("added", &R::added, Presence::defaulted),
  };
};

template <>
struct Schema<vellamor::sync::State> {
  using R = vellamor::sync::State;
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::tuple{
      field("config", &R::config, Presence::required),
      field("baseline", &R::baseline, Presence::optional),
      field("lastSync", &R::last_sync, Presence::optional),
      field("conflicts", &R::conflicts, Presence::defaulted),
      field("unconfirmed", &R::unconfirmed, Presence::optional_none, Emit::omit_none),
      field("checked", &R::checked, Presence::optional_none, Emit::omit_none),
  };
};

template <>
struct Schema<vellamor::sync::Status> {
  using R = vellamor::sync::Status;
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{
      field("configured", &R::configured, Presence::required),
      field("kind", &R::kind, Presence::required),
      field("url", &R::url, Presence::required),
      field("username", &R::username, Presence::required),
      field("automatic", &R::automatic, Presence::required),
      field("lastSync", &R::last_sync, Presence::optional),
      field("conflicts", &R::conflicts, Presence::required),
  };
};

}  // namespace base::json
