/*
 * Looks up request headers by folding ASCII case on both sides, and builds plain-text answers.
 */
#include "http/message.h"

#include <algorithm>

namespace http {

namespace {

// Bytes outside A-Z pass unchanged, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  // The returned view points into `headers` and must not outlive them.
  for (const Header& h : headers)
    if (same_token(h.name, name)) return h.value;
  return std::nullopt;
}

Response text(int status, std::string_view body) {
  return Response{status, {{"Content-Type", "text/plain; charset=UTF-8"}}, std::string(body)};
}

}  // namespace http
