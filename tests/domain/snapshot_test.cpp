// The snapshot record's JSON forms: object and array forms, the omit rules,
// the optional form, and the cloud session that no JSON form ever carries.
#include <gtest/gtest.h>

#include <string>

#include "domain/snapshot.h"

namespace {

using base::json::from_text;
using base::json::from_value;
using base::json::to_compact;
using domain::Snapshot;

const std::string lists = R"("entities":[],"relations":[],"events":[])";

struct Case {
  const char* name;
  std::string text;
  std::string expected;  // compact output, or "ERROR " and the start of the failure
};

// Reads each case from text and through a dynamic value; both must agree
// (the inputs hold no repeated key, and fail on one fault only).
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = from_text<Snapshot>(c.text);
    std::string got = r ? to_compact(*r) : "ERROR " + r.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
    auto value = base::json::parse(c.text);
    ASSERT_TRUE(value) << c.name;
    auto v = from_value<Snapshot>(*value);
    std::string via_value = v ? to_compact(*v) : "ERROR " + v.error();
    EXPECT_TRUE(via_value.starts_with(c.expected))
        << c.name << " (through a value)\n  got:      " << via_value << "\n  expected: " << c.expected;
  }
}

const std::string entity =
    R"({"id":"e1","name":"n","templateId":null,"category":"","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"})";
const std::string capture = R"({"id":"c1","rawText":"t","inputType":"text","timestamp":"2024-01-01","status":"PENDING"})";
const std::string config =
    R"({"kind":"ollama","baseUrl":"http://localhost:11434","model":"m","apiKey":"","responseFormat":"prompt"})";

TEST(SnapshotRecord, Reading) {
  const std::string empty = "{\"revision\":0," + lists + "}";
  run({
      {"only the three lists", "{" + lists + "}", empty},
      {"no events", R"({"entities":[],"relations":[]})", "ERROR missing field `events`"},
      {"no entities", R"({"relations":[],"events":[]})", "ERROR missing field `entities`"},
      {"no relations", R"({"entities":[],"events":[]})", "ERROR missing field `relations`"},
      {"nothing names entities first", "{}", "ERROR missing field `entities`"},
      {"empty captures and proposals are left out", "{" + lists + R"(,"captures":[],"proposals":[]})", empty},
      {"captures null", "{" + lists + R"(,"captures":null})", "ERROR invalid type: null, expected a sequence"},
      {"proposals null", "{" + lists + R"(,"proposals":null})", "ERROR invalid type: null, expected a sequence"},
      {"entities null", R"({"entities":null,"relations":[],"events":[]})",
       "ERROR invalid type: null, expected a sequence"},
      {"aiConfig null", "{" + lists + R"(,"aiConfig":null})", empty},
      {"aiConfig kept", "{" + lists + R"(,"aiConfig":)" + config + "}",
       "{\"revision\":0," + lists + ",\"aiConfig\":" + config + "}"},
      {"aiConfig in array form", "{" + lists + R"(,"aiConfig":["ollama","http://localhost:11434","m","","prompt"]})",
       "{\"revision\":0," + lists + ",\"aiConfig\":" + config + "}"},
      {"aiConfig as text", "{" + lists + R"(,"aiConfig":"local"})", "ERROR invalid type: string"},
      {"cloudSession key", "{" + lists + R"(,"cloudSession":null})",
       "ERROR unknown field `cloudSession`, expected one of `revision`, `entities`, `relations`, `events`, "
       "`captures`, `proposals`, `aiConfig`"},
      {"cloudSession key with a session",
       "{" + lists + R"(,"cloudSession":{"token":"tok-0123456789abcdefghij","email":"","expiresAt":1}})",
       "ERROR unknown field `cloudSession`"},
      {"version key", "{" + lists + R"(,"version":1})", "ERROR unknown field `version`"},
      {"key in other case", "{" + lists + R"(,"Revision":1})", "ERROR unknown field `Revision`"},
      {"largest revision", "{\"revision\":18446744073709551615," + lists + "}",
       "{\"revision\":18446744073709551615," + lists + "}"},
      {"revision past 64 bits", "{\"revision\":18446744073709551616," + lists + "}", "ERROR "},
      {"revision -1", "{\"revision\":-1," + lists + "}", "ERROR invalid value: integer `-1`, expected u64"},
      {"revision 1.5", "{\"revision\":1.5," + lists + "}", "ERROR invalid type: floating point `1.5`"},
      {"revision 1e2", "{\"revision\":1e2," + lists + "}", "ERROR invalid type: floating point"},
      {"revision null", "{\"revision\":null," + lists + "}", "ERROR invalid type: null, expected u64"},
      {"revision as text", "{\"revision\":\"1\"," + lists + "}", "ERROR invalid type: string"},
      {"a bad entity fails the snapshot", R"({"entities":[{"id":"e1"}],"relations":[],"events":[]})",
       "ERROR missing field `name`"},
      {"a list of entities in array form",
       R"({"entities":[["e1","n",null,"","ACTIVE","PRIVATE",[],[],"2024-01-01T00:00:00+00:00","2024-01-01T00:00:00+00:00"]],"relations":[],"events":[]})",
       R"({"revision":0,"entities":[)" + entity + R"(],"relations":[],"events":[]})"},
      {"null", "null", "ERROR invalid type: null, expected struct Snapshot"},
      {"a number", "3", "ERROR invalid type"},
  });
}

