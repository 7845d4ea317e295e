// Snapshot::validate as one table: a small valid memory built in code, and for
// every rule a mutation that breaks it with the message the user must see.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "domain/snapshot.h"
#include "support/nested_value.h"

namespace {

using domain::Snapshot;
using test_support::nested;
namespace msg = domain::msg;

constexpr const char* kTime = "2024-05-01T08:00:00+00:00";

const std::string ok = "";
const std::string credential = "检测到凭据，请改用 Vaultwarden 引用";
const std::string bad_url = "URL 无效";
const std::string not_plain = "仅接受不含凭据的 http/https URL";
const std::string credential_parameter = "URL 含凭据参数，请保存在 Vaultwarden";
const std::string bad_date = "日期必须为 YYYY-MM-DD 或 RFC3339";
const std::string wrong_precision = "事件日期必须保留正确精度";
const std::string bad_capture = "无效捕获记录";
const std::string config_invalid = "模型配置无效";
const std::string session_damaged = "云会话损坏，请重新登录";

std::string a(std::size_t n) { return std::string(n, 'a'); }
// n Chinese characters, three bytes each.
std::string han(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "中";
  return s;
}

domain::Field field(std::string id, std::string entity_id, std::string key, std::string type, base::json::Value value) {
  return {std::move(id), std::move(entity_id), std::move(key), std::move(type), std::move(value), "PRIVATE", true,
          std::nullopt};
}

domain::Entity entity(std::string id, std::string name) {
  return {std::move(id), std::move(name), std::nullopt, "", "ACTIVE", "PRIVATE", {}, {}, kTime, kTime};
}

// Two entities (an e-mail address with three fields, one of them a reference
// kept elsewhere, and a website account), one relation, one dated event, one
// capture, the default model configuration and a cloud session.
Snapshot small_snapshot() {
  Snapshot s;
  s.revision = 7;
  domain::Entity mail = entity("e-mail", "工作邮箱");
  mail.category = "Email";
  mail.tags = {"work", ""};
  mail.fields.push_back(field("f-provider", "e-mail", "provider", "text", "Fastmail"));
  domain::Field login = field("f-login", "e-mail", "login page", "url", "https://mail.example/login");
  login.source_of_truth = domain::SourceOfTruth{"EXTERNAL", "Vaultwarden", "item-7f3a"};
  mail.fields.push_back(login);
  mail.fields.push_back(field("f-expires", "e-mail", "expires", "date", "2026-01-31"));
  s.entities.push_back(mail);

  domain::Entity site = entity("e-site", "Example shop");
  site.category = "Website Account";
  site.privacy = "SECRET";
  site.fields.push_back(field("f-origin", "e-site", "origin", "url", "https://shop.example"));
  s.entities.push_back(site);

  s.relations.push_back({"r-1", "e-site", "REGISTERED_WITH", "e-mail", "主账号", "PRIVATE", kTime});
  s.events.push_back({"v-1", "e-site", "RENEWAL", "2026-08", "month", "yearly", "MANUAL", "UPCOMING", "年费"});
  s.captures.push_back({"c-1", "记下工作邮箱", "text", kTime, "PENDING"});
  s.ai_config = ai::AiConfig::default_();
  s.cloud_session = cloud::CloudSession("tok-0123456789abcdefghij", "me@example.com", 1700000000000);
  return s;
}

domain::Field& first_field(Snapshot& s) { return s.entities[0].fields[0]; }
domain::Field& reference_field(Snapshot& s) { return s.entities[0].fields[1]; }
domain::SourceOfTruth& source(Snapshot& s) { return *reference_field(s).source_of_truth; }

// "n" and a number. (Appended rather than "n" + text, which g++ 12 at -O3
// warns about wrongly.)
std::string numbered(std::string prefix, std::size_t i) {
  prefix += std::to_string(i);
  return prefix;
}

// n plain entities with the ids "n0", "n1", ...
void add_entities(Snapshot& s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s.entities.push_back(entity(numbered("n", i), "x"));
}

// A memory at every cap: 20,000 entities, 100,000 distinct relations and
// 100,000 events.
void fill_to_caps(Snapshot& s) {
  s.entities.clear();
  s.relations.clear();
  s.events.clear();
  add_entities(s, domain::max_entities);
  for (std::size_t k = 0; k < domain::max_relations; ++k) {
    std::size_t source = k % domain::max_entities, step = k / domain::max_entities + 1;
    s.relations.push_back({numbered("r", k), numbered("n", source), "RELATED_TO",
                           numbered("n", (source + step) % domain::max_entities), std::nullopt, "PRIVATE", kTime});
  }
  for (std::size_t k = 0; k < domain::max_events; ++k) {
    s.events.push_back({numbered("v", k), numbered("n", k % domain::max_entities), "REVIEW", std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, "DONE", std::nullopt});
  }
}

domain::Event event(std::string id, std::string entity_id) {
  return {std::move(id), std::move(entity_id), "REMINDER", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          "DONE", std::nullopt};
}

struct Case {
  const char* name;
  std::function<void(Snapshot&)> mutate;
  std::string expected;  // "" when the snapshot must pass
};

// What a decode answers: every entity, relation and event put to its own
// rules as it is read, then the rest of the rules.
std::expected<void, std::string> validate_as_read(const Snapshot& s) {
  domain::OwnRules rules;
  bool passed = true;
  for (const auto& e : s.entities) passed = rules.passes(e) && passed;
  for (const auto& r : s.relations) passed = rules.passes(r) && passed;
  for (const auto& e : s.events) passed = rules.passes(e) && passed;
  return Snapshot::validate_after_own_rules(s, passed);
}

// Each case's change made to `make()`, checked both ways: whole, and as a
// decode checks it (each record's own rules first).
void run(const std::vector<Case>& cases, Snapshot (*make)() = small_snapshot) {
  for (const Case& c : cases) {
    Snapshot s = make();
    c.mutate(s);
    auto r = Snapshot::validate(s);
    EXPECT_EQ(r ? "" : r.error(), c.expected) << c.name;
    auto as_read = validate_as_read(s);
    EXPECT_EQ(as_read ? "" : as_read.error(), c.expected) << c.name << ", its records checked as read";
  }
}

TEST(SnapshotValidate, TheFixtureAndAnEmptySnapshotPass) {
  EXPECT_TRUE(Snapshot::validate(small_snapshot()));
  EXPECT_TRUE(Snapshot::validate(Snapshot{}));
}

TEST(SnapshotValidate, Counts) {
  run({
      {"at every cap", fill_to_caps, ok},
      {"20,001 entities", [](Snapshot& s) { add_entities(s, domain::max_entities - 1); }, std::string(msg::count)},
      {"100,001 relations", [](Snapshot& s) { s.relations.resize(domain::max_relations + 1); },
       std::string(msg::count)},
      {"100,001 events", [](Snapshot& s) { s.events.resize(domain::max_events + 1); }, std::string(msg::count)},
      {"too many events wins over a bad first entity",
       [](Snapshot& s) {
         s.entities[0].id = "";
         s.events.resize(domain::max_events + 1);
       },
       std::string(msg::count)},
  });
}

TEST(SnapshotValidate, OneIdNamespace) {
  const std::string id(msg::id);
  run({
      {"entity id of 200 bytes", [](Snapshot& s) { s.entities.push_back(entity(a(200), "x")); }, ok},
      {"entity id of 201 bytes", [](Snapshot& s) { s.entities.push_back(entity(a(201), "x")); }, id},
      {"entity id of 66 Chinese characters", [](Snapshot& s) { s.entities.push_back(entity(han(66), "x")); }, ok},
      {"entity id of 67 Chinese characters", [](Snapshot& s) { s.entities.push_back(entity(han(67), "x")); }, id},
      {"empty entity id", [](Snapshot& s) { s.entities.push_back(entity("", "x")); }, id},
      {"two entities with one id", [](Snapshot& s) { s.entities.push_back(entity("e-mail", "x")); }, id},
      {"entity and field share an id", [](Snapshot& s) { s.entities.push_back(entity("f-provider", "x")); }, id},
      {"field of a later entity repeats a field id",
       [](Snapshot& s) { s.entities[1].fields.push_back(field("f-provider", "e-site", "k", "text", "v")); }, id},
      {"field repeats its own entity's id",
       [](Snapshot& s) { first_field(s).id = "e-mail"; }, id},
      {"field id of 201 bytes", [](Snapshot& s) { first_field(s).id = a(201); }, id},
      {"empty field id", [](Snapshot& s) { first_field(s).id = ""; }, id},
      {"relation takes an entity's id", [](Snapshot& s) { s.relations[0].id = "e-site"; }, id},
      {"relation takes a field's id", [](Snapshot& s) { s.relations[0].id = "f-origin"; }, id},
      {"relation id of 201 bytes", [](Snapshot& s) { s.relations[0].id = a(201); }, id},
      {"event takes a field's id", [](Snapshot& s) { s.events[0].id = "f-login"; }, id},
      {"event takes a relation's id", [](Snapshot& s) { s.events[0].id = "r-1"; }, id},
      {"empty event id", [](Snapshot& s) { s.events[0].id = ""; }, id},
      {"event id of 200 bytes", [](Snapshot& s) { s.events[0].id = a(200); }, ok},
      {"a capture may share an entity's id (its own namespace)",
       [](Snapshot& s) { s.captures[0].id = "e-mail"; }, ok},
  });
}

TEST(SnapshotValidate, Entities) {
  const std::string text(msg::text);
  run({
      {"name of spaces only", [](Snapshot& s) { s.entities[0].name = "   "; }, text},
      {"name of ideographic spaces only", [](Snapshot& s) { s.entities[0].name = "\u3000\u3000"; }, text},
      {"empty name", [](Snapshot& s) { s.entities[0].name = ""; }, text},
      {"name of a zero-width space is not blank (no White_Space)",
       [](Snapshot& s) { s.entities[0].name = "\u200b"; }, ok},
      {"name of a next-line character only", [](Snapshot& s) { s.entities[0].name = "\u0085"; }, text},
      {"name of 2,000 bytes", [](Snapshot& s) { s.entities[0].name = a(2000); }, ok},
      {"name of 2,001 bytes", [](Snapshot& s) { s.entities[0].name = a(2001); }, text},
      {"name with spaces around is kept as is", [](Snapshot& s) { s.entities[0].name = "  邮箱  "; }, ok},
      {"name carrying a private key", [](Snapshot& s) { s.entities[0].name = "-----BEGIN EC PRIVATE KEY-----"; },
       credential},
      {"empty category", [](Snapshot& s) { s.entities[0].category = ""; }, ok},
      {"category of 400 bytes", [](Snapshot& s) { s.entities[0].category = a(400); }, ok},
      {"category of 401 bytes", [](Snapshot& s) { s.entities[0].category = a(401); }, text},
      {"category carrying a token", [](Snapshot& s) { s.entities[0].category = "ghp_abc"; }, credential},
      {"each entity status passes",
       [](Snapshot& s) {
         const char* statuses[] = {"ACTIVE", "NEEDS_REVIEW", "PLANNED", "ARCHIVED", "INACTIVE"};
         for (const char* st : statuses) {
           s.entities.push_back(entity(std::string("s-") + st, "x"));
           s.entities.back().status = st;
         }
       },
       ok},
      {"status in lower case", [](Snapshot& s) { s.entities[0].status = "active"; }, std::string(msg::status)},
      {"empty status", [](Snapshot& s) { s.entities[0].status = ""; }, std::string(msg::status)},
      {"PUBLIC privacy", [](Snapshot& s) { s.entities[0].privacy = "PUBLIC"; }, ok},
      {"privacy in lower case", [](Snapshot& s) { s.entities[0].privacy = "private"; }, std::string(msg::privacy)},
      {"createdAt a bare date", [](Snapshot& s) { s.entities[0].created_at = "2024-05-01"; },
       std::string(msg::timestamp)},
      {"updatedAt empty", [](Snapshot& s) { s.entities[0].updated_at = ""; }, std::string(msg::timestamp)},
      {"timestamps with Z and with a fraction",
       [](Snapshot& s) {
         s.entities[0].created_at = "2024-05-01T08:00:00Z";
         s.entities[0].updated_at = "2024-05-01T08:00:00.123456789-07:30";
       },
       ok},
      {"tag of 400 bytes", [](Snapshot& s) { s.entities[0].tags.push_back(a(400)); }, ok},
      {"tag of 401 bytes", [](Snapshot& s) { s.entities[0].tags.push_back(a(401)); }, text},
      {"tag carrying a project key", [](Snapshot& s) { s.entities[0].tags.push_back("sk-proj-x"); }, credential},
      {"templateId is not checked", [](Snapshot& s) { s.entities[0].template_id = a(5000); }, ok},
      // Which rule wins.
      {"blank name wins over a bad status",
       [](Snapshot& s) {
         s.entities[0].name = " ";
         s.entities[0].status = "x";
       },
       text},
      {"credential in the name wins over a long category",
       [](Snapshot& s) {
         s.entities[0].name = "ghp_x";
         s.entities[0].category = a(401);
       },
       credential},
      {"bad status wins over bad privacy",
       [](Snapshot& s) {
         s.entities[0].status = "x";
         s.entities[0].privacy = "x";
       },
       std::string(msg::status)},
      {"bad timestamp wins over a long tag",
       [](Snapshot& s) {
         s.entities[0].updated_at = "x";
         s.entities[0].tags.push_back(a(401));
       },
       std::string(msg::timestamp)},
      {"a long tag wins over a bad field",
       [](Snapshot& s) {
         s.entities[0].tags.push_back(a(401));
         first_field(s).privacy = "x";
       },
       text},
      {"the first entity's fault wins over the second's",
       [](Snapshot& s) {
         s.entities[0].privacy = "x";
         s.entities[1].status = "x";
       },
       std::string(msg::privacy)},
  });
}

TEST(SnapshotValidate, Fields) {
  const std::string text(msg::text), word(msg::credential_word), type(msg::value_type);
  run({
      {"field owned by another existing entity", [](Snapshot& s) { first_field(s).entity_id = "e-site"; },
       std::string(msg::owner)},
      {"field owner named by no entity", [](Snapshot& s) { first_field(s).entity_id = "nobody"; },
       std::string(msg::owner)},
      {"blank key", [](Snapshot& s) { first_field(s).key = " \t"; }, text},
      {"key of 400 bytes", [](Snapshot& s) { first_field(s).key = a(400); }, ok},
      {"key of 401 bytes", [](Snapshot& s) { first_field(s).key = a(401); }, text},
      {"key carrying a provisioning URI", [](Snapshot& s) { first_field(s).key = "otpauth://totp"; }, credential},
      {"field privacy in lower case", [](Snapshot& s) { first_field(s).privacy = "secret"; },
       std::string(msg::privacy)},
      {"key API-Key", [](Snapshot& s) { first_field(s).key = "API-Key"; }, word},
      {"key api_key", [](Snapshot& s) { first_field(s).key = "api_key"; }, word},
      {"key Pass word", [](Snapshot& s) { first_field(s).key = "Pass word"; }, word},
      {"key CVV", [](Snapshot& s) { first_field(s).key = "CVV"; }, word},
      {"key 私钥", [](Snapshot& s) { first_field(s).key = "私钥"; }, word},
      {"key 密码 with a colon", [](Snapshot& s) { first_field(s).key = "密码："; }, word},
      {"key OTP_seed", [](Snapshot& s) { first_field(s).key = "OTP_seed"; }, word},
      {"key Card.Number", [](Snapshot& s) { first_field(s).key = "Card.Number"; }, word},
      {"key refresh-token", [](Snapshot& s) { first_field(s).key = "refresh-token"; }, word},
      {"key token", [](Snapshot& s) { first_field(s).key = "token"; }, ok},
      {"key secret", [](Snapshot& s) { first_field(s).key = "secret"; }, ok},
      {"key password2", [](Snapshot& s) { first_field(s).key = "password2"; }, ok},
      {"key pinyin", [](Snapshot& s) { first_field(s).key = "pinyin"; }, ok},
      {"key apikeyid", [](Snapshot& s) { first_field(s).key = "apikeyid"; }, ok},
      {"a reference to a password passes",
       [](Snapshot& s) { reference_field(s).key = "Vaultwarden item"; }, ok},
      // Values against their types.
      {"text holding a number", [](Snapshot& s) { first_field(s).value = 5; }, type},
      {"text holding null", [](Snapshot& s) { first_field(s).value = nullptr; }, type},
      {"url holding the empty text", [](Snapshot& s) { reference_field(s).value = ""; }, ok},
      {"url holding an ftp URL", [](Snapshot& s) { reference_field(s).value = "ftp://files.example"; }, type},
      {"url holding a user name", [](Snapshot& s) { reference_field(s).value = "https://me@mail.example"; }, type},
      {"url with a token parameter gives the value-type message",
       [](Snapshot& s) { reference_field(s).value = "https://mail.example/?token=1"; }, type},
      {"url holding no URL", [](Snapshot& s) { reference_field(s).value = "mail.example"; }, type},
      {"url holding a number", [](Snapshot& s) { reference_field(s).value = 1; }, type},
      {"date holding 2024-02-30", [](Snapshot& s) { s.entities[0].fields[2].value = "2024-02-30"; }, type},
      {"date holding 2024-02-29", [](Snapshot& s) { s.entities[0].fields[2].value = "2024-02-29"; }, ok},
      {"date holding a date-time", [](Snapshot& s) { s.entities[0].fields[2].value = "2024-02-29T10:00:00+08:00"; },
       ok},
      {"date holding the empty text", [](Snapshot& s) { s.entities[0].fields[2].value = ""; }, ok},
      {"date holding a year and month", [](Snapshot& s) { s.entities[0].fields[2].value = "2024-02"; }, type},
      {"json holding null",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = nullptr;
       },
       ok},
      {"json holding an object",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = {{"b", 1}, {"a", {true, 1.5}}};
       },
       ok},
      {"number holding five as text",
       [](Snapshot& s) {
         first_field(s).value_type = "number";
         first_field(s).value = "5";
       },
       type},
      {"number holding a negative double",
       [](Snapshot& s) {
         first_field(s).value_type = "number";
         first_field(s).value = -2.5;
       },
       ok},
      {"boolean holding true",
       [](Snapshot& s) {
         first_field(s).value_type = "boolean";
         first_field(s).value = true;
       },
       ok},
      {"boolean holding the text true",
       [](Snapshot& s) {
         first_field(s).value_type = "boolean";
         first_field(s).value = "true";
       },
       type},
      {"boolean holding 1",
       [](Snapshot& s) {
         first_field(s).value_type = "boolean";
         first_field(s).value = 1;
       },
       type},
      {"value type TEXT", [](Snapshot& s) { first_field(s).value_type = "TEXT"; }, type},
      {"value type string", [](Snapshot& s) { first_field(s).value_type = "string"; }, type},
      {"a value the writer cannot write",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = {1, std::nan("")};
       },
       std::string(msg::unserialisable)},
      {"an infinite number",
       [](Snapshot& s) {
         first_field(s).value_type = "number";
         first_field(s).value = std::numeric_limits<double>::infinity();
       },
       std::string(msg::unserialisable)},
      // Nesting: the bound leaves room for every form that wraps a value.
      {"json nested 100 levels deep",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = nested(100);
       },
       ok},
      {"json nested 101 levels deep",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = nested(101);
       },
       std::string(msg::value_depth)},
      {"json nested 101 levels through objects",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         base::json::Value v = 1;
         for (int i = 0; i < 101; ++i) v = base::json::Value{{"k", std::move(v)}};
         first_field(s).value = std::move(v);
       },
       std::string(msg::value_depth)},
      {"depth wins over length",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = nested(101, a(200000));
       },
       std::string(msg::value_depth)},
      // The compact text counts: a string of n bytes is n + 2 with its quotes.
      {"value of 100,000 bytes of JSON", [](Snapshot& s) { first_field(s).value = a(99998); }, ok},
      {"value of 100,001 bytes of JSON", [](Snapshot& s) { first_field(s).value = a(99999); },
       std::string(msg::value_length)},
      {"escapes count in the length", [](Snapshot& s) { first_field(s).value = a(99997) + "\n"; },
       std::string(msg::value_length)},
      {"text value with a PEM end marker",
       [](Snapshot& s) { first_field(s).value = "xx\n-----END PRIVATE KEY-----\n"; }, credential},
      {"text value with the marker in lower case",
       [](Snapshot& s) { first_field(s).value = "-----end private key-----"; }, ok},
      // A string is scanned as it stands and a scalar not at all: the same
      // answers as scanning their compact texts.
      {"token right after an escaped character",
       [](Snapshot& s) { first_field(s).value = "\"\n\\ghp_abc\""; }, credential},
      {"token cut by a control character", [](Snapshot& s) { first_field(s).value = "gh\x01p_abc"; }, ok},
      {"value of 16,666 control characters (99,998 bytes escaped)",
       [](Snapshot& s) { first_field(s).value = std::string(16666, '\x01'); }, ok},
      {"value of 16,667 control characters (100,004 bytes escaped)",
       [](Snapshot& s) { first_field(s).value = std::string(16667, '\x01'); }, std::string(msg::value_length)},
      {"value of 50,000 quotation marks (100,002 bytes escaped)",
       [](Snapshot& s) { first_field(s).value = std::string(50000, '"'); }, std::string(msg::value_length)},
      {"largest unsigned number",
       [](Snapshot& s) {
         first_field(s).value_type = "number";
         first_field(s).value = std::numeric_limits<std::uint64_t>::max();
       },
       ok},
      {"smallest signed number",
       [](Snapshot& s) {
         first_field(s).value_type = "number";
         first_field(s).value = std::numeric_limits<std::int64_t>::min();
       },
       ok},
      {"largest double",
       [](Snapshot& s) {
         first_field(s).value_type = "number";
         first_field(s).value = -std::numeric_limits<double>::max();
       },
       ok},
      {"json array holding a token",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = base::json::Value::array({1, "ghp_abc"});
       },
       credential},
      {"json value with a token inside an object key",
       [](Snapshot& s) {
         first_field(s).value_type = "json";
         first_field(s).value = {{"ghp_abc", 1}};
       },
       credential},
      // Which rule wins.
      {"owner wins over a blank key",
       [](Snapshot& s) {
         first_field(s).entity_id = "e-site";
         first_field(s).key = "";
       },
       std::string(msg::owner)},
      {"credential text in the key wins over bad privacy",
       [](Snapshot& s) {
         first_field(s).key = "ghp_1";
         first_field(s).privacy = "x";
       },
       credential},
      {"bad privacy wins over a credential word",
       [](Snapshot& s) {
         first_field(s).key = "password";
         first_field(s).privacy = "x";
       },
       std::string(msg::privacy)},
      {"credential word wins over a bad value type",
       [](Snapshot& s) {
         first_field(s).key = "pin";
         first_field(s).value = 1;
       },
       word},
      {"bad value type wins over length",
       [](Snapshot& s) {
         first_field(s).value_type = "url";
         first_field(s).value = a(200000);
       },
       type},
      {"length wins over a credential in the value",
       [](Snapshot& s) { first_field(s).value = "ghp_" + a(100000); }, std::string(msg::value_length)},
      {"bad value wins over a bad source of truth",
       [](Snapshot& s) {
         reference_field(s).value = 3;
         source(s).kind = "x";
       },
       type},
  });
}

