#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/memory_fixture.h"
#include "capture/patch.h"

namespace {

using base::json::Value;
using capture::ProposedEntity;
using capture_test::entity;
using capture_test::field;
using capture_test::numbered;

// An account stored under a legacy category, with an ordinary field, notes,
// a SECRET field, and one key on two fields of which the second is SECRET.
domain::Entity account() {
  domain::Entity e = entity("e1", "Alpha", "Website Account", "PRIVATE");
  e.fields = {
      field(e, "f-plan", "plan", "pro"),
      field(e, "f-notes", "notes", "a"),
      field(e, "f-recovery", "recovery", "in the vault", "SECRET"),
      field(e, "f-region", "region", "eu"),
      field(e, "f-region-2", "region", "us", "SECRET"),
      field(e, "f-tag", "tag", "one"),
      field(e, "f-tag-2", "tag", "two"),
  };
  e.fields[0].source_of_truth = domain::SourceOfTruth{"EXTERNAL", "Vaultwarden", "item-1"};
  e.fields[0].searchable = false;
  return e;
}

ProposedEntity update_of(const domain::Entity& e, std::string evidence = "Alpha") {
  return capture_test::update(e, "Account", std::move(evidence));
}

std::vector<std::string> keys(const domain::Entity& e) {
  std::vector<std::string> out;
  for (const auto& f : e.fields) out.push_back(f.key);
  return out;
}

const domain::Field* find(const domain::Entity& e, std::string_view key) {
  for (const auto& f : e.fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Every message in the order of the steps that produce it; where two faults
// meet in one item, the earlier step's message wins.
TEST(Patch, Messages) {
  const std::string remove_plan = "删除 Alpha 的 plan 属性";
  struct Case {
    const char* name;
    std::string raw;
    std::function<void(ProposedEntity&)> edit;
    std::string expected;
    std::function<void(domain::Entity&)> prepare = [](domain::Entity&) {};
  };
  const Case cases[] = {
      {"evidence not quoted", "Alpha", [](ProposedEntity& p) { p.evidence = "alpha"; }, "提案缺少原文依据"},
      {"blank evidence before a blank name", "Alpha",
       [](ProposedEntity& p) {
         p.evidence = "\u3000";
         p.name = " ";
       },
       "提案缺少原文依据"},
      {"blank name", "Alpha", [](ProposedEntity& p) { p.name = " \t"; }, "提案内容缺失或过长"},
      {"name of 501 characters", "Alpha", [](ProposedEntity& p) { p.name = std::string(501, 'n'); },
       "提案内容缺失或过长"},
      {"name carrying a credential", "Alpha", [](ProposedEntity& p) { p.name = "sk-proj-1"; },
       "检测到凭据，请改用 Vaultwarden 引用"},
      {"name before type", "Alpha",
       [](ProposedEntity& p) {
         p.name = "";
         p.type = "Website Account";
       },
       "提案内容缺失或过长"},
      {"legacy type", "Alpha", [](ProposedEntity& p) { p.type = "Website Account"; }, "实体类型或属性无效"},
      {"type in another case", "Alpha", [](ProposedEntity& p) { p.type = "account"; }, "实体类型或属性无效"},
      {"51 attributes", "Alpha",
       [](ProposedEntity& p) {
         for (int i = 0; i < 51; ++i) p.attributes[numbered("k", i)] = "v";
       },
       "实体类型或属性无效"},
      {"notes of 5001 characters", "Alpha", [](ProposedEntity& p) { p.notes = std::string(5001, 'x'); },
       "实体类型或属性无效"},
      {"update changing the type", "Alpha", [](ProposedEntity& p) { p.type = "Service"; },
       "更新不可静默改变实体类型，请修改提案或重新说明"},
      {"51 keys to remove", remove_plan,
       [](ProposedEntity& p) { p.attributes_to_remove.assign(51, "plan"); }, "待删除属性过多"},
      {"removal on a create", remove_plan,
       [](ProposedEntity& p) {
         p.id.reset();
         p.attributes_to_remove = {"plan"};
       },
       "只有明确提出的已有属性才能删除"},
      {"removal without intent", "Alpha 的 plan 属性不要了",
       [](ProposedEntity& p) { p.attributes_to_remove = {"plan"}; }, "只有明确提出的已有属性才能删除"},
      {"removal naming another entity", "删除 Beta 的 plan 属性",
       [](ProposedEntity& p) {
         p.evidence = "Beta";
         p.attributes_to_remove = {"plan"};
       },
       "待删除属性的对象不明确，请补充名称"},
      {"the new name does not name the entity", "删除 Beta 的 plan 属性",
       [](ProposedEntity& p) {
         p.evidence = "Beta";
         p.name = "Beta";
         p.attributes_to_remove = {"plan"};
       },
       "待删除属性的对象不明确，请补充名称"},
      {"blank key", remove_plan, [](ProposedEntity& p) { p.attributes_to_remove = {" "}; }, "提案内容缺失或过长"},
      {"key of 101 characters", remove_plan,
       [](ProposedEntity& p) { p.attributes_to_remove = {std::string(101, 'k')}; }, "提案内容缺失或过长"},
      {"no such key", remove_plan, [](ProposedEntity& p) { p.attributes_to_remove = {"Plan"}; }, "待删除属性不存在"},
      {"a SECRET key", remove_plan, [](ProposedEntity& p) { p.attributes_to_remove = {"recovery"}; },
       "待删除属性重复、不可访问或与修改冲突"},
      {"a key one of whose fields is SECRET", remove_plan,
       [](ProposedEntity& p) { p.attributes_to_remove = {"region"}; }, "待删除属性重复、不可访问或与修改冲突"},
      {"a key twice", remove_plan, [](ProposedEntity& p) { p.attributes_to_remove = {"plan", "plan"}; },
       "待删除属性重复、不可访问或与修改冲突"},
      {"a key removed and set", remove_plan,
       [](ProposedEntity& p) {
         p.attributes_to_remove = {"plan"};
         p.attributes["plan"] = "team";
       },
       "待删除属性重复、不可访问或与修改冲突"},
      {"notes removed while notes are given", remove_plan,
       [](ProposedEntity& p) {
         p.attributes_to_remove = {"notes"};
         p.notes = "b";
       },
       "待删除属性重复、不可访问或与修改冲突"},
      {"null value", "Alpha", [](ProposedEntity& p) { p.attributes["plan"] = nullptr; },
       "属性必须是简单文本、数字、布尔或文本列表"},
      {"overwriting a SECRET field", "Alpha", [](ProposedEntity& p) { p.attributes["recovery"] = "x"; },
       "AI 提案不可覆盖秘密字段"},
      {"new notes onto SECRET notes", "Alpha", [](ProposedEntity& p) { p.notes = std::string("b"); }, "AI 提案不可覆盖秘密字段",
       [](domain::Entity& e) { e.fields[1].privacy = "SECRET"; }},
      {"the first key decides: SECRET before a bad value", "Alpha",
       [](ProposedEntity& p) {
         p.attributes["recovery"] = "x";
         p.attributes["zone"] = nullptr;
       },
       "AI 提案不可覆盖秘密字段"},
      {"the first key decides: a bad value before SECRET", "Alpha",
       [](ProposedEntity& p) {
         p.attributes["area"] = Value::object();
         p.attributes["recovery"] = "x";
       },
       "属性必须是简单文本、数字、布尔或文本列表"},
  };
  for (const Case& c : cases) {
    domain::Entity e = account();
    c.prepare(e);
    ProposedEntity item = update_of(e);
    c.edit(item);
    auto got = capture::patch_entity(e, item, c.raw);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

TEST(Patch, LimitsThemselvesPass) {
  domain::Entity e = account();
  ProposedEntity item = update_of(e);
  item.name = std::string(500, 'n');
  item.notes = std::string(5000, 'x');
  for (int i = 0; i < 50; ++i) item.attributes[numbered("k", i)] = "v";
  ASSERT_TRUE(capture::patch_entity(e, item, "Alpha"));
  EXPECT_EQ(e.fields.size(), 7u + 50u);
}

TEST(Patch, UpdateKeepsWhatItDoesNotSet) {
  capture_test::Ids ids;
  domain::Entity e = account();
  ProposedEntity item = update_of(e);
  item.name = "  Alpha Pro \n";
  item.status = "INACTIVE";
  item.attributes = {{"plan", 3}, {"seats", true}};
  ASSERT_TRUE(capture::patch_entity(e, item, "Alpha", ids.source()));

  EXPECT_EQ(e.name, "Alpha Pro");
  EXPECT_EQ(e.status, "INACTIVE");
  EXPECT_EQ(e.category, "Website Account");  // a legacy category accepts "Account" and stays
  // The overwritten field keeps its id, privacy, search flag and source of truth.
  const domain::Field& plan = e.fields[0];
  EXPECT_EQ(plan.id, "f-plan");
  EXPECT_EQ(plan.value_type, "number");
  EXPECT_TRUE(base::json::equal(plan.value, Value(3)));
  EXPECT_FALSE(plan.searchable);
  ASSERT_TRUE(plan.source_of_truth);
  EXPECT_EQ(plan.source_of_truth->reference, "item-1");
  // A new key becomes a new field at the end.
  const domain::Field& seats = e.fields.back();
  EXPECT_EQ(seats.id, "new-1");
  EXPECT_EQ(seats.entity_id, "e1");
  EXPECT_EQ(seats.key, "seats");
  EXPECT_EQ(seats.value_type, "boolean");
  EXPECT_EQ(seats.privacy, "PRIVATE");
  EXPECT_TRUE(seats.searchable);
  EXPECT_FALSE(seats.source_of_truth);
}

TEST(Patch, LegacyCategories) {
  struct Case {
    const char* category;
    const char* type;
    bool passes;
  };
  const Case cases[] = {
      {"Website Account", "Account", true}, {"Website Account", "Service", false}, {"Identity", "Account", true},
      {"AI Provider Account", "Account", true}, {"SIM", "Phone / SIM", true}, {"SIM", "Generic", false},
      {"Custom Thing", "Generic", false},
  };
  for (const Case& c : cases) {
    domain::Entity e = entity("e1", "Alpha", c.category);
    ProposedEntity item = capture_test::update(e, c.type, "Alpha");
    EXPECT_EQ(capture::patch_entity(e, item, "Alpha").has_value(), c.passes) << c.category << " / " << c.type;
    EXPECT_EQ(e.category, c.category);
  }
}

TEST(Patch, RemovingAttributes) {
  struct Case {
    const char* name;
    std::string raw;
    std::string entity_name;
    std::vector<std::string> remove;
    std::vector<std::string> keys_left;
  };
  const Case cases[] = {
      {"one key", "删除 Alpha 的 plan 属性", "Alpha", {"plan"},
       {"notes", "recovery", "region", "region", "tag", "tag"}},
      {"every field of a key", "把 Alpha 的 tag 去掉", "Alpha", {"tag"}, {"plan", "notes", "recovery", "region", "region"}},
      {"notes while no notes are given", "清空 Alpha 的备注", "Alpha", {"notes"},
       {"plan", "recovery", "region", "region", "tag", "tag"}},
      {"the name found by one of its words", "删除 alpha 的两个字段", "Alpha 工作账号", {"plan", "tag"},
       {"notes", "recovery", "region", "region"}},
  };
  for (const Case& c : cases) {
    domain::Entity e = account();
    e.name = c.entity_name;
    ProposedEntity item = update_of(e, c.raw);
    item.attributes_to_remove = c.remove;
    auto got = capture::patch_entity(e, item, c.raw);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(keys(e), c.keys_left) << c.name;
  }
}

TEST(Patch, SecretFieldsStay) {
  // A key that a SECRET field carries is refused whole: neither field goes.
  domain::Entity e = account();
  ProposedEntity item = update_of(e, "删除");
  item.attributes_to_remove = {"region"};
  ASSERT_FALSE(capture::patch_entity(e, item, "删除 Alpha 的 region"));
  EXPECT_EQ(find(e, "region")->id, "f-region");
  EXPECT_EQ(e.fields[4].id, "f-region-2");

  // Setting that key overwrites the first field only, the ordinary one.
  e = account();
  item = update_of(e);
  item.attributes = {{"region", "ap"}};
  ASSERT_TRUE(capture::patch_entity(e, item, "Alpha"));
  EXPECT_EQ(e.fields[3].value, "ap");
  EXPECT_EQ(e.fields[4].value, "us");
  EXPECT_EQ(e.fields[4].privacy, "SECRET");
}

TEST(Patch, NotesMerge) {
  struct Case {
    const char* name;
    std::optional<Value> stored;  // the value of the entity's "notes" field; none: no such field
    std::string notes;
    capture::Attributes attributes;
    Value expected;
  };
  const Case cases[] = {
      {"appended on a line of its own", Value("a"), "b", {}, "a\nb"},
      {"already there", Value("a"), "a", {}, "a"},
      {"already inside", Value("xay"), "a", {}, "xay"},
      {"no notes field", std::nullopt, "b", {}, "b"},
      {"empty notes field", Value(""), "b", {}, "b"},
      {"notes field that is not text", Value(42), "b", {}, "b"},
      {"no notes given", Value("a"), "", {}, "a"},
      {"notes replace a notes attribute", Value("a"), "b", {{"notes", "x"}}, "a\nb"},
      {"without notes a notes attribute is set", Value("a"), "", {{"notes", "x"}}, "x"},
  };
  for (const Case& c : cases) {
    capture_test::Ids ids;
    domain::Entity e = entity("e1", "Alpha", "Service");
    if (c.stored) {
      e.fields.push_back(field(e, "f-notes", "notes", *c.stored));
      e.fields.push_back(field(e, "f-notes-2", "notes", "second"));
    }
    ProposedEntity item = capture_test::update(e, "Service", "Alpha");
    item.notes = c.notes;
    item.attributes = c.attributes;
    auto got = capture::patch_entity(e, item, "Alpha", ids.source());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    const domain::Field& notes = c.stored ? e.fields[0] : e.fields.back();
    EXPECT_EQ(notes.id, c.stored ? "f-notes" : "new-1") << c.name;
    EXPECT_TRUE(base::json::equal(notes.value, c.expected)) << c.name << ": " << base::json::compact(notes.value);
    if (!c.notes.empty()) {
      EXPECT_EQ(notes.value_type, "text") << c.name;
    }
    // Only the first "notes" field holds the notes.
    if (c.stored) {
      EXPECT_EQ(e.fields[1].value, "second") << c.name;
    } else {
      EXPECT_EQ(e.fields.size(), 1u) << c.name;
    }
  }
}

TEST(Patch, CreateGetsNewNotesField) {
  capture_test::Ids ids;
  domain::Entity e = entity("n1", "Beta", "Service");
  ProposedEntity item = capture_test::create("beta", "Beta", "Service", "Beta");
  item.notes = "b";
  ASSERT_TRUE(capture::patch_entity(e, item, "Beta", ids.source()));
  ASSERT_EQ(e.fields.size(), 1u);
  EXPECT_EQ(e.fields[0].key, "notes");
  EXPECT_EQ(e.fields[0].value_type, "text");
  EXPECT_EQ(e.fields[0].value, "b");
  // A create's type is not compared with the bare entity's category.
  e = entity("n2", "Gamma", "");
  EXPECT_TRUE(capture::patch_entity(e, capture_test::create("g", "Gamma", "Generic", "Beta"), "Beta"));
}

TEST(Patch, ValueKinds) {
  Value twenty = Value::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(numbered("s", i));
  Value twenty_one = twenty;
  twenty_one.push_back("one more");
  struct Case {
    const char* name;
    Value value;
    const char* value_type;  // nullptr: refused
  };
  const Case cases[] = {
      {"true", true, "boolean"},
      {"false", false, "boolean"},
      {"integer", 3, "number"},
      {"negative", -3, "number"},
      {"fraction", 2.5, "number"},
      {"text", "s", "text"},
      {"empty text", "", "text"},
      {"empty list", Value::array(), "json"},
      {"20 texts", twenty, "json"},
      {"21 texts", twenty_one, nullptr},
      {"a list holding a number", Value::array({"a", 1}), nullptr},
      {"a list holding a list", Value::array({Value::array({"a"})}), nullptr},
      {"an object", Value::object({{"a", "b"}}), nullptr},
      {"null", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    domain::Entity e = entity("e1", "Alpha", "Service");
    ProposedEntity item = capture_test::update(e, "Service", "Alpha");
    item.attributes = {{"value", c.value}};
    auto got = capture::patch_entity(e, item, "Alpha");
    if (c.value_type == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), "属性必须是简单文本、数字、布尔或文本列表") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_EQ(e.fields.size(), 1u) << c.name;
    EXPECT_EQ(e.fields[0].value_type, c.value_type) << c.name;
    EXPECT_TRUE(base::json::equal(e.fields[0].value, c.value)) << c.name;
  }
}

}  // namespace
