#include "http/server.h"

#include "base/allocator.h"
#include "base/secret.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <list>
#include <optional>
#include <utility>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes discarded, and time spent, after an answer before the connection is
// closed: closing with unread input would reset the connection and could
// destroy the answer before the client has read it.
constexpr std::size_t drain_limit = 1024 * 1024;
constexpr std::chrono::milliseconds drain_time{1000};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds accept_pause{100};
// How long a new connection has to send before it is judged by what it has
// sent: a client connects, then writes.
constexpr std::chrono::milliseconds newcomer_time{1000};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct StopSignal {
  Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void raise() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
  }
};

// ---------------------------------------------------------------- request head

bool tchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](char c) { return tchar(c); }); }

bool field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses request line and header lines (`text` ends with the blank line's
// CRLF CRLF); false for anything that is not an HTTP/1.x request.
bool parse_head(std::string_view text, RequestHead& out) {
  // Empty lines before the request line are tolerated, as the protocol asks.
  while (text.starts_with("\r\n")) text.remove_prefix(2);
  auto next_line = [&](std::string_view& line) {
    std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 2);
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return false;
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  if (!std::ranges::all_of(target, [](unsigned char c) { return c > 0x20 && c < 0x7f; })) return false;
  out.method = method;
  out.target = target;

  while (next_line(line) && !line.empty()) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return false;  // folded lines too
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (!std::ranges::all_of(value, [](unsigned char c) { return field_char(c); })) return false;
    out.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return true;
}

enum class Length { ok, bad, too_large };

// The body length from the Content-Length headers (none: 0). Repeated
// headers must agree.
Length body_length(const RequestHead& head, std::size_t& out) {
  std::optional<std::uint64_t> length;
  bool too_large = false;
  for (const Header& h : head.headers) {
    if (!same_token(h.name, "Content-Length")) continue;
    const std::string& v = h.value;
    if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) return Length::bad;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range) {
      too_large = true;
      continue;
    }
    if (ec != std::errc() || end != v.data() + v.size()) return Length::bad;
    if (length && *length != n) return Length::bad;
    length = n;
  }
  if (too_large || (length && *length > max_body)) return Length::too_large;
  out = static_cast<std::size_t>(length.value_or(0));
  return Length::ok;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 431: return "Request Header Fields Too Large";
    default: return "Unknown";
  }
}

// The status line and headers of an answer; its body goes out after them
// as it is, never copied behind them (a whole memory is some 20 MB).
std::string wire_head(const Response& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status)) + "\r\n";
  for (const Header& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  return out;
}

// ---------------------------------------------------------------- connections

// Wipes a buffer and gives its memory back at once: a wiped string keeps its
// room, which would otherwise be wiped again when the connection ends (twice
// 20 MB for a whole memory in and out).
void release(std::string& s) {
  base::wipe(s);
  std::string().swap(s);
}

// A request may carry a password and an answer a decrypted memory: both
// buffers are wiped before their memory is given back.
struct Connection {
  enum class Phase { head, body, write, drain };

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    base::wipe(in);
    base::wipe(out);
    base::wipe(body);
  }

  Fd fd;
  Phase phase = Phase::head;
  Clock::time_point deadline;
  std::string in;
  std::size_t scanned = 0;  // the blank-line search resumes here
  std::size_t head_size = 0;
  RequestHead head;
  std::size_t length = 0;  // of the body
  std::string out;   // the answer's head
  std::string body;  // then its body
  std::size_t sent = 0;  // of the two together
  std::size_t drained = 0;
  std::size_t received = 0;  // every byte read from the client, in every phase
  Clock::time_point accepted;
};

}  // namespace

// ---------------------------------------------------------------- server state

struct Server::State {
  ServerOptions options;
  std::vector<Fd> listeners;
  std::uint16_t port = 0;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::list<Connection> connections;
  Clock::time_point accept_paused_until{};
  std::size_t dropped = 0;  // connections closed since the table was last swept

  std::chrono::milliseconds head_limit() const { return std::min(options.head_timeout, options.timeout); }
  std::size_t open_connections() const { return connections.size() - dropped; }
  void drop(Connection& c) {
    if (c.fd.get() < 0) return;
    c.fd.reset();
    ++dropped;
  }