TEST(SnapshotValidate, SourcesOfTruth) {
  const std::string text(msg::text), src(msg::source);
  run({
      {"kind in lower case", [](Snapshot& s) { source(s).kind = "external"; }, src},
      {"kind Nivar", [](Snapshot& s) { source(s).kind = "Nivar"; }, src},
      {"empty kind", [](Snapshot& s) { source(s).kind = ""; }, src},
      {"NIVAR with a provider", [](Snapshot& s) { source(s).kind = "NIVAR"; }, ok},
      {"EXTERNAL without provider or reference",
       [](Snapshot& s) {
         source(s).provider.reset();
         source(s).reference.reset();
       },
       ok},
      {"provider of 800 bytes", [](Snapshot& s) { source(s).provider = a(800); }, ok},
      {"provider of 801 bytes", [](Snapshot& s) { source(s).provider = a(801); }, text},
      {"provider carrying a token", [](Snapshot& s) { source(s).provider = "github_pat_1"; }, credential},
      {"reference of 8,000 bytes", [](Snapshot& s) { source(s).reference = a(8000); }, ok},
      {"reference of 8,001 bytes", [](Snapshot& s) { source(s).reference = a(8001); }, text},
      {"reference carrying a key", [](Snapshot& s) { source(s).reference = "sk-proj-123"; }, credential},
      {"bare item id is not parsed as a URL", [](Snapshot& s) { source(s).reference = "item:42 ?token=x"; }, ok},
      {"reference URL with a Token query name",
       [](Snapshot& s) { source(s).reference = "https://vault.example/#/vault?x=1&Token=2"; }, ok},
      {"reference URL with a Token query before the fragment",
       [](Snapshot& s) { source(s).reference = "https://vault.example/item?Token=2"; }, credential_parameter},
      {"reference with a custom scheme",
       [](Snapshot& s) { source(s).reference = "vault://item/42"; }, not_plain},
      {"reference with a user name",
       [](Snapshot& s) { source(s).reference = "https://me@vault.example/"; }, not_plain},
      {"reference that is no URL", [](Snapshot& s) { source(s).reference = "http://"; }, bad_url},
      {"plain reference URL", [](Snapshot& s) { source(s).reference = "https://vault.example/#/vault?itemId=42"; },
       ok},
      {"bad kind wins over a long provider",
       [](Snapshot& s) {
         source(s).kind = "x";
         source(s).provider = a(801);
       },
       src},
      {"long provider wins over a bad reference",
       [](Snapshot& s) {
         source(s).provider = a(801);
         source(s).reference = "ftp://x";
       },
       text},
      {"credential in the reference wins over its URL test",
       [](Snapshot& s) { source(s).reference = "ftp://ghp_x"; }, credential},
  });
}

