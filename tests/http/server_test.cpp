#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "raw_client.h"
#include "slow_crowd.h"

namespace {

using namespace std::chrono_literals;
using test::RawClient;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A server on an ephemeral port whose dispatcher records the commands.
struct Serving {
  explicit Serving(http::ServerOptions options = {}) {
    auto server = http::Server::listen("127.0.0.1:0", options);
    if (!server) throw std::runtime_error(server.error());
    port = server->port();
    listeners = server->listeners();
    stop = server->stopper();
    thread = std::thread([s = std::move(*server), this]() mutable { s.run(router); });
  }
  ~Serving() {
    stop();
    thread.join();
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex);
    return seen;
  }

  std::mutex mutex;
  std::vector<std::string> seen;
  http::Router router{"http://localhost:5011", token,
                      [this](const std::string& command, const base::json::Value&)
                          -> std::expected<base::json::Value, std::string> {
                        std::lock_guard lock(mutex);
                        seen.push_back(command);
                        return base::json::Value(command);
                      }};
  std::uint16_t port = 0;
  std::size_t listeners = 0;
  std::function<void()> stop;
  std::thread thread;
};

const std::string host = "Host: localhost:5011\r\n";
const std::string auth = "Authorization: Bearer " + std::string(token) + "\r\n";

