// The cloud session: its one validation message, its reading rules, its
// compact form, and copies that each hold their own wiped token.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cloud/session.h"

namespace {

using base::json::from_text;
using base::json::to_compact;
using cloud::CloudSession;

const std::string ok = "";
const std::string damaged(cloud::msg_session_damaged);
const std::string token20 = "0123456789abcdefghij";

std::string repeat(std::string_view text, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += text;
  return s;
}

TEST(CloudSession, Validate) {
  struct Case {
    const char* name;
    CloudSession session;
    std::string expected;
  };
  const Case cases[] = {
      {"token of 19 bytes", {std::string(19, 't'), "", 1}, damaged},
      {"token of 20 bytes", {std::string(20, 't'), "", 1}, ok},
      {"token of 8192 bytes", {std::string(8192, 't'), "", 1}, ok},
      {"token of 8193 bytes", {std::string(8193, 't'), "", 1}, damaged},
      {"empty token", {"", "", 1}, damaged},
      {"7 three-byte characters are 21 bytes", {repeat("令", 7), "", 1}, ok},
      {"6 three-byte characters are 18 bytes", {repeat("令", 6), "", 1}, damaged},
      {"2731 three-byte characters are 8193 bytes", {repeat("令", 2731), "", 1}, damaged},
      {"token with a tab", {token20 + "\t", "", 1}, damaged},
      {"token with a line feed", {token20 + "\n", "", 1}, damaged},
      {"token with NUL", {token20 + std::string(1, '\0'), "", 1}, damaged},
      {"token with U+001F", {token20 + "\x1f", "", 1}, damaged},
      {"token with U+007F", {token20 + "\x7f", "", 1}, damaged},
      {"token with U+0080", {token20 + "\u0080", "", 1}, damaged},
      {"token with U+0085", {token20 + "\u0085", "", 1}, damaged},
      {"token with U+009F", {token20 + "\u009f", "", 1}, damaged},
      {"token with U+00A0", {token20 + "\u00a0", "", 1}, ok},
      {"token with U+00C2 (the lead byte of the C1 controls)", {token20 + "\u00c2", "", 1}, ok},
      {"token with U+2028", {token20 + "\u2028", "", 1}, ok},
      {"token with spaces", {"a b c d e f g h i j k", "", 1}, ok},
      {"token with a tilde and an emoji", {token20 + "~\U0001F511", "", 1}, ok},
      {"e-mail of 320 bytes", {token20, std::string(320, 'e'), 1}, ok},
      {"e-mail of 321 bytes", {token20, std::string(321, 'e'), 1}, damaged},
      {"empty e-mail", {token20, "", 1}, ok},
      {"e-mail is not checked for its form", {token20, "not an address", 1}, ok},
      {"expiresAt 0", {token20, "", 0}, damaged},
      {"expiresAt -1", {token20, "", -1}, damaged},
      {"expiresAt the smallest integer", {token20, "", std::numeric_limits<std::int64_t>::min()}, damaged},
      {"expiresAt 1, long past", {token20, "", 1}, ok},
      {"expiresAt the largest integer", {token20, "", std::numeric_limits<std::int64_t>::max()}, ok},
  };
  for (const Case& c : cases) {
    auto r = CloudSession::validate(c.session);
    EXPECT_EQ(r ? "" : r.error(), c.expected) << c.name;
  }
}

TEST(CloudSession, Reading) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // compact output, or "ERROR " and the start of the failure
  };
  const Case cases[] = {
      {"object", R"({"token":"t","email":"e","expiresAt":5})", R"({"token":"t","email":"e","expiresAt":5})"},
      {"keys in another order", R"({"expiresAt":5,"email":"e","token":"t"})",
       R"({"token":"t","email":"e","expiresAt":5})"},
      {"array of three", R"(["t","e",5])", R"({"token":"t","email":"e","expiresAt":5})"},
      {"escapes in the token", R"({"token":"a\u0000\"b","email":"","expiresAt":1})",
       R"({"token":"a\u0000\"b","email":"","expiresAt":1})"},
      {"negative expiry reads", R"(["t","e",-9223372036854775808])",
       R"({"token":"t","email":"e","expiresAt":-9223372036854775808})"},
      {"largest expiry", R"(["t","e",9223372036854775807])",
       R"({"token":"t","email":"e","expiresAt":9223372036854775807})"},
      {"no email", R"({"token":"t","expiresAt":5})", "ERROR missing field `email`"},
      {"no token", R"({"email":"e","expiresAt":5})", "ERROR missing field `token`"},
      {"a fourth key", R"({"token":"t","email":"e","expiresAt":5,"refresh":"r"})",
       "ERROR unknown field `refresh`, expected one of `token`, `email`, `expiresAt`"},
      {"repeated key", R"({"token":"t","token":"t"})", "ERROR duplicate field `token`"},
      {"token null", R"({"token":null,"email":"e","expiresAt":5})", "ERROR invalid type: null, expected a string"},
      {"token a number", R"({"token":1,"email":"e","expiresAt":5})", "ERROR invalid type: integer `1`"},
      {"email null", R"({"token":"t","email":null,"expiresAt":5})", "ERROR invalid type: null"},
      {"expiresAt null", R"({"token":"t","email":"e","expiresAt":null})", "ERROR invalid type: null, expected i64"},
      {"expiresAt with a fraction", R"(["t","e",1.5])", "ERROR invalid type: floating point `1.5`, expected i64"},
      {"expiresAt 1.0", R"(["t","e",1.0])", "ERROR invalid type: floating point"},
      {"expiresAt with an exponent", R"(["t","e",1e3])", "ERROR invalid type: floating point"},
      {"expiresAt past 63 bits", R"(["t","e",9223372036854775808])",
       "ERROR invalid value: integer `9223372036854775808`, expected i64"},
      {"expiresAt below the smallest", R"(["t","e",-9223372036854775809])", "ERROR "},
      {"expiresAt as text", R"(["t","e","5"])", "ERROR invalid type: string"},
      {"array of two", R"(["t","e"])", "ERROR invalid length 2, expected struct CloudSession with 3 elements"},
      {"array of four", R"(["t","e",5,1])", "ERROR invalid length 4"},
      {"null", "null", "ERROR invalid type: null, expected struct CloudSession"},
  };
  for (const Case& c : cases) {
    auto r = from_text<CloudSession>(c.text);
    std::string got = r ? to_compact(*r) : "ERROR " + r.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

TEST(CloudSession, CompactFormHasItsKeysInOrder) {
  CloudSession s(token20, "me@example.com", 1767225600000);
  EXPECT_EQ(to_compact(s), R"({"token":"0123456789abcdefghij","email":"me@example.com","expiresAt":1767225600000})");
  auto back = from_text<CloudSession>(to_compact(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token.view(), token20);
  EXPECT_EQ(back->email, "me@example.com");
  EXPECT_EQ(back->expires_at, 1767225600000);
}

TEST(CloudSession, CopiesHoldEqualTokensOfTheirOwn) {
  const std::string long_token(5000, 'z');  // past any short-string buffer
  CloudSession original(long_token, "me@example.com", 9);
  CloudSession copy = original;
  EXPECT_EQ(copy.token.view(), original.token.view());
  EXPECT_NE(copy.token.data(), original.token.data());
  EXPECT_EQ(copy.email, original.email);
  EXPECT_EQ(copy.expires_at, original.expires_at);

  CloudSession assigned(token20, "", 1);
  assigned = original;
  EXPECT_EQ(assigned.token.view(), long_token);
  EXPECT_NE(assigned.token.data(), original.token.data());
  assigned = assigned;  // self-assignment keeps the token
  EXPECT_EQ(assigned.token.view(), long_token);

  // Releasing a copy leaves the original whole.
  { CloudSession gone = original; }
  EXPECT_EQ(original.token.view(), long_token);

  CloudSession moved = std::move(copy);
  EXPECT_EQ(moved.token.view(), long_token);
  EXPECT_TRUE(copy.token.empty());  // a moved-from session keeps no token
}

}  // namespace