TEST(SnapshotValidate, Relations) {
  run({
      {"unknown source", [](Snapshot& s) { s.relations[0].source_id = "nobody"; }, std::string(msg::relation_end)},
      {"unknown target", [](Snapshot& s) { s.relations[0].target_id = "nobody"; }, std::string(msg::relation_end)},
      {"a field id is no relation end", [](Snapshot& s) { s.relations[0].target_id = "f-provider"; },
       std::string(msg::relation_end)},
      {"no entities at all", [](Snapshot& s) { s.entities.clear(); s.events.clear(); },
       std::string(msg::relation_end)},
      {"relation to an entity listed after both",
       [](Snapshot& s) {
         s.entities.push_back(entity("e-late", "late"));
         s.relations.push_back({"r-2", "e-late", "USES", "e-mail", std::nullopt, "PUBLIC", kTime});
       },
       ok},
      {"relation between SECRET entities",
       [](Snapshot& s) { s.entities[0].privacy = "SECRET"; }, ok},
      {"self relation", [](Snapshot& s) { s.relations[0].target_id = "e-site"; }, std::string(msg::self_relation)},
      {"self relation of an unknown entity reports the missing end",
       [](Snapshot& s) {
         s.relations[0].source_id = "ghost";
         s.relations[0].target_id = "ghost";
       },
       std::string(msg::relation_end)},
      {"relation type in lower case", [](Snapshot& s) { s.relations[0].type = "registered_with"; },
       std::string(msg::relation_type)},
      {"self relation wins over a bad type",
       [](Snapshot& s) {
         s.relations[0].target_id = "e-site";
         s.relations[0].type = "x";
       },
       std::string(msg::self_relation)},
      {"every relation type passes",
       [](Snapshot& s) {
         const char* types[] = {"REGISTERED_WITH", "AUTHENTICATES_WITH", "RECOVERS_WITH", "OWNS_ADDRESS",
                                "MANAGES", "USES", "DEPENDS_ON", "HOSTS", "HOSTED_ON", "CONNECTED_VIA",
                                "EXPOSED_AT", "SOURCE_IN", "DEPLOYED_ON", "PAID_BY", "BILLED_FOR", "ISSUED_BY",
                                "STORED_IN", "RELATED_TO", "OWNS", "MANAGED_BY"};
         s.relations.clear();
         for (const char* t : types)
           s.relations.push_back({std::string("r-") + t, "e-mail", t, "e-site", std::nullopt, "PRIVATE", kTime});
       },
       ok},
      {"duplicate triple with another id",
       [](Snapshot& s) {
         s.relations.push_back(s.relations[0]);
         s.relations.back().id = "r-2";
         s.relations.back().privacy = "PUBLIC";
       },
       std::string(msg::duplicate_relation)},
      {"the reverse direction passes",
       [](Snapshot& s) {
         s.relations.push_back(s.relations[0]);
         s.relations.back().id = "r-2";
         std::swap(s.relations.back().source_id, s.relations.back().target_id);
       },
       ok},
      {"the same ends with another type pass",
       [](Snapshot& s) {
         s.relations.push_back(s.relations[0]);
         s.relations.back().id = "r-2";
         s.relations.back().type = "USES";
       },
       ok},
      {"duplicate wins over bad privacy",
       [](Snapshot& s) {
         s.relations.push_back(s.relations[0]);
         s.relations.back().id = "r-2";
         s.relations.back().privacy = "x";
       },
       std::string(msg::duplicate_relation)},
      {"relation privacy in lower case", [](Snapshot& s) { s.relations[0].privacy = "public"; },
       std::string(msg::privacy)},
      {"relation createdAt not a timestamp", [](Snapshot& s) { s.relations[0].created_at = "yesterday"; },
       std::string(msg::timestamp)},
      {"no note", [](Snapshot& s) { s.relations[0].note.reset(); }, ok},
      {"note of 20,000 bytes", [](Snapshot& s) { s.relations[0].note = a(20000); }, ok},
      {"note of 20,001 bytes", [](Snapshot& s) { s.relations[0].note = a(20001); }, std::string(msg::text)},
      {"note carrying a token", [](Snapshot& s) { s.relations[0].note = "ghp_abc"; }, credential},
      {"bad timestamp wins over a long note",
       [](Snapshot& s) {
         s.relations[0].created_at = "";
         s.relations[0].note = a(20001);
       },
       std::string(msg::timestamp)},
      {"a bad entity wins over a bad relation",
       [](Snapshot& s) {
         s.relations[0].type = "x";
         s.entities[1].fields[0].value = 1;
       },
       std::string(msg::value_type)},
  });
}

