#include "domain/checks.h"

#include <algorithm>
#include <array>

#include "base/date.h"
#include "base/text.h"
#include "base/url.h"

namespace domain {

namespace {

// In the order they are tested.
constexpr std::array<std::string_view, 5> credential_markers = {
    "PRIVATE KEY-----",  // ends the BEGIN and END lines of every PEM private key
    "otpauth://",        // one-time-password provisioning URIs
    "sk-proj-",          // project API keys of a model vendor
    "ghp_",              // classic personal access tokens of a code host
    "github_pat_",       // the same host's fine-grained personal access tokens
};

constexpr std::array<std::string_view, 8> credential_parameters = {
    "key", "auth", "token", "secret", "api_key", "password", "signature", "access_token",
};

constexpr std::array<std::string_view, 18> credential_words = {
    "pwd",        "cvv",        "cvc",        "pin",        "pan",        "passwd",
    "apikey",     "密码",       "口令",       "私钥",       "otpseed",    "password",
    "apitoken",   "privatekey", "totpsecret", "cardnumber", "accesstoken", "refreshtoken",
};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list) {
    if (s == item) return true;
  }
  return false;
}

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// True for the commonest stored address, which the full parse would accept
// with nothing to object to: "http://" or "https://" in lower case, a host of
// lower-case ASCII labels (letters, digits, hyphens; none empty, none
// punycode, the last one starting with a letter, so never read as an IPv4
// address), an optional port of at most 65535, and an optional path of
// characters a path keeps as they stand; no user name, query or fragment.
// A memory holds thousands of URL fields and a load checks every one; the
// full parse builds a whole URL for each. Anything else is left to it.
bool plain_web_address(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) rest = text.substr(8);
  else if (text.starts_with("http://")) rest = text.substr(7);
  else return false;
  const std::size_t host_end = std::min(rest.find_first_of(":/"), rest.size());
  const std::string_view host = rest.substr(0, host_end);
  std::size_t label = 0;  // where the current label begins
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') {
      const char c = host[i];
      if (!lower_letter(c) && !digit(c) && c != '-') return false;
      continue;
    }
    const std::string_view part = host.substr(label, i - label);
    if (part.empty() || part.starts_with("xn--")) return false;
    if (i == host.size() && !lower_letter(part.front())) return false;
    label = i + 1;
  }
  rest.remove_prefix(host_end);
  if (rest.starts_with(':')) {
    std::size_t n = 1;
    unsigned port = 0;
    while (n < rest.size() && digit(rest[n]) && n <= 5) port = port * 10 + static_cast<unsigned>(rest[n++] - '0');
    if (n == 1 || port > 65535) return false;
    rest.remove_prefix(n);
  }
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  for (const char c : rest) {
    if (lower_letter(c) || digit(c) || (c >= 'A' && c <= 'Z')) continue;
    if (std::string_view("-._~!$&'()*+,;=:/").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> reject_credential(std::string_view text) {
  for (std::string_view marker : credential_markers) {
    if (text.find(marker) != std::string_view::npos) return std::unexpected("检测到凭据，请改用 Vaultwarden 引用");
  }
  return {};
}

std::expected<void, std::string> valid_url(std::string_view text) {
  if (plain_web_address(text)) return {};
  auto url = base::parse_url(text);
  if (!url) return std::unexpected("URL 无效");
  if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() || !url->password.empty()) {
    return std::unexpected("仅接受不含凭据的 http/https URL");
  }
  if (url->query) {
    for (const auto& [name, value] : base::parse_form_urlencoded(*url->query)) {
      if (one_of(base::text::lower(name), credential_parameters)) {
        return std::unexpected("URL 含凭据参数，请保存在 Vaultwarden");
      }
    }
  }
  return {};
}

std::expected<void, std::string> date(std::string_view text) {
  if (base::parse_date(text) || base::parse_rfc3339(text)) return {};
  return std::unexpected("日期必须为 YYYY-MM-DD 或 RFC3339");
}

bool credential_key(std::string_view key) { return one_of(base::text::fold_key(key), credential_words); }

}  // namespace domain
