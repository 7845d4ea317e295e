// The chat transport against the model-server double: the request bodies
// byte for byte, the address and the authorization header, and every reply
// the model server can give.
#include "ai/chat.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <sstream>

#include "ai/client.h"
#include "peers/model_peer.h"
#include "support/closed_port.h"

namespace {

using namespace std::chrono_literals;
using ai::AiConfig;
using ai::ChatRequest;
using base::json::Value;

// Sends chat requests to an in-process model server and compares what arrived there and what came
// back with exact expectations. The tests start from one parsed request, which fixture() points at
// the peer, and change just the part under test. In the table-driven tests that send, peer.reset()
// comes before each case, so that the recorded requests and scripted replies of one case can't
// reach the next. Time limits, the local address and the CPU affinity are overridden by scoped
// objects that have to outlive the calls they affect.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The request the golden bodies were made from: a schema whose properties
// arrive out of order, Chinese text, two messages.
const char* const request_text = R"({
  "config": {"kind": "ollama", "baseUrl": "", "model": "llama3.1:8b", "apiKey": "", "responseFormat": "prompt"},
  "messages": [
    {"role": "system", "content": "只返回 JSON。\n\"引号\""},
    {"content": "域名 example.com 在 Cloudflare 续费，每年 10 美元", "role": "user"}
  ],
  "schema": {"type": "object", "properties": {"zeta": {"type": "string"}, "alpha": {"type": "number"}}, "required": ["alpha"]}
})";

ChatRequest fixture(const peers::ModelPeer& peer, std::string kind = "ollama", std::string format = "prompt") {
  auto request = base::json::from_text<ChatRequest>(request_text);
  EXPECT_TRUE(request) << request.error();
  request->config.kind = kind;
  request->config.response_format = format;
  request->config.base_url = peer.url();
  // This kind gets its version segment from the base address: the client appends /chat/completions
  // to it, which gives the target /v1/chat/completions.
  if (kind == "openai-compatible") {
    request->config.base_url = peer.url() + "/v1";
    request->config.model = "gpt-4o-mini";
  }
  // The local kind works with a fixed address and a supported model, so the peer's address can't
  // be put in the request. A test that sends this kind must hold a ScopedLocalAddress with the
  // peer's URL, or the request won't reach the peer.
  if (kind == "local") {
    request->config.base_url = std::string(ai::local_base_url);
    request->config.model = std::string(ai::local_model_small);
  }
  // Dereferencing the expected gives an lvalue, so without the move the whole request would be
  // copied.
  return std::move(*request);
}

