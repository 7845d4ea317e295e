#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/date.h"
#include "base/text.h"
#include "base/url.h"
#include "domain/checks.h"
#include "domain/ids.h"

namespace {

const std::string credential = "检测到凭据，请改用 Vaultwarden 引用";
const std::string bad_url = "URL 无效";
const std::string not_plain = "仅接受不含凭据的 http/https URL";
const std::string credential_parameter = "URL 含凭据参数，请保存在 Vaultwarden";
const std::string bad_date = "日期必须为 YYYY-MM-DD 或 RFC3339";

// "" means success.
std::string outcome(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

TEST(RejectCredential, FindsTheFiveMarkersExactly) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"PEM begin line", "-----BEGIN RSA PRIVATE KEY-----\nMIIE", credential},
      {"PEM end line alone", "...\n-----END OPENSSH PRIVATE KEY-----", credential},
      {"PEM marker in Chinese text", "我的密钥是 -----BEGIN PRIVATE KEY----- 请保存", credential},
      {"PEM marker in lower case", "-----begin private key-----", ""},
      {"PEM marker with four dashes", "-----BEGIN PRIVATE KEY----", ""},
      {"public key block", "-----BEGIN PUBLIC KEY-----", ""},
      {"one-time-password URI", "otpauth://totp/x?secret=ABC", credential},
      {"one-time-password URI in capitals", "OTPAUTH://totp/x", ""},
      {"project API key", "key: sk-proj-abc123", credential},
      {"other sk- key", "sk-abc123", ""},
      {"project key without dash", "sk-projabc", ""},
      {"classic access token", "token ghp_16C7e42F292c6912E7710c838347Ae178B4a", credential},
      {"classic token prefix in capitals", "GHP_abc", ""},
      {"fine-grained access token", "github_pat_11ABCDEFG", credential},
      {"fine-grained prefix without underscore", "github_pat", ""},
      {"plain text", "我在 example.com 有个账号", ""},
      {"word password", "password: see vault", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(domain::reject_credential(c.text)), c.expected) << c.name;
}

TEST(ValidUrl, AcceptsOnlyPlainHttpUrls) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"https", "https://example.com", ""},
      {"http with path, port and fragment", "http://example.com:8080/a/b#token=1", ""},
      {"scheme in capitals", "HTTPS://Example.COM/", ""},
      {"white space around is stripped", "  https://example.com/\n", ""},
      {"IPv6 host", "http://[::1]:5011/", ""},
      {"internationalised host", "https://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/", ""},
      {"no scheme", "example.com", bad_url},
      {"empty", "", bad_url},
      {"no host", "https://", bad_url},
      {"bad port", "http://example.com:99999/", bad_url},
      {"space in host", "http://exa mple.com/", bad_url},
      {"bad IPv4", "http://256.1.1.1/", bad_url},
      {"relative path", "/vault/item", bad_url},
      {"ftp", "ftp://example.com/", not_plain},
      {"file", "file:///etc/passwd", not_plain},
      {"mailto", "mailto:me@example.com", not_plain},
      {"javascript", "javascript:alert(1)", not_plain},
      {"custom scheme", "vaultwarden://item/123", not_plain},
      {"user name", "https://user@example.com/", not_plain},
      {"user name and password", "https://user:pw@example.com/", not_plain},
      {"password only", "https://:pw@example.com/", not_plain},
      {"user name with empty password", "https://user:@example.com/", not_plain},
      {"token parameter", "https://example.com/?token=abc", credential_parameter},
      {"parameter in capitals", "https://example.com/?Token=abc", credential_parameter},
      {"parameter with Kelvin sign", "https://example.com/?\xE2\x84\xAA" "ey=1", credential_parameter},
      {"encoded Kelvin sign", "https://example.com/?%E2%84%AAEY=1", credential_parameter},
      {"percent-encoded name", "https://example.com/?api%5Fkey=1", credential_parameter},
      {"name with escapes", "https://example.com/?k%65y=1", credential_parameter},
      {"second pair", "https://example.com/?a=1&secret=2", credential_parameter},
      {"name without value", "https://example.com/?signature", credential_parameter},
      {"empty value", "https://example.com/?password=", credential_parameter},
      {"auth", "https://example.com/?auth=x", credential_parameter},
      {"access_token", "https://example.com/?x=1&access_token=y", credential_parameter},
      {"key", "https://example.com/?KEY=1", credential_parameter},
      {"apikey is not a listed name", "https://example.com/?apikey=1", ""},
      {"access-token is not a listed name", "https://example.com/?access-token=1", ""},
      {"plus makes a space", "https://example.com/?api+key=1", ""},
      {"values are not looked at", "https://example.com/?q=token&x=password", ""},
      {"path is not looked at", "https://example.com/token/secret", ""},
      {"fragment is not looked at", "https://example.com/#?token=1", ""},
      {"empty query", "https://example.com/?", ""},
      {"credential scheme comes first", "https://u@example.com/?token=1", not_plain},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(domain::valid_url(c.text)), c.expected) << c.name;
}

TEST(ValidUrl, TheCheckedParseIsTheUsedOne) {
  // What passes the check is opened as the href of the same parse.
  const std::string text = "  HTTPS://EXAMPLE.com:443/a/../b\t?x=1 ";
  ASSERT_TRUE(domain::valid_url(text));
  EXPECT_EQ(base::parse_url(text)->href(), "https://example.com/b?x=1");
}