TEST(SnapshotValidate, Events) {
  run({
      {"event of an unknown entity", [](Snapshot& s) { s.events[0].entity_id = "nobody"; },
       std::string(msg::event_entity)},
      {"event of a relation id", [](Snapshot& s) { s.events[0].entity_id = "r-1"; },
       std::string(msg::event_entity)},
      {"event without entities",
       [](Snapshot& s) {
         s.entities.clear();
         s.relations.clear();
       },
       std::string(msg::event_entity)},
      {"type in lower case", [](Snapshot& s) { s.events[0].type = "expiry"; }, std::string(msg::event_type)},
      {"every event type passes",
       [](Snapshot& s) {
         const char* types[] = {"EXPIRY", "RENEWAL", "REVIEW", "PAYMENT_DUE", "CANCELLATION", "REMINDER", "CUSTOM"};
         for (const char* t : types) {
           s.events.push_back(event(std::string("v-") + t, "e-mail"));
           s.events.back().type = t;
         }
       },
       ok},
      {"status OPEN", [](Snapshot& s) { s.events[0].status = "OPEN"; }, std::string(msg::event_status)},
      {"bad type wins over bad status",
       [](Snapshot& s) {
         s.events[0].type = "x";
         s.events[0].status = "x";
       },
       std::string(msg::event_type)},
      {"UPCOMING without dueAt", [](Snapshot& s) { s.events[0].due_at.reset(); }, std::string(msg::undated_upcoming)},
      {"UPCOMING without dueAt but with a precision",
       [](Snapshot& s) {
         s.events[0].due_at.reset();
         s.events[0].due_precision = "unknown";
       },
       std::string(msg::undated_upcoming)},
      {"DONE without dueAt",
       [](Snapshot& s) {
         s.events[0].status = "DONE";
         s.events[0].due_at.reset();
       },
       ok},
      {"UNKNOWN without dueAt",
       [](Snapshot& s) {
         s.events[0].status = "UNKNOWN";
         s.events[0].due_at.reset();
         s.events[0].due_precision.reset();
       },
       ok},
      {"UPCOMING with an empty dueAt of unknown precision",
       [](Snapshot& s) {
         s.events[0].due_at = "";
         s.events[0].due_precision = "unknown";
       },
       ok},
      {"UPCOMING with an empty dueAt and no precision",
       [](Snapshot& s) {
         s.events[0].due_at = "";
         s.events[0].due_precision.reset();
       },
       bad_date},
      {"absent dueAt with an unknown precision text",
       [](Snapshot& s) {
         s.events[0].status = "DISMISSED";
         s.events[0].due_at.reset();
         s.events[0].due_precision = "fortnight";
       },
       ok},
      {"month precision holding a day", [](Snapshot& s) { s.events[0].due_at = "2026-08-01"; }, wrong_precision},
      {"month 13", [](Snapshot& s) { s.events[0].due_at = "2026-13"; }, bad_date},
      {"month precision holding 2024-1", [](Snapshot& s) { s.events[0].due_at = "2024-1"; }, wrong_precision},
      {"day precision", [](Snapshot& s) {
         s.events[0].due_at = "2026-08-31";
         s.events[0].due_precision = "day";
       },
       ok},
      {"day precision holding a date-time",
       [](Snapshot& s) {
         s.events[0].due_at = "2026-08-31T00:00:00Z";
         s.events[0].due_precision = "day";
       },
       wrong_precision},
      {"year precision",
       [](Snapshot& s) {
         s.events[0].due_at = "2027";
         s.events[0].due_precision = "year";
       },
       ok},
      {"precision in capitals", [](Snapshot& s) { s.events[0].due_precision = "MONTH"; }, wrong_precision},
      {"no precision and a date-time",
       [](Snapshot& s) {
         s.events[0].due_at = "2026-08-31T09:30:00+08:00";
         s.events[0].due_precision.reset();
       },
       ok},
      {"no precision and a year-month",
       [](Snapshot& s) { s.events[0].due_precision.reset(); }, bad_date},
      {"no precision and free text",
       [](Snapshot& s) {
         s.events[0].due_at = "next week";
         s.events[0].due_precision.reset();
       },
       bad_date},
      {"policy in lower case", [](Snapshot& s) { s.events[0].policy = "manual"; }, std::string(msg::policy)},
      {"every policy passes",
       [](Snapshot& s) {
         const char* policies[] = {"MANUAL", "AUTO_RENEW", "DO_NOT_RENEW", "REVIEW"};
         for (const char* p : policies) {
           s.events.push_back(event(std::string("v-") + p, "e-mail"));
           s.events.back().policy = p;
         }
       },
       ok},
      {"no policy and no recurrence",
       [](Snapshot& s) {
         s.events[0].policy.reset();
         s.events[0].recurrence.reset();
       },
       ok},
      {"recurrence weekly", [](Snapshot& s) { s.events[0].recurrence = "weekly"; }, std::string(msg::recurrence)},
      {"recurrence monthly", [](Snapshot& s) { s.events[0].recurrence = "monthly"; }, ok},
      {"recurrence Yearly", [](Snapshot& s) { s.events[0].recurrence = "Yearly"; }, std::string(msg::recurrence)},
      {"note of 20,000 bytes", [](Snapshot& s) { s.events[0].note = a(20000); }, ok},
      {"note of 20,001 bytes", [](Snapshot& s) { s.events[0].note = a(20001); }, std::string(msg::text)},
      {"note carrying a key", [](Snapshot& s) { s.events[0].note = "sk-proj-1"; }, credential},
      {"undated upcoming wins over a bad policy",
       [](Snapshot& s) {
         s.events[0].due_at.reset();
         s.events[0].policy = "x";
       },
       std::string(msg::undated_upcoming)},
      {"bad date wins over a bad policy",
       [](Snapshot& s) {
         s.events[0].due_at = "2026-8";
         s.events[0].policy = "x";
       },
       wrong_precision},
      {"bad policy wins over bad recurrence",
       [](Snapshot& s) {
         s.events[0].policy = "x";
         s.events[0].recurrence = "x";
       },
       std::string(msg::policy)},
      {"bad recurrence wins over a long note",
       [](Snapshot& s) {
         s.events[0].recurrence = "x";
         s.events[0].note = a(20001);
       },
       std::string(msg::recurrence)},
      {"a bad relation wins over a bad event",
       [](Snapshot& s) {
         s.events[0].type = "x";
         s.relations[0].privacy = "x";
       },
       std::string(msg::privacy)},
  });
}

