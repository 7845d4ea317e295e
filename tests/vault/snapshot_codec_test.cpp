/*
 * Turns snapshots into encrypted records and back, and checks both the exact plaintext and the
 * errors. `encode_snapshot` applies the snapshot rules before it encrypts, while `encode_items`
 * takes the rules as an argument, which lets a test store contents that break them. The records
 * then go through `decode_snapshot` or `decode_items`. One fixed key and vault id serve the whole
 * file, and both directions must use the same pair, because the vault id is part of the data each
 * record is authenticated with.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "support/nested_value.h"
#include "vault/codec.h"

namespace {

using domain::Snapshot;

const vault::Bytes key(32, 0x24);
const std::string vault_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// Valid as it stands, since `encode_snapshot` accepts it, so a test can break one member and know
// which rule must answer.
domain::Entity entity(std::string id, std::string name) {
  domain::Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "ACTIVE";
  e.privacy = "PRIVATE";
  e.created_at = e.updated_at = "2024-01-01T00:00:00+00:00";
  return e;
}

// Opens one record outside the decoder, to compare the text that was really encrypted. The
// associated data is built from the vault id and the record's own id, so a record moved to another
// id would not open. A failure comes back as text, which puts the reason in the test's output.
std::string plaintext_of(const vault::EncryptedRecord& r) {
  auto p = vault::CryptoProvider::decrypt(key, r, vault::record_aad(vault_id, r.id));
  return p ? std::string(p->view()) : "ERROR " + p.error();
}

TEST(MemoryCodec, RoundTripWithModelConfigurationAndCloudSession) {
  Snapshot s;
  s.revision = 12;
  s.entities = {entity("e1", "Mail"), entity("e2", "Domain")};
  s.ai_config = ai::AiConfig::default_();
  s.cloud_session = cloud::CloudSession("token-0123456789abcdefghij", "me@example.com", 1700000000000);
  auto records = vault::encode_snapshot(key, vault_id, s);
  ASSERT_TRUE(records) << records.error();
  // Two entities, the model configuration, the cloud session and the manifest make five. The
  // indexes below rely on the order too: the configuration is at 2 and the session at 3.
  ASSERT_EQ(records->size(), 5u);
  EXPECT_TRUE(plaintext_of((*records)[2]).starts_with(R"({"kind":"AiConfig","data":{"kind":"local",)"));
  // The whole text is compared because it is the stored form: a renamed key or a changed order
  // would show here even if encoder and decoder still agreed with each other.
  EXPECT_EQ(plaintext_of((*records)[3]),
            R"({"kind":"CloudSession","data":{"token":"token-0123456789abcdefghij","email":"me@example.com",)"
            R"("expiresAt":1700000000000}})");

  auto back = vault::decode_snapshot(key, vault_id, *records);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->revision, 12u);
  // Compared as compact JSON, so a member lost on the way shows up without a list of members here.
  EXPECT_EQ(base::json::to_compact(back->entities), base::json::to_compact(s.entities));
  ASSERT_TRUE(back->ai_config);
  EXPECT_EQ(base::json::to_compact(*back->ai_config), base::json::to_compact(*s.ai_config));
  ASSERT_TRUE(back->cloud_session);
  EXPECT_EQ(back->cloud_session->token.view(), "token-0123456789abcdefghij");
  EXPECT_EQ(back->cloud_session->expires_at, 1700000000000);
}

// With nothing to store there is still one record, whose revision and empty hash list let the
// decoder tell an empty memory from a missing manifest.
TEST(MemoryCodec, EmptySnapshotIsTheManifestAlone) {
  auto records = vault::encode_snapshot(key, vault_id, Snapshot{});
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(plaintext_of(records->front()), R"({"revision":0,"recordHashes":[]})");
  auto back = vault::decode_snapshot(key, vault_id, *records);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->revision, 0u);
  EXPECT_TRUE(back->entities.empty());
  EXPECT_FALSE(back->ai_config);
  EXPECT_FALSE(back->cloud_session);
}

TEST(MemoryCodec, SnapshotRulesComeFirstOnEncodeAndLastOnDecode) {
  Snapshot s;
  s.entities = {entity("e1", "Mail")};
  // The status is compared with its case, so "active" is not "ACTIVE".
  s.entities[0].status = "active";
  auto refused = vault::encode_snapshot(key, vault_id, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无效资产状态");

  // Stored by a writer that skipped the rules: refused when read back.
  auto records = vault::encode_items(key, vault_id, s, [](const Snapshot&) -> std::expected<void, std::string> {
    return {};
  });
  ASSERT_TRUE(records);
  auto back = vault::decode_snapshot(key, vault_id, *records);
  // These records decrypt and match their manifest, so the refusal can come just from the rules
  // applied at the end, with the same message as on encode.
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "无效资产状态");
}

// A long memory stored by a writer that skipped the rules, its records
// opened on several threads, each checked there against its own rules: the
// decode answers what `Snapshot::validate` answers, whichever fault comes
// first and wherever it lies.
TEST(MemoryCodec, ALongMemoryIsRefusedWithTheFirstBrokenRule) {
  auto memory = [] {
    Snapshot s;
    for (int i = 0; i < 1500; ++i) s.entities.push_back(entity(vault_test::numbered("e", i), vault_test::numbered("n", i)));
    // The step of 2 pairs neighbours: relation k joins entities 2k and 2k+1. That gives 750
    // relations, 749 being the last index, and no entity is used twice.
    for (int i = 0; i + 1 < 1500; i += 2) {
      domain::Relation r;
      r.id = vault_test::numbered("r", i);
      r.source_id = s.entities[i].id;
      r.type = "USES";
      r.target_id = s.entities[i + 1].id;
      r.privacy = "PRIVATE";
      r.created_at = "2024-01-01T00:00:00+00:00";
      s.relations.push_back(r);
    }
    return s;
  };
  // Each of these takes an index and returns the fault as a function, to be applied to a fresh
  // memory later.
  auto bad_status = [](std::size_t i) { return [i](Snapshot& s) { s.entities[i].status = "GONE"; }; };
  // Copies the id of the entity before it, so the index must be at least 1. The relation that
  // named the old id then points nowhere, yet the repeated id is the fault to be reported, as
  // entities are judged before relations.
  auto repeated_id = [](std::size_t i) { return [i](Snapshot& s) { s.entities[i].id = s.entities[i - 1].id; }; };
  auto orphan_relation = [](std::size_t i) { return [i](Snapshot& s) { s.relations[i].target_id = "nobody"; }; };
  auto self_relation = [](std::size_t i) {
    return [i](Snapshot& s) { s.relations[i].target_id = s.relations[i].source_id; };
  };
  const struct Case {
    const char* name;
    std::vector<std::function<void(Snapshot&)>> faults;
    std::string expected;
  } cases[] = {
      {"none", {}, ""},
      {"a record's own fault early, a shared one late", {bad_status(20), repeated_id(1400)}, "无效资产状态"},
      {"a shared fault early, a record's own late", {repeated_id(20), bad_status(1400)}, "缺失或重复 ID"},
      {"a relation's own fault after an entity's shared one", {self_relation(700), repeated_id(1499)},
       "缺失或重复 ID"},
      {"a missing end early, a self-relation late", {orphan_relation(3), self_relation(740)}, "关系引用了不存在的实体"},
      {"only a record's own fault, far in", {self_relation(749)}, "不支持实体关联自身"},
  };
  const auto no_rules = [](const Snapshot&) -> std::expected<void, std::string> { return {}; };
  for (const Case& c : cases) {
    Snapshot s = memory();
    for (const auto& fault : c.faults) fault(s);
    // The plain validation runs first as the yardstick, so a wrong expectation in the table fails
    // here and is not blamed on the decoder.
    const auto rules = Snapshot::validate(s);
    ASSERT_EQ(rules ? "" : rules.error(), c.expected) << c.name;
    auto records = vault::encode_items(key, vault_id, s, no_rules);
    ASSERT_TRUE(records) << c.name;
    auto back = vault::decode_snapshot(key, vault_id, *records);
    EXPECT_EQ(back ? "" : back.error(), c.expected) << c.name;
  }
}

// The session can be constructed with bad values; the refusal comes from the rules on encode, and
// its message asks for a new login.
TEST(MemoryCodec, ADamagedCloudSessionIsRefusedByTheRules) {
  Snapshot s;
  s.cloud_session = cloud::CloudSession("short", "me@example.com", 1);
  auto refused = vault::encode_snapshot(key, vault_id, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "云会话损坏，请重新登录");
}

// An entity record puts its field values four levels down ({"kind","data"},
// the entity, its fields, the field): a value of 123 levels makes a record of
// exactly 127, which reads back; 124 would make one no reader takes, so the
// encode refuses it, whatever rules the caller applied.
TEST(MemoryCodec, NeverEncodesARecordTooDeepToRead) {
  auto no_rules = [](const Snapshot&) -> std::expected<void, std::string> { return {}; };
  for (std::size_t levels : {123u, 124u}) {
    SCOPED_TRACE(levels);
    Snapshot s;
    s.entities = {entity("e1", "Mail")};
    domain::Field f;
    f.id = "f1";
    f.entity_id = "e1";
    f.key = "layout";
    f.value_type = "json";
    f.privacy = "PRIVATE";
    // 123 + 4 = 127 levels for the first round and 124 + 4 = 128 for the second, one on each side
    // of the limit.
    f.value = test_support::nested(levels);
    s.entities[0].fields.push_back(f);
    auto records = vault::encode_items(key, vault_id, s, no_rules);
    if (levels == 124) {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error(), vault::record_too_deep);
      continue;
    }
    ASSERT_TRUE(records) << records.error();
    // Decoded without rules as well, so nothing but the depth can decide whether the record reads
    // back.
    auto back = vault::decode_items<Snapshot>(key, vault_id, *records, no_rules);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(base::json::equal(back->entities[0].fields[0].value, f.value));
  }
}

}  // namespace
