// The health check and the warm-up against the model-server double.
#include "ai/health.h"

#include <gtest/gtest.h>

#include "ai/client.h"
#include "peers/model_peer.h"

namespace {

using namespace std::chrono_literals;
using ai::AiConfig;
using base::json::Value;

// Checks the yes-or-no health answer and the warm-up request against an in-process model server.
// The health check asks for the model list once and looks for an exact name; server failures count
// as a plain false, while an invalid configuration gives a message. The warm-up builds on the same
// list: for the local kind it reads the list first and sends the generate request only when the
// model is in it. Peer replies are scripted per case, and reset() separates the cases.
AiConfig config_for(const peers::ModelPeer& peer, std::string kind, std::string model) {
  return AiConfig{std::move(kind), peer.url(), std::move(model), "", "json_object"};
}

TEST(Health, ListsAreSearchedByteForByte) {
  peers::ModelPeer peer;
  // The two protocols wrap their lists differently: Ollama under models, the OpenAI-compatible
  // kind under data. The helpers take any value, so a case can also put an object where the array
  // belongs.
  auto tags = [](Value models) { return peers::json_reply(Value{{"models", std::move(models)}}); };
  auto data = [](Value list) { return peers::json_reply(Value{{"data", std::move(list)}}); };
  peers::Reply unauthorized = peers::json_reply(Value{{"error", "unauthorized"}}, 401);
  struct Case {
    const char* name;
    std::string kind;
    std::string model;
    peers::Reply reply;
    // A plain bool is enough, because even a 401 or a body that isn't JSON must come back as false
    // and not as an error.
    bool listed;
  } cases[] = {
      {"by name", "ollama", "llama3:8b", tags(Value::array({Value{{"name", "llama3:8b"}}})), true},
      {"only under model", "ollama", "llama3:8b", tags(Value::array({Value{{"model", "llama3:8b"}}})), true},
      {"second entry", "ollama", "b", tags(Value::array({Value{{"name", "a"}}, Value{{"name", "b"}}})), true},
      {"name without its tag", "ollama", "llama3", tags(Value::array({Value{{"name", "llama3:latest"}}})), false},
      {"other case", "ollama", "Llama3", tags(Value::array({Value{{"name", "llama3"}}})), false},
      {"name not a string", "ollama", "1", tags(Value::array({Value{{"name", 1}}})), false},
      {"models empty", "ollama", "a", tags(Value::array()), false},
      {"models an object", "ollama", "a", tags(Value{{"name", "a"}}), false},
      {"401", "ollama", "a", unauthorized, false},
      {"not JSON", "ollama", "a", peers::Reply{.body = "a"}, false},
      {"OpenAI-compatible by id", "openai-compatible", "gpt", data(Value::array({Value{{"id", "gpt"}}})), true},
      {"OpenAI-compatible not by name", "openai-compatible", "gpt", data(Value::array({Value{{"name", "gpt"}}})),
       false},
      {"data an object", "openai-compatible", "gpt", data(Value{{"id", "gpt"}}), false},
      {"no data", "openai-compatible", "gpt", peers::json_reply(Value{{"models", Value::array()}}), false},
      {"OpenAI-compatible 401", "openai-compatible", "gpt", unauthorized, false},
  };
  for (const Case& c : cases) {
    peer.reset();
    peer.script("*", c.reply);
    AiConfig config = config_for(peer, c.kind, c.model);
    config.api_key = base::SecretString("k");
    EXPECT_EQ(ai::health(config), c.listed) << c.name;
    auto got = peer.requests();
    // Exactly one request also for the failing replies: the check doesn't try again.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].method, "GET") << c.name;
    // The base address has no /v1 here, so the OpenAI-compatible target is just /models.
    EXPECT_EQ(got[0].target, c.kind == "openai-compatible" ? "/models" : "/api/tags") << c.name;
    EXPECT_EQ(got[0].header("Authorization"), "Bearer k") << c.name;
    EXPECT_EQ(got[0].body, "") << c.name;
  }
}

TEST(Health, AnInvalidConfigurationIsAMessageNotFalse) {
  peers::ModelPeer peer;
  // A model name of one space makes the configuration invalid, and that is reported with a
  // message.
  AiConfig config = config_for(peer, "ollama", " ");
  EXPECT_EQ(ai::health(config), std::unexpected(std::string(ai::msg_config_invalid)));
  config = config_for(peer, "ollama", "m");
  // A line feed in the key passes the configuration check but can't go into a header. The answer
  // is false, as for a server that can't be reached, and nothing is sent.
  config.api_key = base::SecretString("a\nb");
  EXPECT_EQ(ai::health(config), false);
  EXPECT_TRUE(peer.requests().empty());
}

// The one test at the real 5-second limit.
TEST(Health, AServerThatHangsGivesFalseAfterFiveSeconds) {
  peers::ModelPeer peer;
  peers::Reply hang;
  hang.hang = true;
  peer.script("*", hang);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ai::health(config_for(peer, "ollama", "qwen3.5:4b-q4_K_M")), false);
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 100 ms for timer tolerance; the upper one leaves room for a busy
  // machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST(Warm, OnlyTheLocalKindWithItsModelListedSendsTheGenerateRequest) {
  peers::ModelPeer peer;
  // The local kind insists on its fixed address in the configuration, so the connection is
  // redirected to the peer behind it.
  ai::testing::ScopedLocalAddress local(peer.url());
  ai::testing::ScopedTimeLimit quick(2s);
  const AiConfig local_config{"local", std::string(ai::local_base_url), std::string(ai::local_model_small), "",
                              "prompt"};