TEST(SnapshotRecord, ArrayForm) {
  const std::string empty = "{\"revision\":5," + lists + "}";
  run({
      {"four elements", "[5,[],[],[]]", empty},
      {"five elements", "[5,[],[],[],[]]", empty},
      {"six elements", "[5,[],[],[],[],[]]", empty},
      {"seven, the last null", "[5,[],[],[],[],[],null]", empty},
      {"seven with a configuration", "[5,[],[],[],[" + capture + "],[]," + config + "]",
       "{\"revision\":5," + lists + ",\"captures\":[" + capture + "],\"aiConfig\":" + config + "}"},
      {"three elements", "[5,[],[]]", "ERROR invalid length 3, expected struct Snapshot with 7 elements"},
      {"no elements", "[]", "ERROR invalid length 1, expected struct Snapshot with 7 elements"},
      {"eight elements", "[5,[],[],[],[],[],null,null]", "ERROR invalid length 8, expected fewer elements in array"},
      {"revision null in array form", "[null,[],[],[]]", "ERROR invalid type: null, expected u64"},
      {"captures null in array form", "[0,[],[],[],null]", "ERROR invalid type: null, expected a sequence"},
  });
}

TEST(SnapshotRecord, RepeatedKeyFailsInTextTheValueKeepsTheLater) {
  const std::string text = "{\"revision\":1,\"revision\":2," + lists + "}";
  auto from_text_form = from_text<Snapshot>(text);
  ASSERT_FALSE(from_text_form);
  EXPECT_TRUE(from_text_form.error().starts_with("duplicate field `revision`")) << from_text_form.error();
  auto through_value = from_value<Snapshot>(*base::json::parse(text));
  ASSERT_TRUE(through_value) << through_value.error();
  EXPECT_EQ(through_value->revision, 2u);
}

Snapshot full_snapshot() {
  auto s = from_text<Snapshot>("{\"revision\":3,\"entities\":[" + entity +
                               R"(],"relations":[{"id":"r1","sourceId":"e1","type":"USES","targetId":"e2","createdAt":"c"}],"events":[{"id":"v1","entityId":"e1","type":"EXPIRY","status":"DONE"}],"captures":[)" +
                               capture + "],\"aiConfig\":" + config + "}");
  EXPECT_TRUE(s) << s.error();
  return s ? *s : Snapshot{};
}

TEST(SnapshotRecord, WritersGiveTheMembersInOrder) {
  Snapshot s = full_snapshot();
  const std::string compact = to_compact(s);
  EXPECT_EQ(compact, "{\"revision\":3,\"entities\":[" + entity +
                         R"(],"relations":[{"id":"r1","sourceId":"e1","type":"USES","targetId":"e2","note":null,"privacy":"PRIVATE","createdAt":"c"}],"events":[{"id":"v1","entityId":"e1","type":"EXPIRY","dueAt":null,"recurrence":null,"policy":null,"status":"DONE","note":null}],"captures":[)" +
                         capture + "],\"aiConfig\":" + config + "}");

  s.entities.clear();
  s.relations.clear();
  s.events.clear();
  EXPECT_EQ(base::json::to_pretty(s), R"({
  "revision": 3,
  "entities": [],
  "relations": [],
  "events": [],
  "captures": [
    {
      "id": "c1",
      "rawText": "t",
      "inputType": "text",
      "timestamp": "2024-01-01",
      "status": "PENDING"
    }
  ],
  "aiConfig": {
    "kind": "ollama",
    "baseUrl": "http://localhost:11434",
    "model": "m",
    "apiKey": "",
    "responseFormat": "prompt"
  }
})");
}

