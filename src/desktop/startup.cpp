/*
 * Finds and creates the user's data directory, makes the access token, and runs the start-up steps
 * in `setup`. Control goes from the directory to the vault's path, then to the quick-capture hook
 * and last to the web server, since the later steps may rely on the vault already knowing its
 * file. Errors travel up as message strings; only a web server that fails to start is reported and
 * passed over.
 */
#include "desktop/startup.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/random.h"

namespace desktop {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The null test must come first; an empty string fails on its terminating zero.
bool absolute(const char* value) { return value != nullptr && value[0] == '/'; }

// The home directory: $HOME when absolute, else the user's entry in the
// password database.
std::optional<std::filesystem::path> home_directory(const std::function<const char*(const char*)>& getenv) {
  if (const char* home = getenv("HOME"); absolute(home)) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` answers -1 when it has no fixed limit, hence the fallback size. The strings in
  // `entry` point into this buffer, so the path is copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      absolute(found->pw_dir)) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// mkdir -p with mode 0700 for every directory it makes; errno on failure.
int make_directories(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  // Recursion climbs to the nearest existing ancestor, then creates downwards: with only /a
  // present, /a/b/c makes /a/b first. An empty parent (a bare relative name) or one equal to `dir`
  // (the root) ends the climb.
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int error = make_directories(parent); error != 0) return error;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  // Saved at once, because the `stat` below may overwrite `errno`.
  int error = errno;
  // Another process may have made it in the meantime.
  if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

}  // namespace

std::expected<std::filesystem::path, std::string> xdg_data_directory(
    const std::function<const char*(const char*)>& getenv) {
  // The base-directory rules ignore a relative (or empty) value.
  if (const char* data_home = getenv("XDG_DATA_HOME"); absolute(data_home)) {
    // "/data" gives "/data/org.drumel.nivar".
    return std::filesystem::path(data_home) / app_identifier;
  }
  auto home = home_directory(getenv);
  if (!home) return fail(msg_unknown_path);
  return *home / ".local" / "share" / app_identifier;
}

std::expected<void, std::string> create_data_directory(const std::filesystem::path& dir) {
  if (int error = make_directories(dir); error != 0) return fail(std::strerror(error));
  return {};
}

std::expected<std::string, std::string> hex_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!base::fill_random(bytes)) return fail("无法生成访问令牌");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Reserving the full length keeps the string from reallocating and leaving partial copies of the
  // token in freed memory.
  out.reserve(64);
  for (std::uint8_t b : bytes) {
    // High half first: 0x3f becomes "3f".
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  base::wipe(bytes.data(), bytes.size());
  return out;
}

std::expected<void, std::string> setup(Shell& shell) {
  auto dir = shell.platform.data_directory();
  if (!dir) return fail(dir.error());
  if (auto made = create_data_directory(*dir); !made) return fail(made.error());
  {
    // The block ends the lock before the hooks run, so they can take the vault lock themselves.
    auto vault = shell.state.vault->lock();
    if (!vault) return fail(vault.error());
    (*vault)->set_path(*dir / database_name);
    // What a run killed while it wrote a file there left behind.
    (*vault)->remove_leftovers();
  }
  if (shell.hooks.initialize_quick_capture) {
    if (auto configured = shell.hooks.initialize_quick_capture(shell); !configured) return fail(configured.error());
  }
  if (!shell.hooks.start_web_server) return {};
  SharedVault web_vault = shell.state.vault;
  auto token = hex_token();
  if (!token) return fail(token.error());
  auto started = shell.hooks.start_web_server(std::move(web_vault), web_address, *token, web_allowed_origin);
  // The hook received only a view of this text, so it must have made its own copy of the token
  // before returning.
  base::wipe(*token);
  if (!started) {
    std::cerr << "Local web: " << started.error() << "\n";
    return {};
  }
  auto web = shell.web.handle.lock();
  if (!web) return fail(web.error());
  **web = std::move(*started);
  return {};
}

}  // namespace desktop
