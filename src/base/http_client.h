// The one blocking HTTP client of the program (over libcurl), shared by every
// area that talks to a server: model servers, the vendor cloud, sync remotes
// and the speech-model download.
//
// A `Client` holds the limits of one kind of call (`Options`). `send` connects,
// sends one request and returns as soon as the status line and the headers of
// the final response have arrived; the body stays unread in the `Response`,
// which the caller then reads whole through a byte limit (`read_all`), in
// pieces (`read_some`) or line by line (`read_line`, for NDJSON streams).
// Nothing is shown to the user from here: every failure is an `Error` whose
// `failure` tells the caller which of its own messages to answer:
//
//   send      -> Response             a status was received (any status: a 3xx
//                                     that is not followed, a 401, a 500)
//             -> Failure::not_sent    no response: bad URL or scheme, a header
//                                     that may not be sent, refused or
//                                     unreachable connection, TLS failure,
//                                     a refused redirect, the peer closing
//                                     before a status line
//             -> Failure::timed_out   the connect limit or the overall limit
//                                     ran out before the headers were in
//   read_*    -> bytes                the body, decoded (gzip, deflate, br)
//             -> Failure::timed_out   the overall limit ran out while reading
//             -> Failure::too_large   more decoded bytes than the limit
//             -> Failure::read_failed the connection broke or the body was malformed
//
// Rules every request follows, whatever the caller asks:
// - only http and https; https is verified against the CA bundle compiled
//   into the program (the system's certificate folders are never read), plus
//   the test CA a test may add with `trust_test_ca`;
// - redirects are not followed unless `Options::max_redirects` allows them;
//   with `Options::https_only` the request and every redirect target must be
//   https;
// - a header name must be an HTTP token and a value may hold no byte below
//   0x20 but tab, and no 0x7F: such a request fails `not_sent` before any
//   connection is made, so a key or token can never split a header;
// - no "Expect: 100-continue", and no default content type on a body.
// Header values are wiped from memory when the request and the transfer are
// released, since they may carry keys and tokens.
//
// The overall limit runs from the start of `send` to the end of the body, so
// a caller that reads slowly is cut off by it too. A `Response` holds its
// connection until it is destroyed.
//
// A `Client` may be shared by several threads; a `Response` is used by one
// thread at a time. No exception leaves this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::http {

enum class Failure {
  not_sent,     // no response arrived (see above)
  timed_out,    // a time limit ran out
  too_large,    // the body holds more than the caller's limit
  read_failed,  // the body could not be read to its end
};

struct Error {
  Failure failure;
  // libcurl's description, for tests and diagnostics; never a user message.
  std::string detail;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  // An absolute http or https URL: the serialisation of a URL the caller has
  // checked, never raw user text.
  std::string url;
  // Sent in this order after the checks above. A header named here replaces
  // libcurl's own header of that name ("Accept", "Accept-Encoding").
  std::vector<Header> headers;
  // The request body; none sends no body.
  std::optional<std::string> body;

  Request() = default;
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}
  ~Request();
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Adds one header.
  Request& header(std::string name, std::string value);
  // Sets the body with "Content-Type: application/json".
  Request& json(std::string body);
  // Sets the body with the given content type.
  Request& text(std::string body, std::string content_type);
  // "Authorization: Bearer <token>".
  Request& bearer(std::string_view token);
  // "Authorization: Basic <base64 of user:password>".
  Request& basic(std::string_view user, std::string_view password);
};

struct Options {
  // From the start of the call until the connection (TLS included) stands.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(5)};
  // From the start of the call until the body is read; zero: no limit.
  std::chrono::milliseconds overall_limit{0};
  // 0: a 3xx comes back as the response. N > 0: up to N redirects are
  // followed; one more fails `not_sent`.
  int max_redirects = 0;
  // The request URL and every redirect target must be https.
  bool https_only = false;
};

class Response;

class Client {
 public:
  // A client with these limits; fails (with libcurl's description) only
  // when libcurl cannot be initialised.
  static std::expected<Client, std::string> make(Options options);

  // Sends the request and waits for the final response's status and
  // headers; see the table at the top for the failures.
  std::expected<Response, Error> send(Request request) const;

  const Options& options() const { return options_; }

 private:
  explicit Client(Options options) : options_(options) {}
  Options options_;
};

class Response {
 public:
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int status() const;
  // The headers of the final response, names as the server wrote them.
  const std::vector<Header>& headers() const;
  // The first header of that name (compared without case), trimmed.
  std::optional<std::string_view> header(std::string_view name) const;

  // The rest of the body. More than `limit` decoded bytes fail `too_large`
  // (a body of exactly `limit` bytes is returned) and the transfer stops
  // there: at most about one network buffer more is ever held.
  std::expected<std::string, Error> read_all(std::size_t limit);
  // The next piece of the body, 1 to `max` bytes; empty at its end.
  std::expected<std::string, Error> read_some(std::size_t max);
  // The next line without its "\n" (or "\r\n"); the last line may lack
  // the line break. None at the end of the body. A line longer than `max`
  // bytes fails `too_large`.
  std::expected<std::optional<std::string>, Error> read_line(std::size_t max);

 private:
  friend class Client;
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// Test seam: adds a PEM certificate to the trusted set of every later
// request of this process. Nothing else can change the trusted set.
void trust_test_ca(std::string_view pem);

}  // namespace base::http
