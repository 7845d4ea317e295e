#include "domain/checks.h"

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

}  // namespace

std::expected<void, std::string> reject_credential(std::string_view text) {
  for (std::string_view marker : credential_markers) {
    if (text.find(marker) != std::string_view::npos) return std::unexpected("检测到凭据，请改用 Vaultwarden 引用");
  }
  return {};
}

std::expected<void, std::string> valid_url(std::string_view text) {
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
