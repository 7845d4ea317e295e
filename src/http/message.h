// The HTTP messages the local web server routes and answers, as plain values:
// the head of a request (what routing may look at before any body byte is
// read) and a complete answer. The wire form (framing, "Connection: close")
// belongs to the server (http/server.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;  // as sent; methods are case-sensitive
  std::string target;  // the request target as sent, never decoded
  std::vector<Header> headers;  // in arrival order, repeats kept

  // The value of the first header called `name`, names compared without
  // regard to ASCII case; none when there is no such header.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // the program's own headers, in this order
  std::string body;
};

// A plain-text answer: `status`, "Content-Type: text/plain; charset=UTF-8"
// and `body`, no other header.
Response text(int status, std::string_view body);

// ASCII case-insensitive equality of header names and similar tokens.
bool same_token(std::string_view a, std::string_view b);

}  // namespace http