TEST(SnapshotValidate, LedgerModelAndSessionComeLast) {
  run({
      {"a bad capture", [](Snapshot& s) { s.captures[0].status = "OPEN"; }, bad_capture},
      {"a bad event wins over a bad capture",
       [](Snapshot& s) {
         s.captures[0].status = "OPEN";
         s.events[0].recurrence = "weekly";
       },
       std::string(msg::recurrence)},
      {"no model configuration", [](Snapshot& s) { s.ai_config.reset(); }, ok},
      {"a bad model configuration", [](Snapshot& s) { s.ai_config->kind = "Local"; }, config_invalid},
      {"a bad event wins over a bad model configuration",
       [](Snapshot& s) {
         s.ai_config->kind = "Local";
         s.events[0].status = "x";
       },
       std::string(msg::event_status)},
      {"a bad capture wins over a bad model configuration",
       [](Snapshot& s) {
         s.ai_config->kind = "Local";
         s.captures[0].input_type = "fax";
       },
       bad_capture},
      {"no cloud session", [](Snapshot& s) { s.cloud_session.reset(); }, ok},
      {"a bad cloud session", [](Snapshot& s) { s.cloud_session->expires_at = 0; }, session_damaged},
      {"a bad model configuration wins over a bad session",
       [](Snapshot& s) {
         s.cloud_session->expires_at = 0;
         s.ai_config->response_format = "JSON";
       },
       config_invalid},
      {"a bad event wins over a bad session",
       [](Snapshot& s) {
         s.cloud_session->email = a(321);
         s.events[0].entity_id = "x";
       },
       std::string(msg::event_entity)},
      {"revision is not checked", [](Snapshot& s) { s.revision = std::numeric_limits<std::uint64_t>::max(); }, ok},
  });
}

