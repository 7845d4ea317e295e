// The WHATWG URL parser: the one way this program reads a URL.
//
// `parse_url` follows the URL Standard's basic URL parser (no state override):
// leading and trailing C0 controls and spaces are stripped and tabs and
// newlines removed; schemes are lower-cased; the special schemes (ftp, file,
// http, https, ws, wss) get their hosts parsed as domains (UTS 46 IDNA
// through ICU, IPv4 in all its number forms, IPv6 with compression), their
// default ports dropped, backslashes read as slashes and dot segments
// resolved; every other scheme keeps an opaque host or path. The result
// serialises exactly as browsers do (`href`, `origin` and the getters below).
//
// Whoever checks a URL and then uses it uses the `href` of that same parse,
// never the raw text, so that what was checked is what is connected to.
//
// Everything here is pure and may be called from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: an ASCII domain, dotted IPv4, bracketed IPv6, an
  // opaque host, or empty (file URLs); none when the URL has no host at all.
  std::optional<std::string> host;
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  // An opaque path ("mailto:x", "data:...") is the one element of `path`.
  bool opaque_path = false;
  std::vector<std::string> path;
  std::optional<std::string> query;  // without "?", percent-encoded
  std::optional<std::string> fragment;  // without "#", percent-encoded

  // True for ftp, file, http, https, ws and wss.
  bool special() const;

  // The serialised URL.
  std::string href() const;
  // The ASCII serialisation of the origin: "scheme://host[:port]" for ftp,
  // http(s) and ws(s) (the port only when not the default), the inner URL's
  // origin for a blob URL wrapping http(s), and "null" for everything else.
  std::string origin() const;

  // The getters of the URL Standard's API, as strings.
  std::string protocol() const;  // scheme + ":"
  std::string host_with_port() const;  // "host" getter: host, and ":port" when there is one
  std::string hostname() const;  // the host, or "" when none
  std::string port_text() const;  // "" or the port in decimal
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;  // "" or "#fragment"
};

// The default port of a special scheme, none for other schemes and file.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` as a URL, relative to `base` when one is given. Fails with
// "URL 无效"; callers that need their own wording put it in place of that.
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded parser: `input` (a query, without
// "?") split on "&" into name and value pairs in order, empty pieces
// skipped, each split at its first "=", "+" read as a space, percent escapes
// decoded and the bytes read as UTF-8 (invalid sequences become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace base
