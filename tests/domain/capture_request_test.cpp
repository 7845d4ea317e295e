// The website-capture argument, read from a parsed value only.
#include <gtest/gtest.h>

#include <string>

#include "domain/capture_request.h"

namespace {

struct Case {
  const char* name;
  std::string json;
  std::string expected;  // the members, or "ERROR " and the start of the failure
};

// The four members as "title|url|favicon|identityId", favicon "-" when there
// is none; or "ERROR " and the reader's failure.
std::string read(const std::string& json) {
  auto value = base::json::parse(json);
  if (!value) return "BAD TEST INPUT";
  auto r = base::json::from_value<domain::CaptureRequest>(*value);
  if (!r) return "ERROR " + r.error();
  return r->title + "|" + r->url + "|" + (r->favicon ? *r->favicon : "-") + "|" + r->identity_id;
}

TEST(CaptureRequest, Reading) {
  const Case cases[] = {
      {"no favicon", R"({"title":"Shop","url":"https://shop.example/login","identityId":"e1"})",
       "Shop|https://shop.example/login|-|e1"},
      {"favicon null", R"({"title":"Shop","url":"https://shop.example","favicon":null,"identityId":"e1"})",
       "Shop|https://shop.example|-|e1"},
      {"favicon as text", R"({"title":"Shop","url":"u","favicon":"https://shop.example/f.ico","identityId":"e1"})",
       "Shop|u|https://shop.example/f.ico|e1"},
      {"favicon a number", R"({"title":"Shop","url":"u","favicon":1,"identityId":"e1"})",
       "ERROR invalid type: integer `1`, expected a string"},
      {"empty title", R"({"title":"","url":"u","identityId":"e1"})", "|u|-|e1"},
      {"title of white space is kept", R"({"title":"  \t","url":"u","identityId":"e1"})", "  \t|u|-|e1"},
      {"no title and no url", R"({"identityId":"e1"})", "ERROR missing field `title`"},
      {"no url", R"({"title":"t","identityId":"e1"})", "ERROR missing field `url`"},
      {"no identityId", R"({"title":"t","url":"u"})", "ERROR missing field `identityId`"},
      {"title null", R"({"title":null,"url":"u","identityId":"e1"})", "ERROR invalid type: null, expected a string"},
      {"a fifth key", R"({"title":"t","url":"u","identityId":"e1","tabId":3})",
       "ERROR unknown field `tabId`, expected one of `title`, `url`, `favicon`, `identityId`"},
      {"array of four", R"(["Shop","https://shop.example",null,"e1"])", "Shop|https://shop.example|-|e1"},
      {"array of four with a favicon", R"(["Shop","u","f","e1"])", "Shop|u|f|e1"},
      {"array of three", R"(["Shop","u","e1"])",
       "ERROR invalid length 3, expected struct CaptureRequest with 4 elements"},
      {"array of five", R"(["Shop","u",null,"e1","x"])", "ERROR invalid length 5"},
      {"text", R"("https://shop.example")", "ERROR invalid type: string"},
      {"null", "null", "ERROR invalid type: null, expected struct CaptureRequest"},
  };
  for (const Case& c : cases) {
    std::string got = read(c.json);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

}  // namespace