// A memory large enough to be checked on several threads: whichever rule
// breaks first in the order of the records is the answer, a rule of one
// record (its status, its date, a self-relation) or one of the whole memory
// (a repeated id, a missing entity, a duplicate relation), wherever each
// record lies.
TEST(SnapshotValidate, FirstBrokenRuleInALargeMemory) {
  auto large = [] {
    Snapshot s = small_snapshot();
    add_entities(s, 6000);
    for (std::size_t k = 0; k + 1 < 6000; k += 2)
      s.relations.push_back({numbered("r", k), numbered("n", k), "USES", numbered("n", k + 1), std::nullopt, "PRIVATE",
                             kTime});
    for (std::size_t k = 0; k < 6000; k += 2) s.events.push_back(event(numbered("v", k), numbered("n", k)));
    return s;
  };
  ASSERT_TRUE(Snapshot::validate(large()));
  auto bad_status = [](std::size_t i) { return [i](Snapshot& s) { s.entities[i].status = "GONE"; }; };
  auto repeated_id = [](std::size_t i) { return [i](Snapshot& s) { s.entities[i].id = s.entities[i - 1].id; }; };
  auto self_relation = [](std::size_t i) {
    return [i](Snapshot& s) { s.relations[i].target_id = s.relations[i].source_id; };
  };
  auto duplicate_relation = [](std::size_t i) {
    return [i](Snapshot& s) {
      s.relations[i].source_id = s.relations[i - 1].source_id;
      s.relations[i].target_id = s.relations[i - 1].target_id;
    };
  };
  auto orphan_event = [](std::size_t i) { return [i](Snapshot& s) { s.events[i].entity_id = "nobody"; }; };
  auto bad_event_type = [](std::size_t i) { return [i](Snapshot& s) { s.events[i].type = "LATER"; }; };
  struct Order {
    const char* name;
    std::vector<std::function<void(Snapshot&)>> faults;
    std::string_view expected;
  } cases[] = {
      {"a status early, a repeated id late", {bad_status(40), repeated_id(5900)}, msg::status},
      {"a repeated id early, a status late", {repeated_id(40), bad_status(5900)}, msg::id},
      {"an entity's fault before any relation's", {self_relation(10), repeated_id(5990)}, msg::id},
      {"a self-relation early, a duplicate late", {self_relation(100), duplicate_relation(2900)}, msg::self_relation},
      {"a duplicate early, a self-relation late", {duplicate_relation(100), self_relation(2900)},
       msg::duplicate_relation},
      {"a missing entity early, an event type late", {orphan_event(5), bad_event_type(2990)}, msg::event_entity},
      {"an event type early, a missing entity late", {bad_event_type(5), orphan_event(2990)}, msg::event_type},
      {"one fault of one record far in", {bad_event_type(2999)}, msg::event_type},
      {"one fault of the whole memory far in", {orphan_event(2999)}, msg::event_entity},
  };
  for (const Order& c : cases) {
    Snapshot s = large();
    for (const auto& fault : c.faults) fault(s);
    auto r = Snapshot::validate(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    auto as_read = validate_as_read(s);
    ASSERT_FALSE(as_read) << c.name;
    EXPECT_EQ(as_read.error(), c.expected) << c.name << ", its records checked as read";
  }
}

// A memory whose records pass their own rules but break one held against the
// rest of the memory, large enough for those rules to be checked in parts:
// wherever the two texts that clash lie (both in one part, far apart, at the
// very end), the answer is the first broken rule in the order of the records.
TEST(SnapshotValidate, RulesOverTheWholeMemoryWhereverTheTextsLie) {
  constexpr std::size_t n = 3000;
  auto wide = [] {
    Snapshot s = small_snapshot();
    add_entities(s, n);
    for (std::size_t i = 0; i < n; ++i) {
      domain::Entity& e = s.entities[2 + i];
      e.fields.push_back(field(numbered("fa", i), e.id, "a", "text", "x"));
      e.fields.push_back(field(numbered("fb", i), e.id, "b", "text", "y"));
      s.relations.push_back({numbered("r", i), e.id, "USES", numbered("n", (i + 1) % n), std::nullopt, "PRIVATE",
                             kTime});
      s.events.push_back(event(numbered("v", i), e.id));
    }
    return s;
  };
  ASSERT_TRUE(Snapshot::validate(wide()));
  ASSERT_TRUE(validate_as_read(wide()));
  const std::string id(msg::id), end(msg::relation_end), duplicate(msg::duplicate_relation),
      orphan(msg::event_entity);
  const std::vector<Case> cases = {
      {"the first entity's id taken by the last event", [](Snapshot& s) { s.events.back().id = "e-mail"; }, id},
      {"the last field's id taken by the first relation", [](Snapshot& s) { s.relations[1].id = numbered("fb", n - 1); },
       id},
      {"a field's id taken by its neighbour", [](Snapshot& s) { s.entities[900].fields[1].id = numbered("fa", 898); },
       id},
      {"an entity's id taken by the last field",
       [](Snapshot& s) { s.entities.back().fields.back().id = numbered("n", 0); }, id},
      {"the last relation names a field", [](Snapshot& s) { s.relations.back().target_id = numbered("fa", 0); }, end},
      {"the last relation names a relation", [](Snapshot& s) { s.relations.back().source_id = numbered("r", 7); }, end},
      {"the last event names an event", [](Snapshot& s) { s.events.back().entity_id = numbered("v", 0); }, orphan},
      {"the last relation repeats an early one",
       [](Snapshot& s) {
         s.relations.back().source_id = s.relations[1].source_id;
         s.relations.back().target_id = s.relations[1].target_id;
       },
       duplicate},
      {"a relation back the other way is another",
       [](Snapshot& s) {
         s.relations.back().source_id = s.relations[1].target_id;
         s.relations.back().target_id = s.relations[1].source_id;
       },
       ok},
      {"a relation of another type between the same two is another",
       [](Snapshot& s) {
         s.relations.back().source_id = s.relations[1].source_id;
         s.relations.back().target_id = s.relations[1].target_id;
         s.relations.back().type = "DEPENDS_ON";
       },
       ok},
      {"an orphan event before the event whose id a relation took",
       [](Snapshot& s) {
         s.events[n - 2].entity_id = "nobody";
         s.relations[3].id = numbered("v", n - 1);
       },
       orphan},
      {"a late repeated id after an early missing end",
       [](Snapshot& s) {
         s.relations[2].target_id = "nobody";
         s.events.back().id = numbered("n", 5);
       },
       end},
      {"a late field's repeated id before the first relation's missing end",
       [](Snapshot& s) {
         s.entities.back().fields[0].id = numbered("n", 1);
         s.relations[0].source_id = "nobody";
       },
       id},
  };
  run(cases, wide);
}

TEST(SnapshotValidate, ChangesNothing) {
  Snapshot s = small_snapshot();
  s.events[0].status = "x";
  const std::string before = base::json::to_compact(s);
  EXPECT_FALSE(Snapshot::validate(s));
  EXPECT_EQ(base::json::to_compact(s), before);
}

}  // namespace

namespace {

TEST(NextRevision, RefusesToWrap) {
  EXPECT_EQ(domain::next_revision(0).value(), 1u);
  EXPECT_EQ(domain::next_revision(18446744073709551614ull).value(), 18446744073709551615ull);
  auto last = domain::next_revision(18446744073709551615ull);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "记忆库版本已达上限，无法继续保存");
}

}  // namespace
