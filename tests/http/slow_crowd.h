// Many connections that stall the local web server as hostile local
// processes would, each in one shape, opened again at once whenever the
// server drops one. One thread drives them all, every 20 ms.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test {

enum class Stall {
  silent,         // connects and sends nothing
  byte_a_second,  // a plausible request head, one byte a second
  endless_head,   // a request line, then header lines for ever
  endless_body,   // a whole head announcing a huge body, then the body slowly
};

inline std::string_view stall_name(Stall s) {
  switch (s) {
    case Stall::silent: return "silent";
    case Stall::byte_a_second: return "one byte a second";
    case Stall::endless_head: return "a head that never ends";
    case Stall::endless_body: return "a body that never ends";
  }
  return "?";
}

class SlowCrowd {
 public:
  SlowCrowd(std::uint16_t port, bool v6, Stall shape, std::size_t count)
      : port_(port), v6_(v6), shape_(shape), slots_(count) {
    for (Slot& s : slots_) open(s);
    thread_ = std::thread([this] { drive(); });
  }
  ~SlowCrowd() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  SlowCrowd(const SlowCrowd&) = delete;
  SlowCrowd& operator=(const SlowCrowd&) = delete;

  // Connections open now.
  std::size_t open_now() const { return open_.load(); }
  // Connections the server has ended its side of: answered, or dropped
  // (each is opened again once the server refuses its bytes, or at once
  // when it sends none).
  std::size_t ended() const { return ended_.load(); }

 private:
  struct Slot {
    int fd = -1;
    bool answered = false;  // the server has ended its side (an answer, or nothing)
    std::size_t sent = 0;   // bytes of the script sent
    std::chrono::steady_clock::time_point next{};
  };

  void open(Slot& s) {
    s.fd = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port_);
      rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(s.fd);
      s.fd = -1;
      return;
    }
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    s.sent = 0;
    s.answered = false;
    s.next = std::chrono::steady_clock::now();
    ++open_;
  }

  void close(Slot& s) {
    ::close(s.fd);
    s.fd = -1;
    if (!s.answered) ++ended_;
    --open_;
  }

  // The next bytes of the shape's script, and when the ones after are due.
  std::string next_bytes(Slot& s) {
    using namespace std::chrono_literals;
    static const std::string head = "GET /api/runtime HTTP/1.1\r\nHost: localhost:5011\r\nX-Pad: ";
    switch (shape_) {
      case Stall::silent: s.next += 1h; return "";
      case Stall::byte_a_second: {
        s.next += 1s;
        return std::string(1, s.sent < head.size() ? head[s.sent] : 'a');
      }
      case Stall::endless_head:
        s.next += 50ms;
        if (s.sent == 0) return "GET / HTTP/1.1\r\nHost: localhost:5011\r\n";
        return "X-Pad: " + std::string(90, 'a') + "\r\n";
      case Stall::endless_body:
        s.next += 50ms;
        if (s.sent == 0)
          return "POST /api/invoke HTTP/1.1\r\nHost: localhost:5011\r\nContent-Length: 100000000\r\n\r\n";
        return std::string(1000, ' ');
    }
    return "";
  }

  void drive() {
    using namespace std::chrono_literals;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (Slot& s : slots_) {
        if (s.fd < 0) {
          open(s);
          continue;
        }
        // Answers are read and thrown away. After the server's end of
        // them, a connection that sends goes on sending until the server
        // refuses its bytes; a silent one is dropped.
        char buffer[4096];
        ssize_t n = 0;
        while (!s.answered && (n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 && !s.answered) {
          s.answered = true;
          ++ended_;
        }
        if ((s.answered && shape_ == Stall::silent) ||
            (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          close(s);
          continue;
        }
        if (now < s.next) continue;
        std::string bytes = next_bytes(s);
        if (bytes.empty()) continue;
        ssize_t w = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) close(s);
        else if (w > 0) s.sent += static_cast<std::size_t>(w);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::uint16_t port_;
  bool v6_;
  Stall shape_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test
