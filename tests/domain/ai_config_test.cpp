// The model configuration: its reading rules and every rule of its
// validation, as one table of configurations.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "ai/config.h"
#include "cloud/base_url.h"

namespace {

using ai::AiConfig;
using base::json::from_text;
using base::json::from_value;
using base::json::to_compact;

// ok marks a configuration that passes. The other names are the validator's own messages, so the
// table checks which rule refused and not how it is worded.
const std::string ok = "";
const std::string invalid(ai::msg_config_invalid);
const std::string cloud_fixed(ai::msg_cloud_fixed);
const std::string bad_url(ai::msg_url_invalid);
const std::string https(ai::msg_https_required);
const std::string local_fixed(ai::msg_local_fixed);

const std::string cloud_url(cloud::cloud_base_url);

// All five are strings, so a swapped pair would still compile: the order is kind, base URL, model,
// key, format.
AiConfig with(std::string kind, std::string base_url, std::string model, std::string key = "",
              std::string format = "json_object") {
  return {std::move(kind), std::move(base_url), std::move(model), std::move(key), std::move(format)};
}
AiConfig local(std::string base_url, std::string model = "qwen3.5:4b-q4_K_M", std::string key = "") {
  return with("local", std::move(base_url), std::move(model), std::move(key));
}
AiConfig ollama(std::string base_url) { return with("ollama", std::move(base_url), "llama3"); }
AiConfig openai(std::string base_url, std::string key = "sk-test") {
  return with("openai-compatible", std::move(base_url), "gpt-4o-mini", std::move(key));
}
// Without arguments this is the combination that passes; a cloud case hands in the one part that
// differs, so the refusal comes from that part.
AiConfig cloud(std::string base_url = cloud_url, std::string model = "qwen3.7-flash-2026-07-15",
               std::string key = "") {
  return with("cloud", std::move(base_url), std::move(model), std::move(key));
}

// The character takes three bytes in UTF-8, which tells a limit on bytes from one on characters:
// 66 make 198 bytes and stay within 200, 67 make 201 and do not.
std::string han(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "模";
  return s;
}

TEST(AiConfig, Default) {
  AiConfig d = AiConfig::default_();
  // Compared as text, this fixes the names and order of the fields as well as their values.
  // to_compact writes them in declared order, kind first; the route through to_value, tested under
  // Reading, sorts by name, so the same record gives two different texts.
  EXPECT_EQ(to_compact(d),
            R"({"kind":"local","baseUrl":"http://127.0.0.1:11435","model":"qwen3.5:4b-q4_K_M","apiKey":"","responseFormat":"json_object"})");
  EXPECT_TRUE(AiConfig::validate(d));
}

// The cases are grouped in the order of the checks, and the first rule that fails picks the
// message, so moving a check changes answers. A cloud configuration with an 8193-byte key gets the
// general refusal, since key length (4) comes before the cloud rule (6), while a one-letter key
// gets the cloud message. A cloud URL that cannot be parsed gets the cloud message too, as parsing
// is step 7, and a local URL with a query fails at 8, before the local rule at 9.
TEST(AiConfig, Validate) {
  struct Case {
    const char* name;
    AiConfig config;
    std::string expected;
  };
  const Case cases[] = {
      // 1. kind
      {"kind Local", with("Local", "http://127.0.0.1:11435", "qwen3.5:4b-q4_K_M"), invalid},
      {"kind openai", with("openai", "https://api.example", "m"), invalid},
      {"empty kind", with("", "https://api.example", "m"), invalid},
      // 2, 3. model
      {"model of spaces only", with("ollama", "http://localhost:11434", "   "), invalid},
      {"model of ideographic spaces only", with("ollama", "http://localhost:11434", "\u3000"), invalid},
      {"empty model", with("ollama", "http://localhost:11434", ""), invalid},
      {"model of 200 bytes", with("ollama", "http://localhost:11434", std::string(200, 'm')), ok},
      {"model of 201 bytes", with("ollama", "http://localhost:11434", std::string(201, 'm')), invalid},
      {"model of 66 Chinese characters", with("ollama", "http://localhost:11434", han(66)), ok},
      {"model of 67 Chinese characters", with("ollama", "http://localhost:11434", han(67)), invalid},
      {"model with spaces around", with("ollama", "http://localhost:11434", " llama3 "), ok},
      // 4. key
      {"key of 8192 bytes", openai("https://api.example/v1", std::string(8192, 'k')), ok},
      {"key of 8193 bytes", openai("https://api.example/v1", std::string(8193, 'k')), invalid},
      {"empty key for openai-compatible", openai("https://api.example/v1", ""), ok},
      {"key of spaces is kept", openai("https://api.example/v1", "  "), ok},
      // 5. response format
      {"format json_schema", with("ollama", "http://localhost:11434", "m", "", "json_schema"), ok},
      {"format prompt", with("ollama", "http://localhost:11434", "m", "", "prompt"), ok},
      {"format JSON_OBJECT", with("ollama", "http://localhost:11434", "m", "", "JSON_OBJECT"), invalid},
      {"format json", with("ollama", "http://localhost:11434", "m", "", "json"), invalid},
      {"bad format wins over a cloud key", with("cloud", cloud_url, "qwen3.7-flash-2026-07-15", "k", "x"), invalid},
      // 6. cloud
      {"cloud", cloud(), ok},
      {"cloud with a trailing slash", cloud(cloud_url + "/"), cloud_fixed},
      {"cloud with another model", cloud(cloud_url, "qwen3.7-flash"), cloud_fixed},
      {"cloud with a key", cloud(cloud_url, "qwen3.7-flash-2026-07-15", "k"), cloud_fixed},
      {"cloud with a 8193-byte key", cloud(cloud_url, "qwen3.7-flash-2026-07-15", std::string(8193, 'k')),
       invalid},
      {"cloud with no URL at all", cloud("not a url"), cloud_fixed},
      {"cloud with an empty base URL", cloud(""), cloud_fixed},
      {"cloud with the scheme in capitals", cloud("HTTPS" + cloud_url.substr(5)), cloud_fixed},
      {"cloud with a blank model", cloud(cloud_url, " "), invalid},
      // 7. parse
      {"empty base URL", ollama(""), bad_url},
      {"empty base URL for local", local(""), bad_url},
      {"empty base URL for openai-compatible", openai(""), bad_url},
      {"http without a host", ollama("http://"), bad_url},
      {"relative base URL", ollama("/api"), bad_url},
      {"host only", ollama("localhost:11434"), https},  // "localhost:" reads as a scheme
      // 8. https, or http to a loopback host
      {"ollama on localhost", ollama("http://localhost:11434"), ok},
      {"ollama on LocalHost", ollama("http://LocalHost:11434"), ok},
      {"ollama on 127.0.0.1", ollama("http://127.0.0.1:11434/"), ok},
      {"ollama on 127.1 (written 127.0.0.1)", ollama("http://127.1:11434"), ok},
      {"ollama on [::1]", ollama("http://[::1]:11434"), ok},
      {"ollama on the long IPv6 loopback", ollama("http://[0:0:0:0:0:0:0:1]:11434"), ok},
      {"ollama on a compressed IPv6 loopback", ollama("http://[0:0::1]:11434"), ok},
      {"ollama on 127.0.0.2", ollama("http://127.0.0.2:11434"), https},
      {"ollama on a private address", ollama("http://192.168.1.20:11434"), https},
      {"ollama on localhost.example", ollama("http://localhost.example:11434"), https},
      {"ollama on 0.0.0.0", ollama("http://0.0.0.0:11434"), https},
      {"ollama over https anywhere", ollama("https://gpu.example:8443/ollama"), ok},
      {"http scheme in capitals to localhost", ollama("HTTP://localhost:11434"), ok},
      {"ws scheme", ollama("ws://localhost:11434"), https},
      {"a scheme without host", ollama("mailto:me@example.com"), https},
      {"openai with a path", openai("https://api.example/v1"), ok},
      {"openai with a user name", openai("https://me@api.example/v1"), https},
      {"openai with a password", openai("https://:pw@api.example/v1"), https},
      {"openai with a bare ?", openai("https://api.example/v1?"), https},
      {"openai with a bare #", openai("https://api.example/v1#"), https},
      {"openai with a query", openai("https://api.example/v1?x=1"), https},
      {"openai over http", openai("http://api.example/v1"), https},
      // 9. local
      {"local", local("http://127.0.0.1:11435"), ok},
      {"local with one slash", local("http://127.0.0.1:11435/"), ok},
      {"local with two slashes", local("http://127.0.0.1:11435//"), ok},
      {"local small model", local("http://127.0.0.1:11435", "qwen3.5:2b-q4_K_M"), ok},
      {"local on localhost", local("http://localhost:11435"), local_fixed},
      {"local with the scheme in capitals", local("HTTP://127.0.0.1:11435"), local_fixed},
      {"local over https", local("https://127.0.0.1:11435"), local_fixed},
      {"local on another port", local("http://127.0.0.1:11434"), local_fixed},
      {"local with a path", local("http://127.0.0.1:11435/api"), local_fixed},
      {"local model with a space", local("http://127.0.0.1:11435", "qwen3.5:4b-q4_K_M "), local_fixed},
      {"local other model", local("http://127.0.0.1:11435", "llama3"), local_fixed},
      {"local with a key", local("http://127.0.0.1:11435", "qwen3.5:4b-q4_K_M", "k"), local_fixed},
      {"local with a query", local("http://127.0.0.1:11435?x"), https},
      {"local on a remote host over http", local("http://192.168.1.2:11435"), https},
  };
  for (const Case& c : cases) {
    auto r = AiConfig::validate(c.config);
    // A success has no error to read, so it is turned into the value of ok. EXPECT rather than
    // ASSERT lets the remaining cases run after a failure.
    EXPECT_EQ(r ? "" : r.error(), c.expected) << c.name;
  }
}

// Spaces and capitals are accepted but not removed, so a configuration that passed is not a
// normalised one: code reading base_url or model afterwards gets the text as entered. The object
// is not const, so a validator that trimmed in place would show here.
TEST(AiConfig, ValidateChangesNothing) {
  AiConfig c = with("ollama", " HTTP://LocalHost:11434/ ", " m ");
  EXPECT_TRUE(AiConfig::validate(c));
  EXPECT_EQ(c.base_url, " HTTP://LocalHost:11434/ ");
  EXPECT_EQ(c.model, " m ");
}

// Reading checks the shape and not the meaning: kind "k" is read without complaint, though
// validate would refuse it. An unknown or repeated key is reported even when other fields are
// missing as well, and of several missing fields the first in declared order is named, kind before
// model.
TEST(AiConfig, Reading) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each field holds a different letter, so two fields swapped on reading would show in the text
  // written back.
  const std::string all = R"({"kind":"k","baseUrl":"b","model":"m","apiKey":"a","responseFormat":"r"})";
  // An array is read by position, so the order kind, baseUrl, model, apiKey, responseFormat is
  // part of the format. Reordering the fields would change what an array means, while an object is
  // matched by its keys.
  const Case cases[] = {
      {"object", all, all},
      {"keys in another order", R"({"responseFormat":"r","apiKey":"a","model":"m","baseUrl":"b","kind":"k"})", all},
      {"array of five", R"(["k","b","m","a","r"])", all},
      {"texts are not trimmed", R"({"kind":" k","baseUrl":"b ","model":"m","apiKey":"","responseFormat":"r"})",
       R"({"kind":" k","baseUrl":"b ","model":"m","apiKey":"","responseFormat":"r"})"},
      {"no apiKey", R"({"kind":"k","baseUrl":"b","model":"m","responseFormat":"r"})", "ERROR missing field `apiKey`"},
      {"no kind and no model", R"({"baseUrl":"b","apiKey":"a","responseFormat":"r"})", "ERROR missing field `kind`"},
      {"a sixth key", R"({"kind":"k","baseUrl":"b","model":"m","apiKey":"a","responseFormat":"r","x":1})",
       "ERROR unknown field `x`, expected one of `kind`, `baseUrl`, `model`, `apiKey`, `responseFormat`"},
      {"key in other case", R"({"Kind":"k"})", "ERROR unknown field `Kind`"},
      {"apiKey null", R"({"kind":"k","baseUrl":"b","model":"m","apiKey":null,"responseFormat":"r"})",
       "ERROR invalid type: null, expected a string"},
      {"repeated key", R"({"kind":"k","kind":"k"})", "ERROR duplicate field `kind`"},
      {"array of four", R"(["k","b","m","a"])", "ERROR invalid length 4, expected struct AiConfig with 5 elements"},
      {"array of six", R"(["k","b","m","a","r","x"])", "ERROR invalid length 6"},
      {"a number for a text", R"(["k","b",1,"a","r"])", "ERROR invalid type: integer `1`, expected a string"},
      {"a text", R"("local")", "ERROR invalid type: string \"local\", expected struct AiConfig"},
      {"null", "null", "ERROR invalid type: null, expected struct AiConfig"},
  };
  for (const Case& c : cases) {
    auto r = from_text<AiConfig>(c.text);
    // Both outcomes become one text, the record written back or the error behind "ERROR ", so a
    // single comparison serves the whole table.
    std::string got = r ? to_compact(*r) : "ERROR " + r.error();
    // Only the beginning has to match, which lets a case give part of a message: "ERROR invalid
    // length 6" leaves off the rest. The records that should be read are given in full.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
  // The optional form: null is none.
  auto none = from_text<std::optional<AiConfig>>(" null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The other way in, from a value already parsed. Both layers have to be checked before the key
  // is reached through them.
  auto some = from_value<std::optional<AiConfig>>(*base::json::parse(all));
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->api_key.view(), "a");
  // Written into a value: the five keys, sorted.
  EXPECT_EQ(base::json::compact(base::json::to_value(AiConfig::default_())),
            R"({"apiKey":"","baseUrl":"http://127.0.0.1:11435","kind":"local","model":"qwen3.5:4b-q4_K_M","responseFormat":"json_object"})");
}

// The API key is a credential: it lives in a buffer that is overwritten when
// released, like the cloud token, and every copy holds a buffer of its own.
TEST(AiConfigRecord, TheApiKeyIsKeptInAWipingBuffer) {
  // Checked at compile time: changing the field to a plain string stops the build of this test.
  static_assert(std::is_same_v<decltype(AiConfig::api_key), base::SecretString>);
  AiConfig original("openai-compatible", "https://api.example.org/v1", "m", "sk-example-0123456789", "json_object");
  AiConfig copy = original;
  EXPECT_EQ(copy.api_key.view(), "sk-example-0123456789");
  // Equal text at different addresses: with a shared buffer, the overwriting on release of one
  // copy would destroy the key of the other.
  EXPECT_NE(copy.api_key.view().data(), original.api_key.view().data());
  // The written JSON carries the key itself and not a mask, so the record survives being written
  // and read back.
  auto read = from_text<AiConfig>(to_compact(original));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->api_key.view(), "sk-example-0123456789");
  EXPECT_EQ(to_compact(*read), to_compact(original));
}

}  // namespace
