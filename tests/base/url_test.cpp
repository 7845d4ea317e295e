/*
 * Runs base::parse_url and base::parse_form_urlencoded against two JSON case files and some
 * hand-written tables. A file passes through read_file, replace_lone_surrogates and load_cases,
 * which keeps only the test objects; check_case then compares one parse with the expected parts.
 * The hand-written tests look at the parsed fields directly, at the error text and at invalid
 * UTF-8. The paths of the case files come from macros that the build has to define.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/url.h"

namespace {

using base::json::Value;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The web platform's cases hold unpaired surrogate escapes, which a browser
// turns into U+FFFD before the URL parser sees them; the strict JSON reader
// refuses them, so they are replaced the same way before reading.
std::string replace_lone_surrogates(const std::string& text) {
  // Gives the code unit of the six-character escape at i, or -1 if none starts there or the text
  // ends too early. The digits are read in base 16, so D83D gives 55357. As -1 lies outside both
  // surrogate ranges, the callers need no separate check for it.
  auto escape_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Other escapes are copied as a pair. This steps over an escaped backslash as a whole, so a
    // "u" after it is plain text and not the start of a code unit.
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);
      ++i;
      continue;
    }
    const int unit = escape_at(i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      // A high surrogate followed by a low one is a real pair and is kept: 12 characters are
      // copied, i moves on by 11 and the loop adds the last step.
      const int next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 11;
        continue;
      }
    }
    // What remains is a lone surrogate or an ordinary escape, six characters either way. After a
    // high surrogate without its partner only that one is replaced; the escape behind it is judged
    // on its own in the next round.
    out += (high || low) ? std::string("\\uFFFD") : text.substr(i, 6);
    i += 5;
  }
  return out;
}

// Reads a JSON array of test objects; comment strings are skipped.
std::vector<Value> load_cases(const std::string& path) {
  auto doc = base::json::parse(replace_lone_surrogates(read_file(path)));
  EXPECT_TRUE(doc.has_value()) << path << ": " << (doc ? "" : doc.error());
  std::vector<Value> cases;
  // The failure is already recorded, and the empty list makes the callers stop at their own ASSERT
  // on the number of cases.
  if (!doc || !doc->is_array()) return cases;
  for (Value& v : *doc) {
    if (v.is_object()) cases.push_back(std::move(v));
  }
  return cases;
}

// A key the case does not have reads as empty text, so check_case then expects that part to be
// empty.
std::string text(const Value& v, const char* key) { return v.contains(key) ? v[key].get<std::string>() : ""; }

// Checks one expected parse: failure, or each of the given parts.
void check_case(const Value& c, const base::Url* base, const std::string& name) {
  const std::string input = c["input"].get<std::string>();
  auto url = base::parse_url(input, base);
  if (c.value("failure", false)) {
    EXPECT_FALSE(url.has_value()) << name << " parsed as " << (url ? url->href() : "");
    return;
  }
  // ASSERT leaves only this function, so the caller's loop goes on with its next case.
  ASSERT_TRUE(url.has_value()) << name;
  EXPECT_EQ(url->href(), text(c, "href")) << name;
  // Without this guard, text() would turn a missing origin into the expectation of an empty one.
  if (c.contains("origin")) {
    EXPECT_EQ(url->origin(), text(c, "origin")) << name;
  }
  EXPECT_EQ(url->protocol(), text(c, "protocol")) << name;
  EXPECT_EQ(url->username, text(c, "username")) << name;
  EXPECT_EQ(url->password, text(c, "password")) << name;
  EXPECT_EQ(url->host_with_port(), text(c, "host")) << name;
  EXPECT_EQ(url->hostname(), text(c, "hostname")) << name;
  EXPECT_EQ(url->port_text(), text(c, "port")) << name;
  EXPECT_EQ(url->pathname(), text(c, "pathname")) << name;
  EXPECT_EQ(url->search(), text(c, "search")) << name;
  EXPECT_EQ(url->hash(), text(c, "hash")) << name;
  // The href must read back as itself.
  auto again = base::parse_url(url->href());
  ASSERT_TRUE(again.has_value()) << name << " href " << url->href();
  EXPECT_EQ(again->href(), url->href()) << name;
}

// dump() writes JSON with its quotes, so a null base can be told from the text "null" in a failure
// message.
std::string case_name(const Value& c) { return "input " + c["input"].dump() + " base " + c["base"].dump(); }

bool starts_with_special_scheme(const std::string& input) {
  for (const char* scheme : {"http:", "https:", "ws:", "wss:", "ftp:", "file:"}) {
    const std::string s = scheme;
    if (input.size() >= s.size()) {
      bool same = true;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // tolower is undefined for negative values, which a plain char can hold for bytes above
        // 0x7F; hence the cast.
        if (std::tolower(static_cast<unsigned char>(input[i])) != s[i]) same = false;
      }
      if (same) return true;
    }
  }
  return false;
}

// The cases are kept in the repository (tests/base/wpt-url): a checkout
// without them is broken, and the tests say so rather than pass unseen.
std::vector<Value> wpt_cases() {
  const std::string path = VELLAMOR_WPT_URL_DATA;
  if (!std::filesystem::exists(path)) {
    // ADD_FAILURE marks the test as failed but does not leave the function; the empty list then
    // stops the test at its ASSERT_FALSE.
    ADD_FAILURE() << "web platform URL cases not found at " << path;
    return {};
  }
  return load_cases(path);
}

// Every case without a base whose input starts with a special scheme.
TEST(UrlWpt, SpecialSchemesWithoutBase) {
  auto cases = wpt_cases();
  ASSERT_FALSE(cases.empty());
  int checked = 0;
  for (const Value& c : cases) {
    const bool no_base = c["base"].is_null() || c["base"] == "about:blank";
    if (!no_base || !starts_with_special_scheme(c["input"].get<std::string>())) continue;
    check_case(c, nullptr, case_name(c));
    ++checked;
  }
  // A lower bound on the cases compared, so that a filter that stops matching does not let the
  // test pass on next to nothing.
  EXPECT_GE(checked, 270);
}

// The rest of the file: relative references against a base, other schemes.
TEST(UrlWpt, EveryOtherCase) {
  auto cases = wpt_cases();
  ASSERT_FALSE(cases.empty());
  EXPECT_GE(cases.size(), 600u);
  // Nothing is filtered here, so an input that starts_with_special_scheme turns down, such as one
  // with a leading space, is still checked.
  for (const Value& c : cases) {
    const std::string name = case_name(c);
    if (c["base"].is_null()) {
      check_case(c, nullptr, name);
      continue;
    }
    auto base = base::parse_url(c["base"].get<std::string>());
    ASSERT_TRUE(base.has_value()) << name;
    check_case(c, &*base, name);
  }
}

// The same inputs through Node's URL and URLSearchParams (url_node_table.mjs).
TEST(UrlNode, MatchesNodeTable) {
  auto cases = load_cases(VELLAMOR_TEST_SOURCE_DIR "/base/url_node_cases.json");
  ASSERT_GE(cases.size(), 150u);
  for (const Value& c : cases) {
    const std::string name = "input " + c["input"].dump();
    check_case(c, nullptr, name);
    if (c.value("failure", false)) continue;
    // Parsed again because check_case does not hand out its URL.
    auto url = base::parse_url(c["input"].get<std::string>());
    ASSERT_TRUE(url.has_value()) << name;
    Value pairs = Value::array();
    // An absent query and an empty one both give no pairs. Comparing arrays of pairs as JSON text
    // makes order and repeats count.
    for (auto& [k, v] : base::parse_form_urlencoded(url->query.value_or(""))) pairs.push_back(Value::array({k, v}));
    EXPECT_EQ(pairs.dump(), c["searchParams"].dump()) << name;
  }
}

TEST(Url, ExposesTheParts) {
  // The path walks a, ., b, .., c: the single dot goes and the double dot takes b with it, leaving
  // a and c. The host is lower-cased, while the escape in the user name stays encoded.
  auto url = base::parse_url("HTTPS://Us%65r:pw@[2001:DB8::1]:8443/a/./b/../c?x=1+2#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "Us%65r");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "[2001:db8::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(url->query, "x=1+2");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->origin(), "https://[2001:db8::1]:8443");
  EXPECT_EQ(url->href(), "https://Us%65r:pw@[2001:db8::1]:8443/a/c?x=1+2#frag");
}

TEST(Url, AbsentAndEmptyPartsDiffer) {
  struct Case {
    const char* input;
    bool host, query, fragment;
  };
  const Case cases[] = {
      {"http://a/", true, false, false},
      {"http://a/?#", true, true, true},
      {"mailto:x", false, false, false},
      {"file:///x", true, false, false},
      {"foo:/x?", false, true, false},
  };
  for (const Case& c : cases) {
    auto url = base::parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->host.has_value(), c.host) << c.input;
    EXPECT_EQ(url->query.has_value(), c.query) << c.input;
    EXPECT_EQ(url->fragment.has_value(), c.fragment) << c.input;
  }
  auto file = base::parse_url("file:///x");
  EXPECT_EQ(file->host, "");
}

TEST(Url, FailsWithItsMessage) {
  // 65536 is one more than the largest port number.
  for (const char* input : {"", "not a url", "http://", "http://a:65536/", "http://[::1/", "http://a b/"}) {
    auto url = base::parse_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), "URL 无效") << input;
  }
}

TEST(Url, InvalidUtf8IsReadAsReplacementCharacters) {
  // In path, query and fragment a bad subpart becomes U+FFFD, written as %EF%BF%BD; the truncated
  // E4 B8 gives just one. In a host the same byte makes the whole parse fail.
  auto url = base::parse_url("http://a/\xFF?\xC3#\xE4\xB8");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://a/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(base::parse_url("http://\xFF.com/").has_value());
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(base::default_port("http"), 80);
  EXPECT_EQ(base::default_port("https"), 443);
  EXPECT_EQ(base::default_port("ws"), 80);
  EXPECT_EQ(base::default_port("wss"), 443);
  EXPECT_EQ(base::default_port("ftp"), 21);
  // The lookup expects the scheme in lower case, the form in which a parsed Url holds it.
  EXPECT_EQ(base::default_port("file"), std::nullopt);
  EXPECT_EQ(base::default_port("HTTP"), std::nullopt);
}

TEST(UrlForm, SplitsAndDecodes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* query;
    Pairs pairs;
  };
  // Splitting and the change of plus to space come before the percent escapes are decoded, so
  // "a%2Bb" gives "a+b" and not "a b".
  const Case cases[] = {
      {"empty", "", {}},
      {"only separators", "&&&", {}},
      {"name without value", "a", {{"a", ""}}},
      {"first equals splits", "a=b=c", {{"a", "b=c"}}},
      {"plus is a space", "a+b=c+d", {{"a b", "c d"}}},
      {"encoded plus stays", "a%2Bb=1", {{"a+b", "1"}}},
      {"percent escapes", "%61%5F%6B=%E4%B8%AD", {{"a_k", "中"}}},
      {"bad escapes kept", "%zz=%4", {{"%zz", "%4"}}},
      {"invalid UTF-8 replaced", "%FF=%E4%B8", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
      {"order and repeats kept", "b=1&a=2&b=3", {{"b", "1"}, {"a", "2"}, {"b", "3"}}},
      {"empty names", "=x&=", {{"", "x"}, {"", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(base::parse_form_urlencoded(c.query), c.pairs) << c.name;
}

}  // namespace