// What the check answers when the whole URL is parsed.
std::string parsed_outcome(const std::string& text) {
  auto url = base::parse_url(text);
  if (!url) return bad_url;
  if ((url->scheme != "http" && url->scheme != "https") || !url->username.empty() || !url->password.empty())
    return not_plain;
  if (url->query) {
    for (const auto& [name, value] : base::parse_form_urlencoded(*url->query)) {
      const std::string lower = base::text::lower(name);
      for (const char* word : {"key", "auth", "token", "secret", "api_key", "password", "signature", "access_token"})
        if (lower == word) return credential_parameter;
    }
  }
  return "";
}

TEST(ValidUrl, AnswersAsTheFullParseForAddressesNearTheCommonForm) {
  // Every combination of these pieces: the common address and its near
  // misses in each part (numeric and punycode hosts, empty labels, capitals,
  // ports out of range, escapes, queries, backslashes, non-ASCII paths).
  const char* schemes[] = {"http://", "https://", "HTTP://", "http:/", "http:///", "https:\\\\", "ftp://", "httpx://"};
  const char* hosts[] = {"example.com", "a", "a.b.c", "1.2.3.4", "256.1.1.1", "example.123", "a.0x1f", "0x7f.0.0.1",
                         "a..b", ".a", "a.", "xn--abc.com", "xn--fiqs8s.cn", "ex-ample.com", "-a.com", "a-.com",
                         "EXAMPLE.com", "a.b1", "x.1e", "a_b.com", "ab%41.com", "", "user@example.com", "a.0",
                         "\xE4\xBE\x8B.com"};
  const char* ports[] = {"", ":", ":80", ":0", ":65535", ":65536", ":00080", ":99999", ":123456", ":8a"};
  const char* tails[] = {"",     "/",         "/a/b",       "/a/../b", "/~x-y_z.html", "/a@b",   "/a?token=1",
                         "/a?x=1", "?key=1",  "#frag",      "/%41",    "/a b",         "/\xE4\xBD\xA0", "\\a",
                         "/a:b", "/..",       "/a(1)!$&'*+,;=", "/a\"b", "/a<b>", "/a\tb", "/a`b", "/a{b}|^"};
  int checked = 0;
  for (const char* scheme : schemes)
    for (const char* host : hosts)
      for (const char* port : ports)
        for (const char* tail : tails) {
          const std::string text = std::string(scheme) + host + port + tail;
          ASSERT_EQ(outcome(domain::valid_url(text)), parsed_outcome(text)) << text;
          ++checked;
        }
  EXPECT_EQ(checked, static_cast<int>(std::size(schemes) * std::size(hosts) * std::size(ports) * std::size(tails)));
}

TEST(Date, AcceptsCalendarDatesAndTimestamps) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"2024-02-29", ""},
      {"2024-02-30", bad_date},
      {"2023-02-29", bad_date},
      {"2024-12-01T08:00:00+08:00", ""},
      {"2024-12-01T08:00:00.5Z", ""},
      {"2024-12-01T08:00:00", bad_date},
      {"2024-12-01 ", bad_date},
      {"2024-1-01", bad_date},
      {"2024-12", bad_date},
      {"2024", bad_date},
      {"明天", bad_date},
      {"", bad_date},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(domain::date(c.text)), c.expected) << c.text;
}

TEST(Date, ReadsWhatTheProgramWrites) {
  using namespace std::chrono;
  const auto day = sys_days{year{2024} / 2 / 29};
  for (auto extra : {nanoseconds{0}, nanoseconds{120000000}, nanoseconds{123456000}, nanoseconds{123456789}}) {
    const std::string text = domain::timestamp(base::WallTime{day + hours{23} + minutes{59} + seconds{59} + extra});
    auto t = base::parse_rfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->nanosecond, static_cast<std::uint32_t>(extra.count())) << text;
    EXPECT_TRUE(domain::date(text)) << text;
  }
  EXPECT_TRUE(domain::date(domain::now()));
}

TEST(CredentialKey, MatchesWholeNormalisedWords) {
  struct Case {
    const char* key;
    bool credential;
  };
  const Case cases[] = {
      {"API-Key", true},
      {"api_key", true},
      {"Pass word", true},
      {"CVV", true},
      {"\xE7\xA7\x81\xE9\x92\xA5", true},           // 私钥
      {"\xE5\xAF\x86 \xE7\xA0\x81", true},          // 密 码
      {"\xE5\x8F\xA3\xE4\xBB\xA4", true},           // 口令
      {"OTP_seed", true},
      {"TOTP-Secret", true},
      {"card.number", true},
      {"Refresh Token", true},
      {"access_token", true},
      {"api.token", true},
      {"private-key", true},
      {"PIN", true},
      {"pwd", true},
      {"passwd", true},
      {"cvc", true},
      {"pan", true},
      {"token", false},
      {"secret", false},
      {"password2", false},
      {"pinyin", false},
      {"apikeyid", false},
      {"username", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(domain::credential_key(c.key), c.credential) << c.key;
}

}  // namespace