// Pins the calling thread to its first two CPUs while it lives, so that the
// thread count in a body is 2 whatever the machine.
class TwoCpus {
 public:
  TwoCpus() {
    // The original mask is kept for two uses: to choose CPUs the thread may really run on, and to
    // restore it in the destructor.
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    // Takes the lowest two CPUs of the allowed mask, not simply 0 and 1: from a mask of 3, 5 and 7
    // it takes 3 and 5.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    // With a single allowed CPU the affinity isn't touched and ok() is false, which lets the test
    // skip itself instead of failing.
    ok_ = taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(Chat, RequestBodiesMatchTheGoldenFiles) {
  TwoCpus pinned;
  if (!pinned.ok()) GTEST_SKIP() << "needs two CPUs";
  // Stops here if the pinning had no effect on the count; otherwise the golden comparisons would
  // fail with a less clear cause.
  ASSERT_EQ(ai::cpu_threads(), 2u);
  peers::ModelPeer peer;
  ai::testing::ScopedLocalAddress local(peer.url());
  // Nine combinations, three kinds by three formats, each with its own golden file.
  for (std::string kind : {"ollama", "local", "openai-compatible"}) {
    for (std::string format : {"prompt", "json_schema", "json_object"}) {
      const std::string name = kind + "-" + format;
      peer.reset();
      auto reply = ai::chat(fixture(peer, kind, format));
      ASSERT_TRUE(reply) << name << ": " << reply.error();
      // The peer's unscripted reply carries the text {}, for both the Ollama and the
      // OpenAI-compatible shape.
      EXPECT_EQ(*reply, "{}") << name;
      auto got = peer.requests();
      ASSERT_EQ(got.size(), 1u) << name;
      EXPECT_EQ(got[0].method, "POST") << name;
      EXPECT_EQ(got[0].target, kind == "openai-compatible" ? "/v1/chat/completions" : "/api/chat") << name;
      EXPECT_EQ(got[0].header("Content-Type"), "application/json") << name;
      // The pair ollama and prompt reads chat-ollama-prompt.json. Line feeds at the end of the
      // file are dropped before the comparison, because the body has none; every other byte
      // counts.
      std::string golden = read_file(std::string(VELLAMOR_TEST_SOURCE_DIR) + "/ai/golden/chat-" + name + ".json");
      while (golden.ends_with('\n')) golden.pop_back();
      EXPECT_EQ(got[0].body, golden) << name;
    }
  }
}

TEST(Chat, AddressAndAuthorization) {
  peers::ModelPeer peer;
  struct Case {
    const char* name;
    std::string kind;
    std::string base_suffix;
    std::string key;
    std::string target;
    // No value means that the header must be absent, which is different from a header with empty
    // text.
    std::optional<std::string> authorization;
  } cases[] = {
      {"three trailing slashes", "ollama", "///", "", "/api/chat", std::nullopt},
      {"base path kept", "openai-compatible", "/v1/", "", "/v1/chat/completions", std::nullopt},
      // The address is the parse's serialisation: the tab is dropped, the
      // dot segment resolved, as they were when the address was checked.
      {"parsed, not raw", "openai-compatible", "/v\t1/x/../", "", "/v1/chat/completions", std::nullopt},
      {"one-letter key, Ollama-style", "ollama", "", "k", "/api/chat", "Bearer k"},
      {"one-letter key, OpenAI-compatible", "openai-compatible", "/v1", "k", "/v1/chat/completions", "Bearer k"},
  };
  for (const Case& c : cases) {
    peer.reset();
    ChatRequest request = fixture(peer, c.kind);
    // Replaces the address set by fixture(), including the /v1 it adds for the OpenAI-compatible
    // kind, so each suffix states its whole path.
    request.config.base_url = peer.url() + c.base_suffix;
    request.config.api_key = base::SecretString(c.key);
    ASSERT_TRUE(ai::chat(request)) << c.name;
    auto got = peer.requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].target, c.target) << c.name;
    EXPECT_EQ(got[0].header("Authorization"), c.authorization) << c.name;
  }

  // A key that would split the header sends nothing at all.
  peer.reset();
  ChatRequest split = fixture(peer);
  split.config.api_key = base::SecretString("sk-1\r\nX-Injected: yes");
  // The caller gets the same message as for a refused port; the empty request list below shows
  // that nothing reached the peer.
  EXPECT_EQ(ai::chat(split), std::unexpected(std::string(ai::msg_unreachable)));
  EXPECT_TRUE(peer.requests().empty());
}