  const Router* router = nullptr;

  void answer(Connection& c, Response r) {
    c.out = wire_head(r);
    if (c.head.method == "HEAD") base::wipe(r.body);
    else c.body = std::move(r.body);
    c.sent = 0;
    c.phase = Connection::Phase::write;
    c.deadline = Clock::now() + options.timeout;
  }

  // Runs a router step; the time it takes (a command may wait for the vault
  // or a model) does not count against the other connections' deadlines.
  template <class F>
  void timed(Connection& self, F&& step) {
    const auto started = Clock::now();
    step();
    const auto spent = Clock::now() - started;
    for (Connection& c : connections)
      if (&c != &self) c.deadline += spent;
  }

  void body_complete(Connection& c) {
    timed(c, [&] { answer(c, router->invoke(std::string_view(c.in).substr(c.head_size, c.length))); });
  }

  // The head has arrived: route it, and start reading the body if asked to.
  void head_complete(Connection& c) {
    if (!parse_head(std::string_view(c.in).substr(0, c.head_size), c.head)) {
      c.head.method.clear();
      return answer(c, text(400, "Bad Request"));
    }
    std::optional<Response> routed;
    timed(c, [&] {
      auto r = router->route(c.head);
      if (auto* response = std::get_if<Response>(&r)) routed = std::move(*response);
    });
    if (routed) return answer(c, std::move(*routed));

    // An authorised command: only now is its body looked at.
    if (c.head.header("Transfer-Encoding")) return answer(c, text(411, "Length Required"));
    switch (body_length(c.head, c.length)) {
      case Length::bad: return answer(c, text(400, "Bad Request"));
      case Length::too_large: return timed(c, [&] { answer(c, router->invoke(std::nullopt)); });
      case Length::ok: break;
    }
    auto expect = c.head.header("Expect");
    if (expect && same_token(*expect, "100-continue")) {
      constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(c.fd.get(), go_on.data(), go_on.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
          static_cast<ssize_t>(go_on.size())) {
        drop(c);
        return;
      }
    }
    c.phase = Connection::Phase::body;
    const bool fresh = c.in.capacity() < c.head_size + c.length;
    c.in.reserve(c.head_size + c.length);
    // A large body (a whole memory to save) is read into pages asked for
    // huge pages; what the head already wrote stays on small ones.
    if (fresh) base::huge_pages_for(c.in.data() + c.in.size(), c.in.capacity() - c.in.size());
    if (c.in.size() - c.head_size >= c.length) body_complete(c);
  }