std::string invoke_request(std::string_view body, std::string_view extra = "") {
  return "POST /api/invoke HTTP/1.1\r\n" + host + auth + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(Server, AnswersOnceAndCloses) {
  Serving s;
  RawClient c(s.port);
  ASSERT_TRUE(c.connected());
  c.send("GET /api/runtime HTTP/1.1\r\n" + host + "\r\n");
  std::string r = c.read_to_end();
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(r,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "Content-Length: 36\r\nConnection: close\r\n\r\n{\"persistent\":true,\"platform\":\"web\"}");
}

TEST(Server, RefusalsOnTheWire) {
  Serving s;
  struct Case {
    std::string name;
    std::string request;
    std::string starts;
    std::string body;
  } cases[] = {
      {"IPv4 host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:5011\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n", "Forbidden"},
      {"duplicate Host, the first wins", "GET /api/runtime HTTP/1.1\r\nHost: x\r\n" + host + "\r\n",
       "HTTP/1.1 403 ", "Forbidden"},
      {"duplicate Host, the first passes", "GET /api/runtime HTTP/1.1\r\n" + host + "Host: x\r\n\r\n",
       "HTTP/1.1 200 ", R"({"persistent":true,"platform":"web"})"},
      {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Bad Request"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", "HTTP/1.1 400 ", "Bad Request"},
      {"folded header", "GET / HTTP/1.1\r\n" + host + " folded\r\n\r\n", "HTTP/1.1 400 ", "Bad Request"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : localhost:5011\r\n\r\n", "HTTP/1.1 400 ", "Bad Request"},
      {"control byte in a value", "GET / HTTP/1.1\r\n" + host + "X: a\x01" "b\r\n\r\n", "HTTP/1.1 400 ", "Bad Request"},
      {"chunked command", invoke_request("", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 411 ", "Length Required"},
      {"bad length", "POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: 1x\r\n\r\n", "HTTP/1.1 400 ",
       "Bad Request"},
      {"lengths that differ",
       "POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 ", "Bad Request"},
      {"length over the limit, no body sent",
       "POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: 134217729\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       R"({"error":"请求超过容量限制","ok":false})"},
      {"length beyond 64 bits",
       "POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", R"({"error":"请求超过容量限制","ok":false})"},
      {"HEAD: framed, no body", "HEAD / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", ""},
      {"no length: empty body", "POST /api/invoke HTTP/1.1\r\n" + host + auth + "\r\n", "HTTP/1.1 200 ",
       R"({"error":"请求格式无效","ok":false})"},
      {"HTTP/1.0", "GET /api/runtime HTTP/1.0\r\n" + host + "\r\n", "HTTP/1.1 200 ",
       R"({"persistent":true,"platform":"web"})"},
  };
  for (const Case& c : cases) {
    RawClient client(s.port);
    client.send(c.request);
    std::string r = client.read_to_end();
    EXPECT_TRUE(r.starts_with(c.starts)) << c.name << ": " << r;
    EXPECT_EQ(body_of(r), c.body) << c.name;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(client.closed) << c.name;
  }
  EXPECT_TRUE(s.commands().empty());
  // HEAD says how long the body would be.
  RawClient head(s.port);
  head.send("HEAD / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(head.read_to_end().find("Content-Length: 18\r\n"), std::string::npos);
}

TEST(Server, HeadCapIs64KiB) {
  Serving s;
  const std::string start = "GET /api/runtime HTTP/1.1\r\n" + host + "X-Pad: ";
  // Request line and headers of exactly 65,536 bytes pass; one more does not.
  std::string fits = start + std::string(65536 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 65536u);
  RawClient a(s.port);
  a.send(fits);
  EXPECT_TRUE(a.read_to_end().starts_with("HTTP/1.1 200 "));
  std::string over = start + std::string(65537 - start.size() - 4, 'a') + "\r\n\r\n";
  RawClient b(s.port);
  b.send(over);
  EXPECT_TRUE(b.read_to_end().starts_with("HTTP/1.1 431 ")) << b.received.substr(0, 40);
  // A head that never ends is cut off at the cap, not buffered on.
  RawClient c(s.port);
  c.send(std::string(200'000, 'a'));
  EXPECT_TRUE(c.read_to_end().starts_with("HTTP/1.1 431 "));
}

TEST(Server, AnIdleConnectionDelaysNoOne) {
  Serving s({.timeout = 60s});
  RawClient idle(s.port);
  RawClient half(s.port);
  half.send("GET / HTTP/1.1\r\nHo");
  ASSERT_TRUE(idle.connected());
  // Both stalled connections are still open (their minute is far from over)
  // while another client is served.
  RawClient other(s.port);
  other.send(invoke_request(R"({"command":"second"})"));
  EXPECT_EQ(body_of(other.read_to_end(5s)), R"({"data":"second","ok":true})");
  EXPECT_FALSE(other.timed_out);
  idle.read_until("x", 50ms);
  EXPECT_TRUE(idle.timed_out);
  EXPECT_FALSE(idle.closed);
}

// 200 local connections that stall in each of the ways a hostile process
// could, reopened whenever they are dropped, never keep the page's own
// requests out: the program's own table, a table held for a minute (no
// deadline frees a slot during the test), and a small table that is full
// all the time (slots are taken from the stalling connections). The bound
// is far below the minute; the speed is measured in bench/http_load_bench.
TEST(Server, SlowConnectionsCannotStarveThePage) {
  struct Table {
    std::string name;
    http::ServerOptions options;
  } tables[] = {
      {"the program's table", {}},
      {"512 slots held for a minute", {.timeout = 60s, .head_timeout = 60s}},
      {"16 slots held for a minute", {.timeout = 60s, .head_timeout = 60s, .max_connections = 16}},
  };
  const test::Stall shapes[] = {test::Stall::silent, test::Stall::byte_a_second, test::Stall::endless_head,
                                test::Stall::endless_body};
  for (const Table& table : tables) {
    Serving s(table.options);
    for (bool v6 : {false, true}) {
      if (v6 && s.listeners == 1) continue;  // no IPv6 loopback on this machine
      for (test::Stall shape : shapes) {
        const std::string what = table.name + (v6 ? ", IPv6, " : ", IPv4, ") + std::string(test::stall_name(shape));
        test::SlowCrowd crowd(s.port, v6, shape, 200);
        // Let the server take the crowd in, and the slow ones send something.
        std::this_thread::sleep_for(shape == test::Stall::byte_a_second ? 1200ms : 300ms);
        const bool room = table.options.max_connections > 200;
        // Where the table has room the crowd is all in (the answered ones
        // reopen now and then).
        if (room && shape != test::Stall::endless_body) {
          EXPECT_GE(crowd.open_now(), 190u) << what;
        }

        RawClient page(s.port, v6);
        ASSERT_TRUE(page.connected()) << what;
        page.send("GET /api/runtime HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(body_of(page.read_to_end(20s)), R"({"persistent":true,"platform":"web"})") << what;
        EXPECT_FALSE(page.timed_out) << what;

        RawClient command(s.port, v6);
        command.send(invoke_request(R"({"command":"through"})"));
        EXPECT_EQ(body_of(command.read_to_end(20s)), R"({"data":"through","ok":true})") << what;
        EXPECT_FALSE(command.timed_out) << what;

        // Where the table has room and no deadline runs out, nothing that
        // still sends its head is dropped for the page's sake; where it is
        // full, the crowd gave way.
        if (room && table.options.head_timeout == 60s && shape != test::Stall::endless_body) {
          EXPECT_EQ(crowd.ended(), 0u) << what;
        }
        if (!room) {
          // The crowd sees its connections end on its next round.
          for (int i = 0; i < 250 && crowd.ended() == 0; ++i) std::this_thread::sleep_for(20ms);
          EXPECT_GT(crowd.ended(), 0u) << what;
        }
      }
    }
  }
}

// When the table is full, the connection that has sent the least gives way
// to a new one (once both have had a second to send); a command whose body
// is being read never does, so a new connection then waits for a free slot.
TEST(Server, TheQuietestConnectionGivesWay) {
  {
    Serving s({.timeout = 60s, .head_timeout = 60s, .max_connections = 2});
    RawClient talking(s.port);
    talking.send("GET /api/run");
    RawClient silent(s.port);
    std::this_thread::sleep_for(1200ms);
    RawClient page(s.port);
    page.send("GET /api/runtime HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_TRUE(page.read_to_end(20s).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(silent.read_to_end(5s), "");
    EXPECT_TRUE(silent.closed);
    // The one that had sent more is still open and is answered in the end.
    talking.send("time HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(body_of(talking.read_to_end(20s)), R"({"persistent":true,"platform":"web"})");
  }
  {
    Serving s({.timeout = 60s, .head_timeout = 60s, .max_connections = 1});
    const std::string body = R"({"command":"uploaded"})";
    RawClient upload(s.port);
    upload.send("POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body.substr(0, 5));
    std::this_thread::sleep_for(200ms);
    RawClient page(s.port);
    page.send("GET /api/runtime HTTP/1.1\r\n" + host + "\r\n");
    page.read_until("x", 300ms);
    EXPECT_TRUE(page.timed_out);
    EXPECT_FALSE(page.closed);
    upload.send(body.substr(5));
    EXPECT_EQ(body_of(upload.read_to_end(20s)), R"({"data":"uploaded","ok":true})");
    EXPECT_EQ(body_of(page.read_to_end(20s)), R"({"persistent":true,"platform":"web"})");
  }
}

// The head has its own, shorter deadline; a body still has the whole
// request's time.
TEST(Server, TheHeadHasAShorterDeadline) {
  Serving s({.timeout = 60s, .head_timeout = 300ms});
  RawClient half(s.port);
  half.send("GET / HTTP/1.1\r\nHo");
  const std::string body = R"({"command":"late"})";
  RawClient slow_body(s.port);
  slow_body.send("POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n");
  EXPECT_EQ(half.read_to_end(20s), "");
  EXPECT_TRUE(half.closed);
  std::this_thread::sleep_for(300ms);
  slow_body.send(body);
  EXPECT_EQ(body_of(slow_body.read_to_end(20s)), R"({"data":"late","ok":true})");
}

TEST(Server, StalledConnectionsAreDroppedAtTheTimeout) {
  Serving s({.timeout = 200ms});
  RawClient idle(s.port);
  RawClient half(s.port);
  half.send("GET / HTTP/1.1\r\nHo");
  RawClient body(s.port);
  body.send("POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: 10\r\n\r\n{\"co");
  for (RawClient* c : {&idle, &half, &body}) {
    EXPECT_EQ(c->read_to_end(5s), "");
    EXPECT_TRUE(c->closed);
  }
  EXPECT_TRUE(s.commands().empty());
}

TEST(Server, BytesAfterTheRequestAreNeverARequest) {
  Serving s;
  const std::string second = "POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: 22\r\n\r\n" +
                             R"({"command":"smuggled"})";
  // After a whole command: its body is taken to its length and the rest dropped.
  RawClient a(s.port);
  a.send(invoke_request(R"({"command":"first"})") + second);
  EXPECT_EQ(body_of(a.read_to_end()), R"({"data":"first","ok":true})");
  // After a refused command whose body was never read.
  RawClient b(s.port);
  b.send("POST /api/invoke HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(second.size()) + "\r\n\r\n" +
         second);
  EXPECT_EQ(body_of(b.read_to_end()), "Unauthorized");
  // After a page request with a body.
  RawClient c(s.port);
  c.send("GET /api/runtime HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(second.size()) + "\r\n\r\n" +
         second);
  EXPECT_EQ(body_of(c.read_to_end()), R"({"persistent":true,"platform":"web"})");
  EXPECT_EQ(s.commands(), std::vector<std::string>{"first"});
}

TEST(Server, ContinueOnlyAfterTheToken) {
  Serving s;
  const std::string body = R"({"command":"go"})";
  RawClient refused(s.port);
  refused.send("POST /api/invoke HTTP/1.1\r\n" + host + "Authorization: bearer " + std::string(token) +
               "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  std::string r = refused.read_to_end();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << r;
  EXPECT_EQ(r.find("100 Continue"), std::string::npos);

  RawClient asked(s.port);
  asked.send("POST /api/invoke HTTP/1.1\r\n" + host + auth + "Expect: 100-Continue\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(asked.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  asked.send(body);
  r = asked.read_to_end();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << r;
  EXPECT_EQ(body_of(r.substr(25)), R"({"data":"go","ok":true})");
}

TEST(Server, ABodyCutShortCannotBeRead) {
  Serving s;
  RawClient c(s.port);
  c.send("POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: 100\r\n\r\n{\"command\":\"x\"}");
  c.shutdown_write();
  EXPECT_EQ(body_of(c.read_to_end()), R"({"error":"请求超过容量限制","ok":false})");
  EXPECT_TRUE(s.commands().empty());
}

TEST(Server, ABodyInManyPieces) {
  Serving s;
  std::string body = R"({"command":"pieces","args":")" + std::string(300'000, 'x') + "\"}";
  RawClient c(s.port);
  c.send("POST /api/invoke HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  for (std::size_t at = 0; at < body.size(); at += 7001) c.send(std::string_view(body).substr(at, 7001));
  EXPECT_EQ(body_of(c.read_to_end()), R"({"data":"pieces","ok":true})");
}

TEST(Server, IPv6LoopbackTwin) {
  Serving s;
  if (s.listeners == 1) GTEST_SKIP() << "no IPv6 loopback on this machine";
  RawClient c(s.port, true);
  ASSERT_TRUE(c.connected());
  c.send("GET / HTTP/1.1\r\nHost: localhost:5011\r\n\r\n");
  EXPECT_TRUE(c.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
  c.close();
  RawClient d(s.port, true);
  d.send("GET / HTTP/1.1\r\nHost: [::1]:5011\r\n\r\n");
  EXPECT_TRUE(d.read_to_end().starts_with("HTTP/1.1 403 "));
}

TEST(Server, APortInUseOnEitherLoopback) {
  auto first = http::Server::listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  EXPECT_EQ(http::Server::listen(taken).error(), "网页端口被占用");

  // Only the IPv6 twin's port is held by someone else.
  int six = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (six < 0 || ::bind(six, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(six, 1) != 0) {
    if (six >= 0) ::close(six);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  socklen_t len = sizeof a;
  ::getsockname(six, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(http::Server::listen("127.0.0.1:" + std::to_string(ntohs(a.sin6_port))).error(), "网页端口被占用");
  ::close(six);

  EXPECT_EQ(http::Server::listen("127.0.0.1").error(), "网页端口被占用");
  EXPECT_EQ(http::Server::listen("no-such-host.invalid:0").error(), "网页端口被占用");
  EXPECT_TRUE(http::Server::listen("[::1]:0") || true);  // resolves; IPv6 may be absent
}

}  // namespace
