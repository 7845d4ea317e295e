/*
 * Turns sync settings into the stored State, whether a caller supplies them or the environment
 * does. `configure` tidies and checks the address, compares it with the saved State and writes
 * once at the end, so its early returns leave the old State in place. `initialize_server` only
 * decides whether the environment applies, then takes the same path.
 */
#include "sync/configure.h"

#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "base/url.h"

namespace vellamor::sync {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The address rules beyond being a URL at all.
bool acceptable(const base::Url& url, const Config& config) {
  if (!url.host) return false;
  if (!url.username.empty() || !url.password.empty()) return false;
  if (url.query || url.fragment) return false;
  if (url.scheme != "https" && !(url.scheme == "http" && loopback_host(*url.host))) return false;
  return config.username.size() <= max_username_bytes && config.password.size() <= max_password_bytes;
}

// The variable's value, none when unset or not UTF-8.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

bool same_endpoint(const Config& config, const State& saved) {
  return config.kind == saved.config.kind && config.url == saved.config.url &&
         config.username == saved.config.username;
}

std::expected<Status, std::string> configure(vault::VaultService& vault, Config config) {
  if (auto touched = vault.touch(); !touched) return std::unexpected(std::move(touched.error()));
  config.url = std::string(base::text::trim(config.url));
  if (config.kind != "webdav" && config.kind != "server") return fail(msg_kind_invalid);
  auto url = base::parse_url(config.url);
  if (!url) return fail(msg_url_invalid);
  if (!acceptable(*url, config)) return fail(msg_url_refused);
  // What is stored is the text as typed, not the parser's normal form.
  if (config.url.ends_with('/')) config.url += remote_file_name;

  auto saved = read(vault);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Compared after the file name is appended: an address typed as ".../dav/" is
  // ".../dav/vellamor.nivar-backup.json" by now and matches the saved one.
  const bool same = *saved && same_endpoint(config, **saved);
  if (config.password.empty()) {
    if (!same) return fail(msg_password_needed);
    // `same` implies that a State was read, so both dereferences hold.
    config.password = (*saved)->config.password;
  }

  State next;
  next.config = std::move(config);
  // The password plays no part in `same`, so changing it alone keeps the sync history.
  if (same) {
    next.baseline = std::move((*saved)->baseline);
    next.last_sync = std::move((*saved)->last_sync);
    // An upload not yet seen kept by the server still needs what it replaced.
    next.unconfirmed = std::move((*saved)->unconfirmed);
    next.checked = std::move((*saved)->checked);
  }
  if (auto written = write(vault, next); !written) return std::unexpected(std::move(written.error()));
  return view(next, {});
}

std::expected<void, std::string> initialize_server(vault::VaultService& vault) {
  auto address = environment(env_server_url);
  if (!address) return {};
  auto saved = read(vault);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Decided before the token is looked up, so a missing token is no error for someone whose sync
  // is set up with another remote.
  if (*saved && !((*saved)->config.kind == "server" && (*saved)->config.url == *address)) return {};
  auto token = environment(env_access_token);
  if (!token) return fail(msg_token_missing);
  Config config;
  config.kind = "server";
  config.url = std::move(*address);
  // A token that is set but empty passes the check above; `configure` then reuses the saved
  // password of the same endpoint or refuses.
  config.password = std::move(*token);
  config.automatic = true;
  auto configured = configure(vault, std::move(config));
  if (!configured) return std::unexpected(std::move(configured.error()));
  return {};
}

}  // namespace vellamor::sync
