// The model-server double's own promises that later tests rely on: the pull
// stream arrives line by line and lists the model afterwards, and the
// control server scripts and reports what the model port saw.
#include "peers/model_peer.h"

#include <gtest/gtest.h>

#include "base/http_client.h"

namespace {

using base::json::Value;

// Tests the model-server double itself through a real HTTP client. One test pulls a model, reads
// the streamed lines to the end and then finds the model in the list. The other drives the double
// through a separate control port, which sets replies, reports the recorded requests and clears
// them. The client is built anew for each request.
base::http::Client client() {
  base::http::Options options;
  // Bounds the whole exchange, so a stream that never ends fails the test instead of blocking it.
  options.overall_limit = std::chrono::seconds(10);
  return *base::http::Client::make(options);
}

TEST(ModelPeer, PullStreamsLinesThenListsTheModel) {
  peers::ModelPeer peer;
  base::http::Request pull("POST", peer.url() + "/api/pull");
  pull.json(R"({"model":"new:1b","stream":true})");
  auto response = client().send(std::move(pull));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("Content-Type"), "application/x-ndjson");
  std::vector<std::string> statuses;
  while (true) {
    auto line = response->read_line(4096);
    ASSERT_TRUE(line);
    // Two layers: a failed read is an error and stops the test above, while an empty optional is
    // the regular end of the stream.
    if (!*line) break;
    auto value = base::json::parse(**line);
    ASSERT_TRUE(value) << **line;
    statuses.push_back((*value)["status"].get<std::string>());
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "pulling manifest");
  EXPECT_EQ(statuses.back(), "success");

  auto tags = client().send(base::http::Request("GET", peer.url() + "/api/tags"));
  ASSERT_TRUE(tags);
  EXPECT_NE(tags->read_all(1 << 20)->find("\"name\":\"new:1b\""), std::string::npos);
}

TEST(ModelPeer, ControlScriptsRepliesAndReportsRequests) {
  peers::ModelPeer peer;
  // The handler refers to the peer, so the control server is declared after it and is destroyed
  // first.
  peers::Server control([&peer](const peers::Request& r) { return peer.control(r); });
  auto post = [&](std::string path, std::string body) {
    base::http::Request q("POST", control.url() + path);
    q.json(std::move(body));
    auto r = client().send(std::move(q));
    // A request that fails altogether gives 0, which matches no expected status.
    return r ? r->status() : 0;
  };
  EXPECT_EQ(post("/script", R"({"path":"/v1/models","times":2,"status":503,"body":"busy"})"), 200);
  // A script without a path is refused.
  EXPECT_EQ(post("/script", R"({"json":1})"), 400);
  // The script holds for two requests; the third gets the usual reply again.
  for (int expected : {503, 503, 200}) {
    auto r = client().send(base::http::Request("GET", peer.url() + "/v1/models"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), expected);
  }
  auto report = client().send(base::http::Request("GET", control.url() + "/requests"));
  ASSERT_TRUE(report);
  auto list = base::json::parse(*report->read_all(1 << 20));
  ASSERT_TRUE(list && list->is_array());
  // Only the three model requests are listed. The calls to the control port aren't recorded among
  // them.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["method"], "GET");
  EXPECT_EQ((*list)[0]["target"], "/v1/models");
  EXPECT_EQ(post("/reset", ""), 200);
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
