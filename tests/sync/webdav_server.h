// A real WebDAV server for the sync tests: lighttpd with its WebDAV module on
// a free loopback port, Basic authorisation against one user, its
// configuration, files and log in a temporary directory. Started by the
// constructor (bounded wait), killed by the destructor; its data is
// throwaway, so it is not given the time of an orderly stop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "support/closed_port.h"
#include "support/temp_dir.h"

namespace sync_test {

class WebDavServer {
 public:
  static constexpr const char* user = "alice";
  static constexpr const char* password = "app-password-1";

  WebDavServer() {
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "tmp");
    std::ofstream(dir_.path() / "users") << user << ":" << password << "\n";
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
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  std::filesystem::path file(std::string_view path) const { return dir_.path() / "data" / path; }
  std::string log() const {
    std::ifstream in(dir_.path() / "error.log");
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

  void start(std::uint16_t port) {
    const auto root = dir_.path().string();
    const auto config = dir_.path() / "lighttpd.conf";
    std::ofstream(config) << "server.document-root = \"" << root << "/data\"\n"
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
    const std::string config_path = config.string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", config_path.c_str(), static_cast<char*>(nullptr));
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

  test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace sync_test
