// A loopback HTTP/1.1 server for tests, answering each request with a
// scripted `Reply`: any status, headers and body, sent after a delay, in
// chunks, cut short, or never (a hang). Every connection is closed after
// one exchange.
//
// It binds 127.0.0.1 on the given port (0: a free port the system picks).
// Each connection runs on its own thread; the handler may be called from
// several threads at once. CORS: a preflight (OPTIONS with
// Access-Control-Request-Method) is answered 204 by the server itself and
// never reaches the handler; every other reply carries
// "Access-Control-Allow-Origin: *", so a page of another origin can call it.
//
// Destroying the server (or `stop`) ends every delay and hang, closes every
// connection and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  Headers headers;     // in order, names as sent
  std::string body{};

  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  // "Content-Type: application/json" is added when the body is not empty
  // and none is given here.
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before the status line
  bool hang = false;    // read the request, then answer nothing until the server stops
  bool close = false;   // close the connection without answering
  std::size_t chunk = 0;  // > 0: chunked transfer coding in pieces of this size
  std::chrono::milliseconds chunk_delay{0};  // pause before every piece after the first
  // Close after this many body bytes, although the headers announced more.
  std::optional<std::size_t> cut_after{};
  // Send no Content-Length (and no chunking): the body ends where the
  // connection closes, so a `cut_after` reads as a clean, early end.
  bool until_close = false;
};

using Handler = std::function<Reply(const Request&)>;

// PEM files of the certificate chain and key a TLS server presents.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

struct Link;

class Server {
 public:
  // Listens at once; `ok()` tells whether that worked. With `tls` it
  // speaks HTTPS only.
  explicit Server(Handler handler, std::uint16_t port = 0, std::optional<TlsFiles> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  void exchange(Link& link);
  bool pause(std::chrono::milliseconds d);  // false when the server stops meanwhile

  Handler handler_;
  void* tls_ = nullptr;  // SSL_CTX when serving HTTPS
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  struct Connection {
    int fd;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections_;  // guarded by mutex_
  std::thread acceptor_;
};

// The reason phrase the server writes for a status.
std::string_view reason(int status);

}  // namespace peers
