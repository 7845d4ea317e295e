/*
 * Drives the HTTP client against small servers run by the tests, covering what it sends, how
 * redirects, limits and timeouts end, and which certificates it accepts. A test sets replies on a
 * Peer, sends a Request through a Client, then compares the response and what the Peer received.
 * The body is read separately after send() has given the status and headers, so a failure can
 * surface at either stage, and the tests tell the two apart. Trust added by trust_test_ca applies
 * to clients made later, so the order of steps in the TLS test matters.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "peers/http_peer.h"
#include "support/closed_port.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using base::http::Client;
using base::http::Failure;
using base::http::Options;
using base::http::Request;

// A server that answers every request with the reply a test sets, and keeps
// what it received.
class Peer {
 public:
  // The handler holds this, so a Peer has to stay where it was made; its mutex already rules out
  // copying and moving.
  Peer() : server_([this](const peers::Request& r) { return answer(r); }) {}
  // Drops the replies still queued but keeps the record of requests, which is why tests with
  // several rounds look at received().back().
  void reply(peers::Reply r) {
    std::lock_guard lock(mutex_);
    replies_.clear();
    replies_.push_back(std::move(r));
  }
  // Replies for successive requests; the last one repeats.
  void replies(std::vector<peers::Reply> r) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(r);
  }
  // Gives a copy made under the lock, so a test can go through it while the server is still
  // running.
  std::vector<peers::Request> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string url(std::string_view path = "/") const { return server_.url() + std::string(path); }

 private:
  // Hands out the front reply and removes it unless it is the last. With {moved, arrived} the
  // first request gets moved and later ones get arrived; with nothing set the answer is a default
  // Reply.
  peers::Reply answer(const peers::Request& r) {
    std::lock_guard lock(mutex_);
    received_.push_back(r);
    if (replies_.empty()) return peers::Reply{};
    peers::Reply next = replies_.front();
    if (replies_.size() > 1) replies_.erase(replies_.begin());
    return next;
  }
  std::mutex mutex_;
  std::vector<peers::Reply> replies_;
  std::vector<peers::Request> received_;
  // Declared last, so it is built after the mutex and vectors its handler uses and destroyed
  // before them.
  peers::Server server_;
};

peers::Reply body_reply(std::string body, int status = 200) {
  peers::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A zero limit means that the test set none and becomes ten seconds, so a stuck exchange ends in a
// failure. Tests call this as a temporary, so a response has to stay readable after its Client is
// gone.
Client client(Options options = {}) {
  if (options.overall_limit.count() == 0) options.overall_limit = 10s;
  return *Client::make(options);
}

TEST(HttpClient, StatusAndHeadersComeBeforeTheBody) {
  Peer peer;
  peers::Reply r = body_reply("{\"a\":1}", 201);
  r.headers.emplace_back("ETag", "\"v1\"");
  // Spreads the seven bytes of body over pieces of at most three with pauses between, so the
  // status and headers are there well before the body is complete.
  r.chunk = 3;
  r.chunk_delay = 50ms;
  peer.reply(r);
  auto response = client().send(Request("GET", peer.url("/x?y=1")));
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status(), 201);
  // Sent as ETag and asked for as etag: the lookup ignores case.
  EXPECT_EQ(response->header("etag"), "\"v1\"");
  EXPECT_FALSE(response->header("X-Missing"));
  EXPECT_EQ(response->read_all(100), "{\"a\":1}");
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/x?y=1");
  EXPECT_EQ(got[0].body, "");
}

TEST(HttpClient, SendsBodiesAndHeadersAsGiven) {
  Peer peer;
  // Above libcurl's threshold for "Expect: 100-continue".
  const std::string big(5000, 'b');
  struct Case {
    const char* name;
    std::string method;
    std::function<void(Request&)> fill;
    std::string body;
    // nullopt means that the header must not arrive at all. It matters for a POST body without a
    // type, to which libcurl would by default add a form content type.
    std::optional<std::string> content_type;
    std::optional<std::string> authorization;
  } cases[] = {
      {"json", "POST", [](Request& q) { q.json("{\"k\":\"v\"}"); }, "{\"k\":\"v\"}", "application/json", {}},
      {"big text", "PUT", [&](Request& q) { q.text(big, "application/octet-stream"); }, big,
       "application/octet-stream", {}},
      {"body without type", "POST", [](Request& q) { q.body = "raw"; }, "raw", std::nullopt, {}},
      {"bearer", "GET", [](Request& q) { q.bearer("k"); }, "", std::nullopt, "Bearer k"},
      {"basic", "PROPFIND", [](Request& q) { q.basic("Aladdin", "open sesame"); }, "", std::nullopt,
       "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const Case& c : cases) {
    peer.reply(body_reply(""));
    Request q(c.method, peer.url("/p"));
    c.fill(q);
    auto response = client().send(std::move(q));
    ASSERT_TRUE(response) << c.name << ": " << response.error().detail;
    auto got = peer.received().back();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(got.header("Authorization"), c.authorization) << c.name;
    // libcurl adds this header by itself to larger bodies, so the 5,000-byte row is the one that
    // would show it.
    EXPECT_FALSE(got.header("Expect")) << c.name;
  }
}

TEST(HttpClient, HeadersThatWouldSplitAreNeverSent) {
  Peer peer;
  // A lone line feed, DEL and another control character are refused just like a full CR LF pair.
  for (const char* value : {"a\r\nX-Injected: 1", "a\nb", "a\x7f", "a\x01"}) {
    Request q("GET", peer.url());
    q.bearer(value);
    auto response = client().send(std::move(q));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().failure, Failure::not_sent);
  }
  Request bad_name("GET", peer.url());
  bad_name.header("Bad Name", "x");
  EXPECT_FALSE(client().send(std::move(bad_name)));
  // Nothing reached the peer, so these requests were refused locally and not by the server.
  EXPECT_TRUE(peer.received().empty());

  // Tab is a control character too, but one that header values may contain, so it has to arrive
  // unchanged.
  Request tab("GET", peer.url());
  tab.header("X-Tab", "a\tb");
  ASSERT_TRUE(client().send(std::move(tab)));
  EXPECT_EQ(peer.received().back().header("X-Tab"), "a\tb");
}

TEST(HttpClient, RedirectsAreReturnedUnlessAllowed) {
  Peer peer;
  peers::Reply moved = body_reply("moved", 302);
  // A relative target, which a client that follows it must resolve against the URL it asked for.
  moved.headers.emplace_back("Location", "/next");
  peer.replies({moved, body_reply("arrived")});
  auto response = client().send(Request("GET", peer.url("/first")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("Location"), "/next");
  EXPECT_EQ(response->read_all(100), "moved");
  // By default the redirect is the answer itself: its body is readable and /next is never
  // requested.
  EXPECT_EQ(peer.received().size(), 1u);

  peer.replies({moved, body_reply("arrived")});
  auto followed = client({.max_redirects = 1}).send(Request("GET", peer.url("/first")));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->read_all(100), "arrived");
  EXPECT_EQ(peer.received().back().path, "/next");

  // Two redirects against a limit of one: the first is followed and the second is an error, not a
  // 302 handed back.
  peer.replies({moved, moved, body_reply("arrived")});
  auto too_many = client({.max_redirects = 1}).send(Request("GET", peer.url("/first")));
  ASSERT_FALSE(too_many);
  // not_sent does not mean that the peer saw nothing: here it has already answered with a
  // redirect. It is the failure reported when send() ends without a response for reasons other
  // than time.
  EXPECT_EQ(too_many.error().failure, Failure::not_sent);
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttpBeforeConnecting) {
  Peer peer;
  // The peer is listening and would answer, so the failure can come only from the scheme.
  auto response = client({.max_redirects = 10, .https_only = true}).send(Request("GET", peer.url()));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().failure, Failure::not_sent);
  EXPECT_TRUE(peer.received().empty());
}

TEST(HttpClient, TellsFailuresApart) {
  Peer peer;
  peers::Reply hang;
  hang.hang = true;
  // Ten pieces 200 ms apart take well over the 500 ms limit used below, while the headers arrive
  // in time: send() succeeds and the reading times out.
  peers::Reply slow_body = body_reply(std::string(100, 'x'));
  slow_body.chunk = 10;
  slow_body.chunk_delay = 200ms;
  // Only 40 of the 100 bytes arrive. That must be an error, not a shorter body.
  peers::Reply cut = body_reply(std::string(100, 'x'));
  cut.cut_after = 40;
  peers::Reply closed;
  closed.close = true;

  struct Case {
    const char* name;
    std::string url;
    std::optional<peers::Reply> reply;
    // Each row sets either this or read_failure. With this one set, the loop goes on to the next
    // row without reading a body.
    std::optional<Failure> send_failure;
    std::optional<Failure> read_failure;
  } cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/", {}, Failure::not_sent, {}},
      {"not http", "ftp://127.0.0.1/", {}, Failure::not_sent, {}},
      {"closed without answer", peer.url(), closed, Failure::not_sent, {}},
      {"no answer in time", peer.url(), hang, Failure::timed_out, {}},
      {"body too slow", peer.url(), slow_body, {}, Failure::timed_out},
      {"body cut short", peer.url(), cut, {}, Failure::read_failed},
  };
  for (const Case& c : cases) {
    if (c.reply) peer.reply(*c.reply);
    auto started = std::chrono::steady_clock::now();
    // The limit covers the whole exchange, so it can run out while waiting for the headers or
    // later in the body.
    auto response = client({.overall_limit = 500ms}).send(Request("GET", c.url));
    if (c.send_failure) {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().failure, *c.send_failure) << c.name << ": " << response.error().detail;
      continue;
    }
    ASSERT_TRUE(response) << c.name << ": " << response.error().detail;
    auto body = response->read_all(1000);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().failure, *c.read_failure) << c.name << ": " << body.error().detail;
    // Reached only by rows that fail while reading. The bound is loose on purpose of slow
    // machines, yet far below an endless wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
  }
}

TEST(HttpClient, BodyLimitCountsDecodedBytes) {
  Peer peer;
  // 1,000 bytes of text compressed to a few dozen.
  const std::string plain(1000, 'z');
  // compressBound gives the worst-case size. compress2 then stores the real size in packed_size,
  // and the string is cut to it below.
  std::string packed(compressBound(plain.size()), '\0');
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9),
            Z_OK);
  packed.resize(packed_size);
  peers::Reply deflated = body_reply(packed);
  // The deflate coding of HTTP is the zlib format, which is what compress2 writes.
  deflated.headers.emplace_back("Content-Encoding", "deflate");
  peers::Reply chunked = body_reply(plain);
  // 1,000 is 142 * 7 + 6, so the pieces do not line up with the limit of 1,000 or 999.
  chunked.chunk = 7;

  struct Case {
    const char* name;
    peers::Reply reply;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"exactly the limit", body_reply(plain), 1000, true},
      {"one byte over", body_reply(plain), 999, false},
      {"chunked, exactly", chunked, 1000, true},
      {"chunked, over", chunked, 999, false},
      {"compressed, decoded size fits", deflated, 1000, true},
      {"compressed, decoded size over", deflated, 999, false},
  };
  for (const Case& c : cases) {
    peer.reply(c.reply);
    auto response = client().send(Request("GET", peer.url()));
    ASSERT_TRUE(response) << c.name;
    auto body = response->read_all(c.limit);
    if (c.fits) {
      EXPECT_EQ(body, plain) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().failure, Failure::too_large) << c.name;
      // The failure stays: a later read answers it again.
      EXPECT_FALSE(response->read_some(10)) << c.name;
    }
  }
}

TEST(HttpClient, ReadsLinesAcrossPieces) {
  Peer peer;
  // Both CR LF and a lone LF end a line and are left out of it, an empty line counts, and the last
  // line needs no ending. Pieces of three bytes make the reader join lines from several arrivals.
  peers::Reply stream = body_reply("{\"a\":1}\r\n{\"b\":2}\n\nlast");
  stream.chunk = 3;
  peer.reply(stream);
  auto response = client().send(Request("POST", peer.url()));
  ASSERT_TRUE(response);
  std::vector<std::string> lines;
  while (true) {
    auto line = response->read_line(64);
    ASSERT_TRUE(line);
    // The end of the body is an empty optional, while an empty line is an empty string; mixing
    // them up would stop before "last".
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "last"}));

  // The second line has 100 characters against a limit of 99. The short one before it must still
  // be delivered.
  peer.reply(body_reply("short\n" + std::string(100, 'l') + "\n"));
  auto long_line = client().send(Request("GET", peer.url()));
  ASSERT_TRUE(long_line);
  auto first = long_line->read_line(99);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "short");
  auto over = long_line->read_line(99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure, Failure::too_large);
}

TEST(HttpClient, ReadsALargeBodyInPieces) {
  Peer peer;
  // The extra 17 bytes keep the size from being a multiple of 65,536. The alphabet repeats every
  // 26 bytes and 65,536 % 26 is 16, so a full piece lost or doubled shifts the text and shows.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  peer.reply(body_reply(big));
  auto response = client().send(Request("GET", peer.url()));
  ASSERT_TRUE(response);
  std::string got;
  while (true) {
    auto piece = response->read_some(65536);
    ASSERT_TRUE(piece) << piece.error().detail;
    // An empty piece marks the end of the body; a failure comes as an error instead.
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), 65536u);
    got += *piece;
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

// A TLS server with a certificate for 127.0.0.1 from a CA of the test's own:
// the built-in trust refuses it until the test seam adds that CA. Then the
// https-only mode follows https redirects and refuses one to plain http.
TEST(HttpClient, TrustsOnlyTheBuiltInSetAndTheTestCa) {
  test_support::TestCa ca;
  ASSERT_TRUE(ca.ok());
  Peer plain;
  // The handler fills paths while the server runs, so both sides take this lock. Both are declared
  // before tls and so outlive it.
  std::mutex mutex;
  std::vector<std::string> paths;
  peers::Server tls(
      [&](const peers::Request& r) {
        std::lock_guard lock(mutex);
        paths.push_back(r.path);
        peers::Reply reply = body_reply("secure");
        if (r.path == "/to-https") {
          reply.status = 302;
          reply.headers.emplace_back("Location", "/done");
        } else if (r.path == "/to-http") {
          reply.status = 301;
          reply.headers.emplace_back("Location", plain.url("/"));
        }
        return reply;
      },
      0, ca.server_files());
  ASSERT_TRUE(tls.ok());

  // Has to come before trust_test_ca: the same request succeeds once the CA is added.
  auto untrusted = client().send(Request("GET", tls.url() + "/"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().failure, Failure::not_sent);

  base::http::trust_test_ca(ca.ca_pem());
  auto trusted = client().send(Request("GET", tls.url() + "/"));
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(trusted->status(), 200);
  EXPECT_EQ(trusted->read_all(100), "secure");

  const Options download{.max_redirects = 10, .https_only = true};
  auto followed = client(download).send(Request("GET", tls.url() + "/to-https"));
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->read_all(100), "secure");

  // The target is a running plain server that would answer, so only the https-only rule can make
  // this fail.
  auto downgraded = client(download).send(Request("GET", tls.url() + "/to-http"));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().failure, Failure::not_sent);
  EXPECT_TRUE(plain.received().empty());
  std::lock_guard lock(mutex);
  // The untrusted attempt left no entry, as it never got as far as a request. /to-https is
  // followed by /done, while /to-http is answered but leads nowhere.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/to-https", "/done", "/to-http"}));
}

}  // namespace
