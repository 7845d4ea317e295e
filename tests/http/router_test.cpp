/*
 * Drives http::Router directly, without a socket, by building request heads by hand and comparing
 * the status, headers and body of the answers. Three entry points are exercised: route decides
 * from the head alone, invoke handles a body, and answer takes both at once. The tests pin the
 * order of the checks: Host and Origin, then the token, then the body and its command. Each test
 * builds its own Fixture, whose dispatcher records what reaches it, so a test can also show that a
 * refused request ran nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "http/router.h"

namespace {

using http::Header;
using http::RequestHead;
using http::Response;

// 64 characters, so bearer below is 71 bytes with its 7-byte scheme prefix; the length cases in
// the token test are cut from that.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string bearer = "Bearer " + std::string(token);

struct Call {
  std::string command;
  std::string args;
};

// The router's dispatcher captures this Fixture's address, so a Fixture must stay where it was
// built: a copy would still record into the original. calls is declared first and so exists before
// the router that fills it.
struct Fixture {
  std::vector<Call> calls;
  http::Router router{"http://localhost:5011", token,
                      [this](const std::string& command, const base::json::Value& args)
                          -> std::expected<base::json::Value, std::string> {
                        // Recorded before the failure branch, so a failing command counts as a
                        // call too. Arguments are kept as compact text, which makes them easy to
                        // compare.
                        calls.push_back({command, base::json::compact(args)});
                        if (command == "fail") return std::unexpected(std::string("出错了"));
                        // The keys are out of order at both levels (b before a, d before c), so
                        // the replies expected below show that the router writes object keys
                        // sorted.
                        return base::json::parse(R"({"b":1,"a":{"d":[true],"c":null}})").value();
                      }};
};

// The default Host is the one the fixture's router accepts, so a test that is not about hosts gets
// past that check.
RequestHead head(std::string method, std::string target, std::vector<Header> headers = {{"Host", "localhost:5011"}}) {
  return RequestHead{std::move(method), std::move(target), std::move(headers)};
}

RequestHead invoke(std::vector<Header> extra = {}) {
  // Host must stay at index 0, because the host test overwrites headers[0]. Extra headers go after
  // these two, and the first of a repeated Host or Authorization is the one that counts.
  RequestHead h = head("POST", "/api/invoke", {{"Host", "localhost:5011"}, {"Authorization", bearer}});
  for (Header& e : extra) h.headers.push_back(std::move(e));
  return h;
}

std::string page() {
  std::string text(assets::find("/index.html")->text());
  // Replaces just the 5 bytes of the first "<html", so the tag's own attributes follow the mark.
  // If the stored page had no such tag, find would give npos and replace would throw.
  return text.replace(text.find("<html"), 5, "<html data-vellamor-host");
}

// Checks a plain-text refusal, including that Content-Type is its sole header. A failed ASSERT
// leaves this helper but not the calling test; it is there to keep headers[0] from being read when
// the list is empty.
void expect_text(const Response& r, int status, std::string_view body, std::string_view name) {
  EXPECT_EQ(r.status, status) << name;
  EXPECT_EQ(r.body, body) << name;
  ASSERT_EQ(r.headers.size(), 1u) << name;
  EXPECT_EQ(r.headers[0].name, "Content-Type") << name;
  EXPECT_EQ(r.headers[0].value, "text/plain; charset=UTF-8") << name;
}

TEST(Router, HostAndOriginMustMatchByteForByte) {
  Fixture f;
  // Header names match in any case but values do not, and the first of a repeated header decides.
  // Origin may be absent, yet once present it must match: an empty one is refused.
  struct Case {
    const char* name;
    std::vector<Header> headers;
    int status;
  } cases[] = {
      {"right host", {{"Host", "localhost:5011"}}, 200},
      {"header name in any case", {{"hOST", "localhost:5011"}}, 200},
      {"IPv4 literal", {{"Host", "127.0.0.1:5011"}}, 403},
      {"upper case", {{"Host", "LOCALHOST:5011"}}, 403},
      {"no port", {{"Host", "localhost"}}, 403},
      {"no host", {}, 403},
      {"empty host", {{"Host", ""}}, 403},
      {"first host wins", {{"Host", "localhost:5011"}, {"Host", "evil.example:5011"}}, 200},
      {"first host loses", {{"Host", "evil.example:5011"}, {"Host", "localhost:5011"}}, 403},
      {"right origin", {{"Host", "localhost:5011"}, {"Origin", "http://localhost:5011"}}, 200},
      {"origin with slash", {{"Host", "localhost:5011"}, {"Origin", "http://localhost:5011/"}}, 403},
      {"null origin", {{"Host", "localhost:5011"}, {"Origin", "null"}}, 403},
      {"empty origin", {{"Host", "localhost:5011"}, {"Origin", ""}}, 403},
      {"first origin wins", {{"Host", "localhost:5011"}, {"Origin", "http://x"}, {"Origin", "http://localhost:5011"}}, 403},
  };
  for (const Case& c : cases) {
    Response r = f.router.answer(head("GET", "/", c.headers), "");
    if (c.status == 403) expect_text(r, 403, "Forbidden", c.name);
    else EXPECT_EQ(r.status, c.status) << c.name;
  }
  // The checks come before the token: a right token does not pass a wrong Host.
  RequestHead h = invoke();
  h.headers[0].value = "127.0.0.1:5011";
  expect_text(f.router.answer(h, R"({"command":"x"})"), 403, "Forbidden", "invoke with a wrong host");
  EXPECT_TRUE(f.calls.empty());
}

// The expected Host leaves out port 80, as HTTP clients do for the default port, so "localhost"
// passes and "localhost:80" does not. The dispatchers are empty because no command is sent.
TEST(Router, ExpectedHostFollowsTheOrigin) {
  Fixture f;
  http::Router default_port("http://localhost:80", token, {});
  EXPECT_EQ(default_port.answer(head("GET", "/", {{"Host", "localhost"}}), "").status, 200);
  EXPECT_EQ(default_port.answer(head("GET", "/", {{"Host", "localhost:80"}}), "").status, 403);
  // An origin that cannot be parsed must not end up as an empty expected host, which an empty Host
  // header would then match.
  http::Router broken("not a url", token, {});
  EXPECT_EQ(broken.answer(head("GET", "/", {{"Host", ""}}), "").status, 403);
}

TEST(Router, PageFilesWithPolicyAndHostMark) {
  Fixture f;
  for (const char* target : {"/", "/index.html", "//index.html", "/index.html?x=1", "/?a=b"}) {
    Response r = f.router.answer(head("GET", target), "");
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, page()) << target;
    // page() derives its text from the stored file, so the finished tag is also spelled out here,
    // independent of that helper.
    EXPECT_NE(r.body.find("<html data-vellamor-host lang=\"zh-CN\">"), std::string::npos) << target;
    ASSERT_EQ(r.headers.size(), 3u) << target;
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[0].value, "text/html; charset=utf-8");
    EXPECT_EQ(r.headers[1].name, "Cache-Control");
    EXPECT_EQ(r.headers[1].value, "no-store");
    EXPECT_EQ(r.headers[2].name, "Content-Security-Policy");
    EXPECT_EQ(r.headers[2].value,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'");
  }
  // Every other file as stored, typed by its ending.
  for (const assets::File& file : assets::all()) {
    // Its body carries the mark and so differs from the stored text.
    if (file.path == "/index.html") continue;
    Response r = f.router.answer(head("GET", std::string(file.path)), "");
    EXPECT_EQ(r.status, 200) << file.path;
    EXPECT_EQ(r.body, file.text()) << file.path;
    EXPECT_EQ(r.headers[0].value, file.content_type) << file.path;
  }
}

// Targets are looked up literally: "%2E" is not decoded, ".." is not resolved and case matters.
// GET on /api/invoke is treated as a missing file (404), while other methods there, even
// lower-case "post", give 405.
TEST(Router, NotFoundAndMethodNotAllowed) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/mark%2Esvg", 404},       {"GET", "//", 404},          {"GET", "/api/invoke", 404},
      {"GET", "/nothing", 404},          {"GET", "/assets", 404},     {"GET", "/MARK.SVG", 404},
      {"GET", "/assets/../mark.svg", 404}, {"GET", "http://localhost:5011/", 404},
      {"PUT", "/api/invoke", 405},       {"HEAD", "/", 405},          {"POST", "/", 405},
      {"get", "/", 405},                 {"OPTIONS", "/index.html", 405},
      {"post", "/api/invoke", 405},
  };
  for (const Case& c : cases) {
    std::string name = std::string(c.method) + " " + c.target;
    expect_text(f.router.answer(head(c.method, c.target), ""), c.status,
                c.status == 404 ? "Not found" : "Method not allowed", name);
  }
  EXPECT_TRUE(f.calls.empty());
}

// The heads carry no Authorization, so this also shows that the runtime answer needs no token.
TEST(Router, RuntimeAnswersEveryMethod) {
  Fixture f;
  for (const char* method : {"GET", "DELETE", "POST", "HEAD", "PATCH"}) {
    for (const char* target : {"/api/runtime", "/api/runtime?x"}) {
      Response r = f.router.answer(head(method, target), "ignored");
      EXPECT_EQ(r.status, 200) << method;
      EXPECT_EQ(r.body, R"({"persistent":true,"platform":"web"})") << method;
      ASSERT_EQ(r.headers.size(), 2u);
      EXPECT_EQ(r.headers[0].value, "application/json");
      EXPECT_EQ(r.headers[1].name, "Cache-Control");
      EXPECT_EQ(r.headers[1].value, "no-store");
    }
  }
}

// route sees no body. ReadBody means the caller should now read one, while a Response is final, so
// a wrong token is refused before any body is read.
TEST(Router, TokenIsCheckedBeforeTheBodyIsAskedFor) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<Header> headers;
    bool passes;
  } cases[] = {
      {"right", {{"Authorization", bearer}}, true},
      {"lower-case scheme", {{"Authorization", "bearer " + std::string(token)}}, false},
      {"scheme alone", {{"Authorization", "Bearer "}}, false},
      {"none", {}, false},
      {"two spaces", {{"Authorization", "Bearer  " + std::string(token)}}, false},
      {"one byte short", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, false},
      {"one byte more", {{"Authorization", bearer + "0"}}, false},
      {"last byte changed", {{"Authorization", bearer.substr(0, bearer.size() - 1) + "e"}}, false},
      {"first header counts", {{"Authorization", "Basic x"}, {"Authorization", bearer}}, false},
  };
  for (const Case& c : cases) {
    RequestHead h = head("POST", "/api/invoke", c.headers);
    // The cases list no Host; without this one they would stop at 403 and the token would not be
    // looked at.
    h.headers.insert(h.headers.begin(), Header{"Host", "localhost:5011"});
    auto routed = f.router.route(h);
    if (c.passes) {
      EXPECT_TRUE(std::holds_alternative<http::Router::ReadBody>(routed)) << c.name;
    } else {
      // Must end the test on failure, since std::get throws when the variant holds ReadBody.
      ASSERT_TRUE(std::holds_alternative<Response>(routed)) << c.name;
      expect_text(std::get<Response>(routed), 401, "Unauthorized", c.name);
    }
  }
  EXPECT_TRUE(std::holds_alternative<http::Router::ReadBody>(f.router.route(invoke())));
  RequestHead with_query = invoke();
  with_query.target = "/api/invoke?x=1";
  EXPECT_TRUE(std::holds_alternative<http::Router::ReadBody>(f.router.route(with_query)));
}

// Command failures are reported inside the JSON with status 200. Text that does not parse gives
// one error, and valid JSON without a string command gives another. The million open brackets
// check that deep nesting is refused as bad format instead of exhausting the stack.
TEST(Router, Envelope) {
  Fixture f;
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {"", R"({"error":"请求格式无效","ok":false})"},
      {"{", R"({"error":"请求格式无效","ok":false})"},
      {"{\"command\":\"x\"} x", R"({"error":"请求格式无效","ok":false})"},
      {std::string(1'000'000, '['), R"({"error":"请求格式无效","ok":false})"},
      {"[]", R"({"error":"命令缺失","ok":false})"},
      {"\"lock_vault\"", R"({"error":"命令缺失","ok":false})"},
      {R"({"command":5})", R"({"error":"命令缺失","ok":false})"},
      {R"({"args":{}})", R"({"error":"命令缺失","ok":false})"},
      {R"({"command":null})", R"({"error":"命令缺失","ok":false})"},
      {R"({"command":"fail"})", R"({"error":"出错了","ok":false})"},
      {R"({"command":"x","args":[1],"other":2})", R"({"data":{"a":{"c":null,"d":[true]},"b":1},"ok":true})"},
  };
  for (const Case& c : cases) {
    Response r = f.router.answer(invoke(), c.body);
    // The label is cut to 40 bytes because one body is a million bytes long.
    EXPECT_EQ(r.status, 200) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 40);
    EXPECT_EQ(r.headers[0].value, "application/json");
  }
  // Of the eleven bodies, just the last two name a command and reach the dispatcher.
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.calls[0].command, "fail");
  EXPECT_EQ(f.calls[0].args, "null");  // no `args`: null
  EXPECT_EQ(f.calls[1].args, "[1]");
}

// Calls invoke directly, past the head checks, with a body of exactly max_body bytes (134,217,728)
// and then one more.
TEST(Router, BodyLimitIsExactly128MiB) {
  Fixture f;
  std::string body;
  // Room for the extra byte is taken up front, so the later push_back need not copy the whole
  // buffer.
  body.reserve(http::max_body + 1);
  body = R"({"command":"x"})";
  body.resize(http::max_body, ' ');  // white space after the value is allowed
  EXPECT_EQ(f.router.invoke(body).body, R"({"data":{"a":{"c":null,"d":[true]},"b":1},"ok":true})");
  body.push_back(' ');
  EXPECT_EQ(f.router.invoke(body).body, R"({"error":"请求超过容量限制","ok":false})");
  // nullopt stands for a body that was not read, and it gets the same error as one over the limit.
  EXPECT_EQ(f.router.invoke(std::nullopt).body, R"({"error":"请求超过容量限制","ok":false})");
  // The one call is the body at the limit; the other two were refused before dispatch.
  EXPECT_EQ(f.calls.size(), 1u);
}

}  // namespace