TEST(SnapshotRecord, ValueFormIsSortedAndReadsBackEqual) {
  Snapshot s = full_snapshot();
  s.proposals.push_back({});  // any record: only its presence matters for the key order
  s.proposals[0].id = "p1";
  base::json::Value value = base::json::to_value(s);
  std::string keys;
  for (const auto& [k, v] : value.items()) keys += k + " ";
  EXPECT_EQ(keys, "aiConfig captures entities events proposals relations revision ");

  auto from_sorted = from_text<Snapshot>(base::json::compact(value));
  auto from_ordered = from_text<Snapshot>(to_compact(s));
  ASSERT_TRUE(from_sorted) << from_sorted.error();
  ASSERT_TRUE(from_ordered) << from_ordered.error();
  EXPECT_TRUE(base::json::equal(base::json::to_value(*from_sorted), base::json::to_value(*from_ordered)));
  EXPECT_EQ(to_compact(*from_sorted), to_compact(s));

  // Without captures, proposals and configuration the value has four members.
  EXPECT_EQ(base::json::compact(base::json::to_value(Snapshot{})), "{\"entities\":[],\"events\":[],\"relations\":[],\"revision\":0}");
}

TEST(SnapshotRecord, CopyKeepsTheSessionJsonDropsIt) {
  Snapshot s = full_snapshot();
  s.cloud_session = cloud::CloudSession("tok-0123456789abcdefghij", "me@example.com", 42);

  Snapshot copy = s;
  ASSERT_TRUE(copy.cloud_session);
  EXPECT_EQ(copy.cloud_session->token.view(), "tok-0123456789abcdefghij");
  EXPECT_NE(copy.cloud_session->token.data(), s.cloud_session->token.data());
  EXPECT_EQ(copy.cloud_session->email, "me@example.com");
  EXPECT_EQ(copy.cloud_session->expires_at, 42);
  // Deep: changing the copy leaves the original alone.
  copy.entities[0].name = "changed";
  copy.ai_config->model = "other";
  EXPECT_EQ(s.entities[0].name, "n");
  EXPECT_EQ(s.ai_config->model, "m");

  // Assigning over a snapshot that holds a session replaces it.
  Snapshot other;
  other.cloud_session = cloud::CloudSession("another-token-0123456789", "", 1);
  other = s;
  EXPECT_EQ(other.cloud_session->token.view(), "tok-0123456789abcdefghij");

  const std::string text = to_compact(s);
  EXPECT_EQ(text.find("tok-"), std::string::npos);
  EXPECT_EQ(base::json::to_pretty(s).find("tok-"), std::string::npos);
  EXPECT_FALSE(base::json::compact(base::json::to_value(s)).contains("cloudSession"));
  auto back = from_text<Snapshot>(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->cloud_session);
  EXPECT_EQ(to_compact(*back), text);
}

TEST(SnapshotRecord, OptionalSnapshot) {
  std::optional<Snapshot> none;
  EXPECT_EQ(to_compact(none), "null");
  auto back = from_text<std::optional<Snapshot>>(" \n null\t");
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);

  auto some = from_text<std::optional<Snapshot>>("{" + lists + "}");
  ASSERT_TRUE(some);
  ASSERT_TRUE(*some);
  EXPECT_EQ(to_compact(*some), "{\"revision\":0," + lists + "}");

  EXPECT_FALSE(from_text<std::optional<Snapshot>>("nul"));
  EXPECT_FALSE(from_text<std::optional<Snapshot>>("null x"));
  EXPECT_FALSE(from_text<std::optional<Snapshot>>("[]"));
}

}  // namespace
