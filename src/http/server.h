// The loopback HTTP/1.1 server under the local web server: POSIX sockets and
// one thread, no library.
//
// A `Server` listens on one address ("127.0.0.1:5011"); for the IPv4
// loopback it also listens on the same port of the IPv6 loopback, so a
// browser that resolves "localhost" to ::1 first reaches this program and
// not whatever else might hold that port (no IPv6 loopback on the machine:
// IPv4 alone). It never sets SO_REUSEPORT, so no other process can share
// the port.
//
// `run` multiplexes every open connection on the calling thread and hands
// whole requests to the router strictly one at a time, each answered before
// the next is taken. Reading is never blocking: a connection that sends
// nothing, or sends slowly, only holds its own slot until its deadline and
// never delays anyone else's request. The table of open connections is far
// larger than a browser needs (512 slots); when it is full and another
// connection waits, one gives way: the one that has sent the fewest bytes
// (the oldest of equals) among those that have had a second to send their
// head and have not, else among those whose answer is done, else the oldest
// of those accepted less than a second ago; one whose command body is being
// read, or whose answer is being written, never gives way. So local
// processes that open many connections and stall them cannot keep the page's
// own requests out. Per connection:
// - one request, one answer, "Connection: close", then the connection ends
//   (bytes the client sent beyond the request are never parsed);
// - request line and headers at most `max_head` bytes (64 KiB), else 431;
// - request line and headers within `head_timeout` (3 s) of the
//   connection's accept, the whole request within `timeout` (10 s) of it,
//   and the answer written within `timeout` of its start, else the
//   connection is dropped;
// - the body is read only when the router asks for it (after every check),
//   then "100 Continue" is sent if the client asked for it; a Content-Length
//   above `http::max_body` is refused before a byte of the body is read;
// - a request that is not HTTP/1.x gets 400, a body framed with
//   Transfer-Encoding gets 411.
//
// `run` returns when its `stopper` is called, or when a listener fails in a way
// that leaves it unable to accept. A `Server` is moved into the thread that
// runs it; only its `stopper` may be called from another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace http {

struct ServerOptions {
  // Tests change them; the program uses the defaults.
  std::chrono::milliseconds timeout{10'000};
  // For the request head; never more than `timeout`. A browser sends its
  // head at once, a stalling client is let go soon.
  std::chrono::milliseconds head_timeout{3'000};
  std::size_t max_head = 64 * 1024;
  // Connections open at once; beyond that one gives way (see above), or,
  // when none may, the new one waits in the listen queue.
  std::size_t max_connections = 512;
};

namespace msg {
inline constexpr std::string_view port_taken = "网页端口被占用";
inline constexpr std::string_view not_ip = "网页监听地址无效";
}  // namespace msg

class Server {
 public:
  // Resolves "host:port" (a literal IPv6 host in brackets) and listens on it;
  // port 0 takes a free port. Fails with "网页端口被占用" when the address
  // cannot be resolved or bound (the IPv6 loopback twin included), or
  // "网页监听地址无效" when what was bound is not an IP socket.
  static std::expected<Server, std::string> listen(std::string_view address, ServerOptions options = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // closes the listeners and every open connection

  // The port actually listened on.
  std::uint16_t port() const;
  // How many sockets listen (2 with the IPv6 loopback twin).
  std::size_t listeners() const;

  // Serves until stopped or a listener fails, as described above.
  void run(const Router& router);

  // A function that makes `run` return soon; callable from any thread, also
  // before `run` and after the server has been moved. (The program never
  // stops its server; tests do.)
  std::function<void()> stopper() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace http
