// A real WebDAV server for the sync tests, as users run them from Debian:
// lighttpd with its WebDAV module (the default), nginx with dav and dav-ext,
// Apache 2.4's mod_dav_fs with digest or with its default ETags, or rclone's
// WebDAV server. Each on a free loopback port, Basic authorisation against
// one user, its configuration, files and log in a temporary directory.
// Started by the constructor (bounded wait), killed by the destructor; its
// data is throwaway, so it is not given the time of an orderly stop.
//
// How they keep the promises an upload rests on (If-Match, If-None-Match
// "*", strong ETags) differs: lighttpd keeps all of them; Apache tests the
// conditions, but two uploads arriving together may both pass, and with
// its default ETags a file's tag is weak for a second after each write;
// nginx and rclone ignore the conditions.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "support/closed_port.h"
#include "support/temp_dir.h"

namespace sync_test {

enum class Kind { lighttpd, nginx, apache_digest, apache, rclone };

inline const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::lighttpd: return "lighttpd";
    case Kind::nginx: return "nginx";
    case Kind::apache_digest: return "apache_digest";
    case Kind::apache: return "apache";
    case Kind::rclone: return "rclone";
  }
  return "?";
}

inline constexpr Kind every_kind[] = {Kind::lighttpd, Kind::nginx, Kind::apache_digest, Kind::apache, Kind::rclone};

class WebDavServer {
 public:
  static constexpr const char* user = "alice";
  static constexpr const char* password = "app-password-1";
  // The password as nginx's and Apache's user files take it: "{SHA}" and
  // the Base64 of its SHA-1.
  static constexpr const char* password_sha = "{SHA}SgIR1qqFNqxk9iADlCjXfPDDpBk=";

  explicit WebDavServer(Kind kind = Kind::lighttpd) : kind_(kind) {
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "tmp");
    std::filesystem::create_directories(dir_.path() / "lock");
    const bool hashed = kind == Kind::nginx || kind == Kind::apache_digest || kind == Kind::apache;
    std::ofstream(dir_.path() / "users") << user << ":" << (hashed ? password_sha : password) << "\n";
    if (kind == Kind::apache_digest || kind == Kind::apache) {
      // Apache serves as www-data: it must reach the directory and write
      // the files and its lock database.
      std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
      for (const char* sub : {"data", "lock", "tmp"}) {
        const auto path = (dir_.path() / sub).string();
        if (::chown(path.c_str(), 33, 33) != 0) (void)::chmod(path.c_str(), 0777);
      }
    }
    // A port the system just handed out may be taken again before lighttpd
    // binds it: a start that fails is tried on another port.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start(test_support::closed_port());
  }
  ~WebDavServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WebDavServer(const WebDavServer&) = delete;
  WebDavServer& operator=(const WebDavServer&) = delete;

  bool ok() const { return pid_ > 0; }
  Kind kind() const { return kind_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  std::filesystem::path file(std::string_view path) const { return dir_.path() / "data" / path; }
  std::string log() const {
    std::ifstream in(dir_.path() / "error.log");
    if (!in) return "the server did not start (is it installed? tools/setup.sh installs it)";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // The command line that serves the share on `port`, its configuration
  // written beside it.
  std::vector<std::string> command(std::uint16_t port) const {
    const auto root = dir_.path().string();
    const auto data = root + "/data";
    const std::string address = "127.0.0.1:" + std::to_string(port);
    switch (kind_) {
      case Kind::lighttpd: {
        const auto config = root + "/lighttpd.conf";
        std::ofstream(config) << "server.document-root = \"" << data << "\"\n"
                              << "server.bind = \"127.0.0.1\"\n"
                              << "server.port = " << port << "\n"
                              << "server.upload-dirs = ( \"" << root << "/tmp\" )\n"
                              << "server.errorlog = \"" << root << "/error.log\"\n"
                              << "server.modules = ( \"mod_webdav\", \"mod_auth\", \"mod_authn_file\" )\n"
                              // Without a type for every file GET sends no ETag.
                              << "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n"
                              << "webdav.activate = \"enable\"\n"
                              << "webdav.is-readonly = \"disable\"\n"
                              << "auth.backend = \"plain\"\n"
                              << "auth.backend.plain.userfile = \"" << root << "/users\"\n"
                              << "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => \"sync\", "
                                 "\"require\" => \"valid-user\" ) )\n";
        return {"/usr/sbin/lighttpd", "-D", "-f", config};
      }
      case Kind::nginx: {
        const auto config = root + "/nginx.conf";
        std::ofstream out(config);
        out << "daemon off;\nmaster_process off;\n"
            << "pid " << root << "/nginx.pid;\n"
            << "error_log " << root << "/error.log;\n"
            << "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
          out << "  " << temp << "_temp_path " << root << "/tmp;\n";
        out << "  server {\n    listen " << address << ";\n    root " << data << ";\n"
            << "    client_max_body_size 0;\n"
            << "    location / {\n      dav_methods PUT DELETE;\n      dav_ext_methods PROPFIND OPTIONS;\n"
            << "      dav_access user:rw;\n      auth_basic \"sync\";\n"
            << "      auth_basic_user_file " << root << "/users;\n    }\n  }\n}\n";
        return {"/usr/sbin/nginx", "-p", root, "-c", config};
      }
      case Kind::apache_digest:
      case Kind::apache: {
        const auto config = root + "/httpd.conf";
        const std::string modules = "/usr/lib/apache2/modules/";
        std::ofstream out(config);
        out << "ServerRoot " << root << "\nServerName 127.0.0.1\nListen " << address << "\n"
            << "PidFile " << root << "/httpd.pid\nErrorLog " << root << "/error.log\nLogLevel warn\n"
            << "User www-data\nGroup www-data\n";
        for (const char* module : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "authz_user",
                                   "dav", "dav_fs"})
          out << "LoadModule " << module << "_module " << modules << "mod_" << module << ".so\n";
        // Without a lock database every upload fails with 500.
        out << "DocumentRoot " << data << "\nDavLockDB " << root << "/lock/DavLock\n"
            << (kind_ == Kind::apache_digest ? "FileETag Digest\n" : "")
            << "<Directory " << data << ">\n  Dav On\n  AuthType Basic\n  AuthName sync\n"
            << "  AuthBasicProvider file\n  AuthUserFile " << root << "/users\n  Require valid-user\n"
            << "</Directory>\n";
        return {"/usr/sbin/apache2", "-X", "-f", config};
      }
      case Kind::rclone:
        return {"/usr/bin/rclone", "serve", "webdav", data, "--addr", address, "--user", user, "--pass", password,
                "--config", root + "/rclone.conf", "--cache-dir", root + "/tmp", "--log-file", root + "/error.log"};
    }
    return {};
  }

  void start(std::uint16_t port) {
    const auto line = command(port);
    std::vector<char*> argv;
    for (const auto& arg : line) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // it stopped: port taken or bad config
      if (accepts(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  Kind kind_;
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace sync_test
