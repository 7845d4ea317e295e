// Configuring sync: the page's settings, the self-hosted server's device
// login and the server address given in the environment all end here.
//
// The caller holds the vault service locked for each whole call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sync/state.h"
#include "vault/service.h"

namespace vellamor::sync {

inline constexpr std::string_view msg_kind_invalid = "同步类型无效";
inline constexpr std::string_view msg_url_invalid = "WebDAV 地址无效";
inline constexpr std::string_view msg_url_refused = "WebDAV 需要 HTTPS；本机可用 HTTP。填写不含账号密码的文件地址。";
inline constexpr std::string_view msg_password_needed = "请输入 WebDAV 应用密码";
inline constexpr std::string_view msg_token_missing = "服务器密钥缺失";

// Appended to an address that ends in "/".
inline constexpr std::string_view remote_file_name = "vellamor.nivar-backup.json";
inline constexpr std::size_t max_username_bytes = 500;
inline constexpr std::size_t max_password_bytes = 8192;

// The environment that sets up self-hosted sync.
inline constexpr const char* env_server_url = "VELLAMOR_SELF_SYNC_URL";
inline constexpr const char* env_access_token = "VELLAMOR_ACCESS_TOKEN";

// Checks `config`, stores it as the new State and answers its status.
// In this order: the vault's activity check ("Vault 已锁定，请重新解锁");
// the address trimmed; "同步类型无效"; "WebDAV 地址无效" (not an absolute
// URL); the long HTTPS message (no host, credentials, a query or fragment,
// plain http off the loopback names, a user name over 500 or a password
// over 8,192 bytes); the file name appended to an address ending in "/";
// the stored State read; an empty password taken from a State of the same
// endpoint (kind, address and user name) or refused ("请输入 WebDAV 应用密码").
// The same endpoint keeps the baseline and the last sync time; another
// drops them; conflicts are always emptied. A failure stores nothing.
std::expected<Status, std::string> configure(vault::VaultService& vault, Config config);

// True for the hosts, as the URL parser writes them, on which plain http is
// allowed: "localhost", "127.0.0.1" and "[::1]".
bool loopback_host(std::string_view host);

// True when both name the same remote: kind, address and user name equal
// byte for byte.
bool same_endpoint(const Config& config, const State& saved);

// Sets up self-hosted sync from `VELLAMOR_SELF_SYNC_URL` and
// `VELLAMOR_ACCESS_TOKEN`: nothing when the address is unset; nothing when a
// State exists that is not a "server" State of exactly that address;
// otherwise "服务器密钥缺失" without a token, or `configure` with kind
// "server", no user name, the token and automatic sync on.
std::expected<void, std::string> initialize_server(vault::VaultService& vault);

}  // namespace vellamor::sync
