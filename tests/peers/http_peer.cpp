/*
 * A small HTTP/1.1 server for tests, on the IPv4 loopback address, plain or over TLS. One thread
 * accepts connections and gives each its own thread, which reads a single request, calls the
 * handler and sends the reply with whatever delay, cut or hang it asks for. Waiting threads sleep
 * on wake_, so that stop() can end them early through stopping_. stop() joins the acceptor before
 * it collects the connections, since only the acceptor adds to that list.
 */
#include "peers/http_peer.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace peers {

// One accepted connection, plain or TLS.
struct Link {
  // Borrowed: the connection's thread closes it after serve() returns.
  int fd;
  // Null on a plain connection, which is how the methods choose between OpenSSL and the socket
  // calls.
  SSL* ssl = nullptr;

  // Zero or less means end of stream or an error on either transport; callers treat both as the
  // end.
  ssize_t read(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // Loops because a send may take only part of the data. Empty data succeeds without a call.
  // MSG_NOSIGNAL turns a hung-up client into a false result on plain sockets; for TLS the
  // constructor ignores SIGPIPE instead.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                      : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};


namespace {

// Checked between reads, so a head may pass this by up to one buffer before it is refused.
constexpr std::size_t max_head = 64 * 1024;
// A larger announced body ends the connection without a reply.
constexpr std::size_t max_body = 16 * 1024 * 1024;

bool same_name(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(Link& link, std::string_view data) { return link.write(data); }

// Reads one request; none when the peer closes early or sends garbage.
std::optional<Request> read_request(Link& link) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[16384];
  // A read may stop anywhere, even inside the blank line, so the search runs over all the data
  // gathered so far.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > max_head) return std::nullopt;
    ssize_t n = link.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Request r;
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
  // 6, which gives the two characters "/a". A line with a single space is refused.
  std::size_t sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = r.target.substr(0, r.target.find('?'));
  std::size_t content_length = 0;
  // line_end is the break before the next header. The head excludes its closing blank line, so
  // finding no further break marks the last header.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                   : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    // Text that is not a number reads as 0, and the last of several such headers wins.
    if (same_name(name, "content-length")) content_length = std::strtoull(value.c_str(), nullptr, 10);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  if (content_length > max_body) return std::nullopt;
  // The reads above may already have taken in part of the body, or all of it.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < content_length) {
    ssize_t n = link.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  // Drops bytes beyond the announced length; without a Content-Length the body is empty.
  r.body.resize(content_length);
  return r;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

}  // namespace

// The first match wins when a header is repeated.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Keeps the status line complete when a reply uses a code not listed here.
    default: return "Status";
  }
}

Server::Server(Handler handler, std::uint16_t port, std::optional<TlsFiles> tls) : handler_(std::move(handler)) {
  if (tls) {
    // OpenSSL writes with write(2): a client that hangs up must not kill
    // the test process.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Accepts null, so this also covers a context that could not be created. The constructor
      // then returns with no listener and no thread.
      SSL_CTX_free(ctx);
      return;
    }
    tls_ = ctx;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Lets a fixed port be bound again soon after an earlier server on it has stopped.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks a free port, and getsockname writes it back into addr.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(addr.sin_port);
  // Started last, because accept_loop() reads listener_ as soon as it runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() { stop(); }

void Server::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Set under the lock so that a thread between testing its condition and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  // Takes up to about 50 ms, the acceptor's poll interval. The listener is closed only after this,
  // when nothing polls it any more.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  wake_.notify_all();
  // Joined without the lock, since an exchange may still need mutex_ in pause() to notice the
  // stop.
  for (Connection& c : connections) c.thread.join();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
  tls_ = nullptr;
}

// Returns false once the server is stopping, and the caller then gives up its reply. A zero
// duration only checks the flag.
bool Server::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  if (d.count() == 0) return !stopping_;
  wake_.wait_for(lock, d, [this] { return stopping_.load(); });
  return !stopping_;
}

void Server::accept_loop() {
  while (!stopping_) {
    // The time limit lets the loop notice stopping_ even when no client connects.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Join the threads of finished exchanges, so a long-running double
    // keeps no dead threads.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done->load()) {
        // Joining under the lock cannot block for long: done is the last thing the thread sets,
        // after its final use of mutex_.
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // stop() may have begun since the poll, so the new connection is dropped instead of being
    // given a thread.
    if (stopping_) {
      ::close(fd);
      break;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{fd, std::thread([this, fd, done] {
                                        serve(fd);
                                        ::close(fd);
                                        done->store(true);
                                      }),
                                      done});
  }
}

void Server::serve(int fd) {
  Link link{fd};
  if (tls_) {
    link.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    if (!link.ssl) return;
    SSL_set_fd(link.ssl, fd);
    // Fails, for example, when the client rejects the certificate; the handler then never sees a
    // request.
    if (SSL_accept(link.ssl) != 1) {
      SSL_free(link.ssl);
      return;
    }
  }
  exchange(link);
  if (link.ssl) {
    SSL_shutdown(link.ssl);
    SSL_free(link.ssl);
  }
}

void Server::exchange(Link& link) {
  const int fd = link.fd;
  std::optional<Request> request = read_request(link);
  if (!request) return;
  // A browser's preflight is answered here and does not reach the handler; any other OPTIONS
  // request does.
  if (request->method == "OPTIONS" && request->header("Access-Control-Request-Method")) {
    std::string allow = request->header("Access-Control-Request-Headers").value_or("*");
    send_all(link, "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
                 "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
                 "Access-Control-Allow-Headers: " + allow + "\r\nAccess-Control-Max-Age: 600\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Runs on the connection's own thread without a server lock, so handlers can overlap and must
  // guard their shared state.
  Reply reply = handler_(*request);
  if (!pause(reply.delay)) return;
  if (reply.close) return;
  // Keeps the connection open and silent until stop().
  if (reply.hang) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopping_.load(); });
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (!reply.body.empty() && !has_header(reply.headers, "content-type"))
    head += "Content-Type: application/json\r\n";
  if (!has_header(reply.headers, "access-control-allow-origin")) head += "Access-Control-Allow-Origin: *\r\n";
  // The length announced is that of the whole body, even when cut_after shortens what is sent: 10
  // bytes cut after 4 announce 10, so the client sees a broken transfer.
  if (reply.chunk > 0) head += "Transfer-Encoding: chunked\r\n";
  else if (!reply.until_close && !has_header(reply.headers, "content-length"))
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!send_all(link, head)) return;

  std::string_view body = reply.body;
  if (reply.cut_after && *reply.cut_after < body.size()) body = body.substr(0, *reply.cut_after);
  if (reply.chunk == 0) {
    send_all(link, body);
  } else {
    for (std::size_t at = 0; at < body.size(); at += reply.chunk) {
      if (at > 0 && !pause(reply.chunk_delay)) return;
      std::string_view piece = body.substr(at, reply.chunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!send_all(link, std::string(size) + std::string(piece) + "\r\n")) return;
    }
    // A cut reply goes without the closing chunk, so the client can tell that it is incomplete.
    if (!reply.cut_after) send_all(link, "0\r\n\r\n");
  }
  if (link.ssl) return;  // the caller closes the TLS connection
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket closes under it.
  char sink[256];
  // Ends when the client closes, stays silent for 200 ms or the server stops.
  pollfd p{fd, POLLIN, 0};
  while (!stopping_ && ::poll(&p, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace peers