  // For these kinds the warm-up is a success that does nothing, not even a look at the list.
  for (std::string kind : {"ollama", "openai-compatible"}) {
    peer.reset();
    EXPECT_TRUE(ai::warm(config_for(peer, kind, "m"))) << kind;
    EXPECT_TRUE(peer.requests().empty()) << kind;
  }

  peer.reset();
  // A model that isn't listed is no error either: the warm-up ends after /api/tags and still
  // reports success.
  peer.set_models({"other:1b"});
  EXPECT_TRUE(ai::warm(local_config));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/api/tags");

  // This reset also has to bring back the peer's own model list; with other:1b still in place the
  // generate request would not follow.
  peer.reset();
  ASSERT_TRUE(ai::warm(local_config));
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/api/generate");
  EXPECT_FALSE(got[1].header("Authorization"));
  // The thread count is computed here because the CPUs aren't pinned in this test; the rest of the
  // body is fixed byte for byte.
  EXPECT_EQ(got[1].body, "{\"keep_alive\":\"10m\",\"model\":\"qwen3.5:2b-q4_K_M\",\"options\":{\"num_ctx\":4096,"
                         "\"num_thread\":" + std::to_string(ai::cpu_threads()) + "},\"stream\":false}");

  struct Case {
    const char* name;
    peers::Reply reply;
    std::string message;
  } cases[] = {
      {"500", peers::json_reply(Value{{"error", "x"}}, 500), "模型返回 HTTP 500；请检查地址、模型名称和兼容格式"},
      {"not JSON", peers::Reply{.body = "no"}, std::string(ai::msg_not_json)},
      {"closed", peers::Reply{.close = true}, std::string(ai::msg_warm_failed)},
      {"hang", peers::Reply{.hang = true}, std::string(ai::msg_warm_failed)},
  };
  for (const Case& c : cases) {
    peer.reset();
    // Scripts only the generate path, so the list before it still answers normally and the failure
    // falls on the second request.
    peer.script("/api/generate", c.reply);
    EXPECT_EQ(ai::warm(local_config), std::unexpected(c.message)) << c.name;
  }
  // A local configuration with another address and model is refused with its own message.
  EXPECT_EQ(ai::warm(AiConfig{"local", "http://127.0.0.1:1", "m", "", "prompt"}),
            std::unexpected(std::string(ai::msg_local_fixed)));
}

}  // namespace
