// The small checks the memory's rules share: credentials in text, URLs that
// may be stored or opened, and dates.
//
// `reject_credential` looks for five fixed markers, byte for byte and case-
// sensitive, in the text as given: the tail of a PEM private-key line, the
// one-time-password provisioning scheme, and the fixed prefixes of three
// well-known kinds of API keys and access tokens. It is deliberately not
// clever: no lower-casing, no trimming, no guessing.
//
// `valid_url` accepts only an absolute http or https URL without user name
// or password whose query has no credential-named parameter. A caller that
// then opens or fetches the URL uses `base::parse_url(text)->href()` of the
// same text, never the raw text.
//
// `date` accepts a calendar date YYYY-MM-DD or an RFC 3339 date-time (see
// base/date.h for exactly which forms).
//
// All of them are pure and may be called from several threads at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace domain {

// Fails with "检测到凭据，请改用 Vaultwarden 引用".
std::expected<void, std::string> reject_credential(std::string_view text);

// Fails with "URL 无效" (not a URL), "仅接受不含凭据的 http/https URL" (another
// scheme, a user name or a password) or "URL 含凭据参数，请保存在 Vaultwarden"
// (a query parameter named key, auth, token, secret, api_key, password,
// signature or access_token in any case).
std::expected<void, std::string> valid_url(std::string_view text);

// Fails with "日期必须为 YYYY-MM-DD 或 RFC3339".
std::expected<void, std::string> date(std::string_view text);

// True when a field key names a credential: the key lower-cased, with
// everything but letters and digits dropped ("API-Key", "Pass word",
// "OTP_seed"), is one of the credential words. Only whole keys count:
// "password2" and "pinyin" are not credential words.
bool credential_key(std::string_view key);

}  // namespace domain