  void readable(Connection& c) {
    char buffer[64 * 1024];
    std::size_t want = sizeof buffer;
    if (c.phase == Connection::Phase::body) want = std::min(want, c.head_size + c.length - c.in.size());
    ssize_t n = ::recv(c.fd.get(), buffer, want, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) c.received += static_cast<std::size_t>(n);
    if (c.phase == Connection::Phase::drain) {
      if (n <= 0 || (c.drained += static_cast<std::size_t>(n)) > drain_limit) drop(c);
      return;
    }
    if (n < 0) return drop(c);
    if (n == 0) {
      // The client stopped sending: a head that never ended is dropped; a
      // body that ended early cannot be read.
      if (c.phase == Connection::Phase::body) return timed(c, [&] { answer(c, router->invoke(std::nullopt)); });
      return drop(c);
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    if (c.phase == Connection::Phase::body) {
      if (c.in.size() - c.head_size >= c.length) body_complete(c);
      return;
    }
    std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
    std::size_t end = c.in.find("\r\n\r\n", from);
    if (end == std::string::npos || end + 4 > options.max_head) {
      c.scanned = c.in.size();
      if (c.in.size() > options.max_head) answer(c, text(431, "Request Header Fields Too Large"));
      return;
    }
    c.head_size = end + 4;
    // The rest of the request has the rest of the whole request's time.
    c.deadline += options.timeout - head_limit();
    head_complete(c);
  }

  void writable(Connection& c) {
    iovec parts[2];
    std::size_t count = 0;
    if (c.sent < c.out.size()) parts[count++] = {c.out.data() + c.sent, c.out.size() - c.sent};
    const std::size_t in_body = c.sent > c.out.size() ? c.sent - c.out.size() : 0;
    if (in_body < c.body.size()) parts[count++] = {c.body.data() + in_body, c.body.size() - in_body};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = count == 0 ? 0 : ::sendmsg(c.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n < 0) return drop(c);  // the client went away: nothing to do
    c.sent += static_cast<std::size_t>(n);
    if (c.sent < c.out.size() + c.body.size()) return;
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Connection::Phase::drain;
    base::wipe(c.out);
    release(c.body);
    release(c.in);
    c.deadline = Clock::now() + std::min<Clock::duration>(drain_time, options.timeout);
  }

  // Reads or writes what `c` is ready for; a failure ends only `c`.
  void serve(Connection& c) {
    try {
      if (c.phase == Connection::Phase::write) writable(c);
      else readable(c);
    } catch (...) {
      // Out of memory for a body, or a failure inside a command: this
      // connection ends; the server goes on.
      drop(c);
    }
  }

  // The connection that gives way to a new one when the table is full: the
  // one that has sent the fewest bytes (the oldest of equals; the table is
  // in accept order) among those that have had time to send their head and
  // have not; else among those whose answer is done; else the oldest of
  // those still new. One whose command body is being read, or whose answer
  // is being written, never gives way.
  Connection* yielding() {
    const auto newcomers = Clock::now() - newcomer_time;
    enum Rank { stalled, answered, newcomer, never };
    auto rank = [&](const Connection& c) {
      switch (c.phase) {
        case Connection::Phase::head: return c.accepted > newcomers ? newcomer : stalled;
        case Connection::Phase::drain: return answered;
        case Connection::Phase::write:
        case Connection::Phase::body: break;
      }
      return never;
    };
    Connection* best = nullptr;
    Rank best_rank = never;
    for (Connection& c : connections) {
      if (c.fd.get() < 0) continue;
      const Rank r = rank(c);
      if (r == never) continue;
      if (!best || r < best_rank || (r == best_rank && r != newcomer && c.received < best->received)) {
        best = &c;
        best_rank = r;
      }
    }
    return best;
  }

  // Frees a slot when the table is full; false when none may give way. What
  // the chosen connection has sent meanwhile is read first: a request that
  // has just arrived whole is served rather than dropped.
  bool make_room() {
    for (int look = 0; look < 8 && open_connections() >= options.max_connections; ++look) {
      Connection* c = yielding();
      if (!c) return false;
      const auto phase = c->phase;
      const auto received = c->received;
      serve(*c);
      if (c->fd.get() >= 0 && c->phase == phase && c->received == received) drop(*c);
    }
    return open_connections() < options.max_connections;
  }

  // False when a listener can accept no more. At most `budget` connections
  // are taken, so the open ones are read between bursts of new ones.
  bool accept_from(int listener, std::size_t& budget) {
    while (budget > 0 && make_room()) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        --budget;
        Connection& c = connections.emplace_back();
        c.fd = Fd(fd);
        c.accepted = Clock::now();
        c.deadline = c.accepted + head_limit();
        // A browser's request is usually there already.
        serve(c);
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return true;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;  // that one connection failed, not the listener
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          accept_paused_until = Clock::now() + accept_pause;
          return true;
        default:
          return false;
      }
    }
    return true;
  }

  void run() {
    std::vector<pollfd> polled;
    std::vector<Connection*> polled_connections;
    for (;;) {
      const auto now = Clock::now();
      polled.clear();
      polled_connections.clear();
      polled.push_back({stop->fd.get(), POLLIN, 0});
      const bool accepting =
          (connections.size() < options.max_connections || yielding() != nullptr) && now >= accept_paused_until;
      for (const Fd& l : listeners) polled.push_back({l.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      // Not accepting because the table is full: the listener is looked at
      // again when a connection ends, not polled in a loop.
      auto wake = now < accept_paused_until ? accept_paused_until : Clock::time_point::max();
      for (Connection& c : connections) {
        polled.push_back({c.fd.get(), static_cast<short>(c.phase == Connection::Phase::write ? POLLOUT : POLLIN), 0});
        polled_connections.push_back(&c);
        wake = std::min(wake, c.deadline);
      }
      int wait = -1;
      if (wake != Clock::time_point::max()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        wait = static_cast<int>(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max()));
      }
      if (::poll(polled.data(), polled.size(), wait) < 0) {
        if (errno == EINTR || errno == ENOMEM) continue;
        return;
      }
      if (polled[0].revents) return;

      std::size_t budget = std::max<std::size_t>(1, options.max_connections / 4);
      for (std::size_t i = 0; i < listeners.size(); ++i) {
        const short events = polled[1 + i].revents;
        if (events & (POLLERR | POLLNVAL)) return;
        if ((events & POLLIN) && !accept_from(listeners[i].get(), budget)) return;
      }
      // Requests are handled one at a time, in the order they became whole.
      for (std::size_t i = 0; i < polled_connections.size(); ++i) {
        const short events = polled[1 + listeners.size() + i].revents;
        Connection& c = *polled_connections[i];
        if (!events || c.fd.get() < 0) continue;
        serve(c);
      }
      const auto after = Clock::now();
      connections.remove_if([&](const Connection& c) { return c.fd.get() < 0 || c.deadline <= after; });
      dropped = 0;
    }
  }
};