TEST(Chat, RequestChecksRunBeforeAnythingIsSent) {
  peers::ModelPeer peer;
  const std::string invalid(ai::msg_request_invalid);
  // A schema whose compact text is exactly n bytes: {"d":"xxx..."}.
  auto schema_of = [](std::size_t n) { return Value{{"d", std::string(n - 8, 'x')}}; };
  struct Case {
    const char* name;
    // Each change breaks or stretches one property of a request that would otherwise be sent, so a
    // refusal can be traced to that property. The limits are tested in pairs: 100,000 bytes pass
    // and 100,001 don't, four messages pass and five don't.
    std::function<void(ChatRequest&)> change;
    std::string expected;  // empty: sent
  } cases[] = {
      {"no message", [](ChatRequest& r) { r.messages.clear(); }, invalid},
      {"five messages", [](ChatRequest& r) { r.messages.resize(5, r.messages[1]); }, invalid},
      {"four messages", [](ChatRequest& r) { r.messages.resize(4, r.messages[1]); }, ""},
      {"assistant role", [](ChatRequest& r) { r.messages[1].role = "assistant"; }, invalid},
      {"role in capitals", [](ChatRequest& r) { r.messages[0].role = "System"; }, invalid},
      {"content of 100,001 bytes", [](ChatRequest& r) { r.messages[1].content = std::string(100'001, 'a'); }, invalid},
      {"content of 100,000 bytes", [](ChatRequest& r) { r.messages[1].content = std::string(100'000, 'a'); }, ""},
      {"empty content", [](ChatRequest& r) { r.messages[1].content = ""; }, ""},
      {"schema of 100,000 bytes", [&](ChatRequest& r) { r.schema = schema_of(100'000); }, ""},
      {"schema of 100,001 bytes", [&](ChatRequest& r) { r.schema = schema_of(100'001); }, invalid},
      {"schema that cannot be written", [](ChatRequest& r) { r.schema = Value{{"d", std::string("\xff")}}; },
       std::string(ai::msg_schema_invalid)},
      {"invalid configuration", [](ChatRequest& r) { r.config.kind = "other"; }, std::string(ai::msg_config_invalid)},
      {"remote http", [](ChatRequest& r) { r.config.base_url = "http://example.com"; },
       std::string(ai::msg_https_required)},
  };
  for (const Case& c : cases) {
    peer.reset();
    ChatRequest request = fixture(peer);
    c.change(request);
    auto reply = ai::chat(request);
    if (c.expected.empty()) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(peer.requests().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(reply, std::unexpected(c.expected)) << c.name;
      // The right message alone isn't enough: a check that ran after sending would give the same
      // text but leave a request here.
      EXPECT_TRUE(peer.requests().empty()) << c.name;
    }
  }
  // In the prompt format the body has no format key at all, although the request does carry a
  // schema.
  ASSERT_EQ(ai::chat_body(fixture(peer), 2).find("\"format\""), std::string::npos);
  ChatRequest null_schema = fixture(peer, "ollama", "json_schema");
  // With json_schema a null schema is still written, as "format":null. It isn't treated like a
  // missing key.
  null_schema.schema = nullptr;
  EXPECT_TRUE(ai::chat_body(null_schema, 2).starts_with("{\"format\":null,\"keep_alive\":\"10m\","));
}

TEST(Chat, EveryReplyGetsItsMessage) {
  peers::ModelPeer peer;
  // Keeps the case that hangs short. The other cases have to finish within the same 400 ms,
  // including the one that reads 1,048,576 bytes.
  ai::testing::ScopedTimeLimit quick(400ms);
  auto json = [](const Value& v, int status = 200) { return peers::json_reply(v, status); };
  auto text = [](std::string body, int status = 200) {
    peers::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // Spaces after a JSON value are legal, so the body stays valid at any size and only the size
  // limit can refuse it. The size must not be smaller than the object itself, or the subtraction
  // wraps around.
  auto padded = [](std::size_t size) {
    peers::Reply r = peers::json_reply(Value{{"message", Value{{"content", "ok"}}}});
    r.body.append(size - r.body.size(), ' ');
    return r;
  };
  peers::Reply redirect = text("", 302);
  // If the client followed this, the peer would see a second request and the message would no
  // longer name status 302.
  redirect.headers.emplace_back("Location", "/elsewhere");
  peers::Reply hang;
  hang.hang = true;
  peers::Reply cut = padded(1000);
  // The reply stops after 10 of its 1000 bytes. That has to be reported as a failed read, not as
  // text that isn't JSON.
  cut.cut_after = 10;

  const std::string http302 = "模型返回 HTTP 302；请检查地址、模型名称和兼容格式";
  struct Case {
    const char* name;
    std::string kind;
    std::optional<peers::Reply> reply;  // none: nothing listens at the address
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"302 is not followed", "ollama", redirect, std::unexpected(http302)},
      {"500", "ollama", text("{}", 500), std::unexpected("模型返回 HTTP 500；请检查地址、模型名称和兼容格式")},
      {"hang", "ollama", hang, std::unexpected(std::string(ai::msg_timed_out))},
      {"refused port", "ollama", std::nullopt, std::unexpected(std::string(ai::msg_unreachable))},
      {"body cut short", "ollama", cut, std::unexpected(std::string(ai::msg_read_failed))},
      {"1,048,576 bytes", "ollama", padded(1'048'576), "ok"},
      {"1,048,577 bytes", "ollama", padded(1'048'577), std::unexpected(std::string(ai::msg_too_large))},
      {"two letters", "ollama", text("ab"), std::unexpected(std::string(ai::msg_not_json))},
      {"two JSON values", "ollama", text("{} {}"), std::unexpected(std::string(ai::msg_not_json))},
      {"nested 200 deep", "ollama", text(std::string(200, '[') + std::string(200, ']')),
       std::unexpected(std::string(ai::msg_not_json))},
      {"no message", "ollama", json(Value{{"done", true}}), std::unexpected(std::string(ai::msg_no_text))},
      {"content a number", "ollama", json(Value{{"message", Value{{"content", 1}}}}),
       std::unexpected(std::string(ai::msg_no_text))},
      {"choices empty", "openai-compatible", json(Value{{"choices", Value::array()}}),
       std::unexpected(std::string(ai::msg_no_text))},
      {"empty text", "ollama", json(Value{{"message", Value{{"content", ""}}}}),
       std::unexpected(std::string(ai::msg_output_size))},
      {"text of 100,001 bytes", "ollama", json(Value{{"message", Value{{"content", std::string(100'001, 'a')}}}}),
       std::unexpected(std::string(ai::msg_output_size))},
      {"spaces kept", "ollama", json(Value{{"message", Value{{"content", "  {} \n"}}}}), "  {} \n"},
      {"OpenAI-compatible text", "openai-compatible",
       json(Value{{"choices", Value::array({Value{{"message", Value{{"content", "提案"}}}}})}}), "提案"},
  };
  for (const Case& c : cases) {
    peer.reset();
    ChatRequest request = fixture(peer, c.kind);
    // The star makes the reply apply whatever path the kind uses. Cases without a reply get an
    // address with a closed port instead, so the connection itself fails.
    if (c.reply) peer.script("*", *c.reply);
    else request.config.base_url = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    // Compares the whole expected, so a success with the right text and a failure with the right
    // message are both checked in one step.
    EXPECT_EQ(ai::chat(request), c.expected) << c.name;
  }
}

TEST(Chat, ThreadCountIsTheAffinityCappedAtEight) {
  struct Case {
    long available;
    // Counts from 1 to 8 are taken as they are and 16 is cut to 8. Zero and negative counts, which
    // give no usable number, fall back to 4.
    unsigned threads;
  } cases[] = {{16, 8}, {8, 8}, {2, 2}, {1, 1}, {0, 4}, {-1, 4}};
  for (const Case& c : cases) EXPECT_EQ(ai::cpu_threads_for(c.available), c.threads) << c.available;
}

TEST(Chat, RequestReaderNamesTheRecords) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"config":{"kind":"ollama","baseUrl":"","model":"m","apiKey":"","responseFormat":"prompt"},"messages":[]})",
       "missing field `schema`"},
      {R"([{"kind":"ollama","baseUrl":"","model":"m","apiKey":"","responseFormat":"prompt"},[]])",
       "invalid length 2, expected struct ChatRequest with 3 elements"},
      {R"([["ollama","","m","","prompt"],[["user"]],null])", "invalid length 1, expected struct Message with 2 elements"},
      {R"([["ollama","","m","","prompt"],[{"role":"user","content":"x","extra":1}],null])", "unknown field `extra`"},
  };
  for (const Case& c : cases) {
    auto read = base::json::from_text<ChatRequest>(c.text);
    ASSERT_FALSE(read) << c.text;
    // Looks for a part of the error, since the reader may put more text around it.
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
  // Records can also be read from arrays, with the fields in their fixed order. The null at the
  // end counts as a schema that is present, whereas leaving the field out is an error.
  auto array_form = base::json::from_text<ChatRequest>(R"([["ollama","","m","","prompt"],[["user","x"]],null])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->messages[0].content, "x");
  EXPECT_TRUE(array_form->schema.is_null());
}

}  // namespace