// ---------------------------------------------------------------- listening

namespace {

struct Address {
  std::string host;
  std::string port;
};

std::optional<Address> split(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return Address{std::string(host), std::string(address.substr(colon + 1))};
}

Fd bound_socket(int family, const sockaddr* addr, socklen_t len, int& error) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = errno;
    return fd;
  }
  // Lets a restarted program bind while old connections linger in TIME_WAIT;
  // on Linux it never lets two sockets listen on one port (SO_REUSEPORT would).
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), addr, len) < 0 || ::listen(fd.get(), SOMAXCONN) < 0) {
    error = errno;
    fd.reset();
  }
  return fd;
}

std::unexpected<std::string> fail(std::string_view m) { return std::unexpected(std::string(m)); }

}  // namespace

std::expected<Server, std::string> Server::listen(std::string_view address, ServerOptions options) {
  auto parts = split(address);
  if (!parts) return fail(msg::port_taken);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found) != 0 || !found)
    return fail(msg::port_taken);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);

  // An ephemeral port may be free on IPv4 and taken on IPv6: draw again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto state = std::make_unique<State>();
    state->options = options;
    int error = 0;
    Fd main;
    for (const addrinfo* ai = results.get(); ai && main.get() < 0; ai = ai->ai_next)
      main = bound_socket(ai->ai_family, ai->ai_addr, ai->ai_addrlen, error);
    if (main.get() < 0) return fail(msg::port_taken);

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(main.get(), reinterpret_cast<sockaddr*>(&bound), &len) < 0) return fail(msg::not_ip);
    bool v4_loopback = false;
    if (bound.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(bound);
      state->port = ntohs(in.sin_port);
      v4_loopback = in.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    } else if (bound.ss_family == AF_INET6) {
      state->port = ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
    } else {
      return fail(msg::not_ip);
    }
    state->listeners.push_back(std::move(main));

    if (v4_loopback) {
      sockaddr_in6 twin{};
      twin.sin6_family = AF_INET6;
      twin.sin6_addr = in6addr_loopback;
      twin.sin6_port = htons(state->port);
      Fd six = bound_socket(AF_INET6, reinterpret_cast<const sockaddr*>(&twin), sizeof twin, error);
      if (six.get() >= 0) {
        state->listeners.push_back(std::move(six));
      } else if (error == EADDRINUSE) {
        if (parts->port == "0") continue;
        return fail(msg::port_taken);
      } else if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL && error != EPROTONOSUPPORT) {
        return fail(msg::port_taken);
      }  // else: no IPv6 loopback here, IPv4 alone
    }
    return Server(std::move(state));
  }
  return fail(msg::port_taken);
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::port() const { return state_->port; }
std::size_t Server::listeners() const { return state_->listeners.size(); }

void Server::run(const Router& router) {
  state_->router = &router;
  state_->run();
  state_->connections.clear();
}

std::function<void()> Server::stopper() const {
  return [signal = state_->stop] { signal->raise(); };
}

}  // namespace http
