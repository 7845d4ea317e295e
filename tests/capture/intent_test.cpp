/*
 * Checks how a wish to delete is read from a raw text and how the removals of a proposal are held
 * against it. The first tests give plain strings to the intent functions; the later ones call
 * validate_removals with a memory, the raw text and a proposal, and expect either one message or
 * the ids of the entities, relations and events to remove. Delete words, negations and names are
 * weighed clause by clause, so what one clause says does not spill into the next. The larger
 * tables read one shared memory, while each case builds its own proposal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "capture/intent.h"
#include "capture/memory_fixture.h"

namespace {

using capture::Proposal;
using capture_test::entity;
using capture_test::event;
using capture_test::field;
using capture_test::relation;
using capture_test::removal;

// One answer for several causes: no wish to delete, a negated one, a wish about only a part of the
// record, and a name that fits more than one entity.
const std::string kNotNamed = "停用不等于删除；请明确说出要删除的记忆名称";
// Answers a removal that would take along a SECRET relation, or a relation whose other end is a
// SECRET entity.
const std::string kHidden = "此删除涉及隐藏关联，请先手动处理，或选择停用保留";

// A memory with something to remove of every kind, and with the SECRET
// records that no removal may reach.
domain::Snapshot memory() {
  domain::Snapshot s;
  // The order matters, as e-beta is reached by its index 5 below.
  s.entities = {
      entity("e-old", "旧服务器"),
      entity("e-new", "新服务器"),
      entity("e-alpha", "Alpha 工作账号", "Account"),
      entity("e-mail", "main@example.com", "Email"),
      entity("e-hidden", "Vault 私人", "Generic", "SECRET"),
      entity("e-beta", "Beta 数据库"),
      entity("e-gamma", "Gamma 网关"),
      entity("e-delta", "Delta 镜像"),
  };
  // e-beta itself is not SECRET, only this field is, which gives the removal checks a case apart
  // from that of a SECRET entity.
  s.entities[5].fields.push_back(field(s.entities[5], "f-root", "root", "see vault", "SECRET"));
  // r-gamma is SECRET itself and blocks the removal of both its ends, e-gamma and e-new. r-delta
  // is an ordinary relation that leads to a SECRET entity. e-old can still be removed, although
  // r-old-new ties it to e-new: the cascade takes the relation, not the neighbour with its own
  // relations.
  s.relations = {
      relation("r-alpha-mail", "e-alpha", "REGISTERED_WITH", "e-mail"),
      relation("r-old-new", "e-old", "HOSTS", "e-new"),
      relation("r-gamma", "e-gamma", "DEPENDS_ON", "e-new", "SECRET"),
      relation("r-delta", "e-delta", "DEPENDS_ON", "e-hidden"),
  };
  // v-old has neither date nor policy, which the conflict check with created events treats
  // differently from v-alpha.
  s.events = {
      event("v-alpha", "e-alpha", "RENEWAL", "2027-01-01", "MANUAL"),
      event("v-old", "e-old", "REVIEW", std::nullopt, std::nullopt),
      event("v-hidden", "e-hidden", "REVIEW", std::nullopt, std::nullopt),
  };
  return s;
}

// Puts the ids in a fixed order, so that a comparison does not depend on how the set iterates.
std::vector<std::string> sorted(const capture::IdSet& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::ranges::sort(out);
  return out;
}

// ------------------------------------------------------------ text tests

TEST(Intent, TextTests) {
  struct Case {
    const char* name;
    std::string text;
    // Expects true as soon as one clause holds a delete word that is not negated, even if another
    // clause refuses.
    bool delete_intent;
    // The wider test: it also accepts unlinking words, and a cancel word with a reminder word in
    // another clause. Negation does not stop the unlinking words.
    bool removal_intent;
  };
  // The full-width comma and semicolon and the line feed end a clause, the ASCII full stop does
  // not, so "delete alpha. don't delete beta" is one negated clause. A Chinese negation still
  // holds with blanks before the delete word, while the English phrase needs its exact single
  // spaces: "do not  delete alpha" with two counts as a request.
  const Case cases[] = {
      {"plain delete", "删除旧服务器", true, true},
      {"negated phrase", "不要删除旧服务器", false, false},
      {"negated pair across a space", "旧服务器不 删除", false, false},
      {"negated pair across a tab and a full-width space", "请勿\t\u3000删除它", false, false},
      {"second clause negated, first not", "删除旧服务器，不要删除新服务器", true, true},
      {"only the second clause asks", "别删旧服务器；删掉新服务器", true, true},
      {"line feed cuts", "不要删除旧的\n删除新的", true, true},
      {"ASCII full stop does not cut", "delete alpha. don't delete beta", false, false},
      {"typographic apostrophe", "Don\u2019t delete Alpha", false, false},
      {"ASCII apostrophe", "Don't delete Alpha", false, false},
      {"upper case", "DELETE Alpha", true, true},
      {"English phrase matches only with its own spaces", "do not  delete alpha", true, true},
      {"forget", "forget the old box", true, true},
      {"no delete word", "旧服务器停用了", false, false},
      {"empty", "", false, false},
      {"cancel and reminder anywhere", "取消续费，那个提醒", false, true},
      {"cancel without reminder", "取消续费", false, false},
      {"unlink words are not negated", "不要解绑", false, true},
      {"unlink in upper case", "DISCONNECT the vpn", false, true},
      {"no longer bound", "邮箱不再绑定手机", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture::has_delete_intent(c.text), c.delete_intent) << c.name;
    EXPECT_EQ(capture::has_removal_intent(c.text), c.removal_intent) << c.name;
  }
}

TEST(Intent, RemovalMentions) {
  struct Case {
    const char* name;
    std::string text;
    std::string entity_name;
    bool mentions;
  };
  // A name counts only in a clause that asks for removal. It is trimmed and lower-cased first, and
  // one of its words may stand for the whole: "alpha" is enough for "Alpha 工作账号", but "ab" with
  // its two characters is too short for "AB 工作账号". A blank name must match nothing, since an empty
  // string is found in every text.
  const Case cases[] = {
      {"whole name", "解绑 Alpha 工作账号", "Alpha 工作账号", true},
      {"trimmed and lower-cased name", "删除 old box", "  OLD Box ", true},
      {"one word of the name", "删除alpha", "Alpha 工作账号", true},
      {"word of two characters", "删除ab", "AB 工作账号", false},
      {"the name without intent in its clause", "Alpha 工作账号很好，删除别的", "Alpha 工作账号", false},
      {"intent and name in one clause of several", "今天很忙；取消 Alpha 的提醒", "Alpha 工作账号", true},
      {"negated clause", "不要删除 Alpha", "Alpha 工作账号", false},
      {"blank name names nothing", "删除一切", "  ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(capture::removal_mentions(c.text, c.entity_name), c.mentions) << c.name;
}

// ------------------------------------------------------------ naming

// Whether a raw text names one entity for removal, among the entities given.
TEST(Intent, NamingAnEntityToRemove) {
  // Each case brings its own entities, because whether a name is clear depends on which others are
  // in the memory.
  struct Case {
    const char* name;
    std::string raw;
    std::vector<domain::Entity> entities;
    std::string target;
    std::string expected;  // empty: named
  };
  const auto old = entity("e-old", "旧服务器");
  const auto fresh = entity("e-new", "新服务器");
  const auto alpha = entity("e-alpha", "Alpha 工作账号", "Account");
  // Names are compared trimmed and lower-cased, so "alpha" and " ALPHA " are namesakes and neither
  // can be removed by name. A word that two names share is just as unclear. A SECRET namesake is
  // left out of the count, and a1 stays removable beside it. Asking to delete a record's note does
  // not name the record, unless the text also says that the whole is meant.
  const Case cases[] = {
      {"delete the old server", "删除旧服务器", {old, fresh}, "e-old", ""},
      {"name in any case, with spaces around", "删除old box", {entity("e-box", "  OLD Box ")}, "e-box", ""},
      {"negated phrase", "不要删除旧服务器", {old, fresh}, "e-old", kNotNamed},
      {"negated pair across a space", "旧服务器不 删除", {old, fresh}, "e-old", kNotNamed},
      {"first clause asks", "删除旧服务器，不要删除新服务器", {old, fresh}, "e-old", ""},
      {"second clause refuses", "删除旧服务器，不要删除新服务器", {old, fresh}, "e-new", kNotNamed},
      {"typographic apostrophe", "Don\u2019t delete Alpha 工作账号", {alpha}, "e-alpha", kNotNamed},
      {"ASCII apostrophe", "Don't delete Alpha 工作账号", {alpha}, "e-alpha", kNotNamed},
      {"one word names the account", "删除alpha", {alpha, old}, "e-alpha", ""},
      {"a part of the record", "删除旧服务器的备注", {old}, "e-old", kNotNamed},
      {"the whole record", "删除旧服务器整条记录", {old}, "e-old", ""},
      {"a part together with the whole", "删除旧服务器连同备注", {old}, "e-old", ""},
      {"two namesakes, the first", "delete alpha", {entity("a1", "alpha"), entity("a2", " ALPHA ")}, "a1", kNotNamed},
      {"two namesakes, the second", "delete alpha", {entity("a1", "alpha"), entity("a2", " ALPHA ")}, "a2", kNotNamed},
      {"a SECRET namesake does not count", "delete alpha",
       {entity("a1", "alpha"), entity("a2", "alpha", "Server", "SECRET")}, "a1", ""},
      {"a word two names hold", "删除alpha", {alpha, entity("e-alpha2", "Alpha 个人账号", "Account")}, "e-alpha",
       kNotNamed},
      {"a word of two characters", "删除ab", {entity("e-ab", "AB 工作账号")}, "e-ab", kNotNamed},
  };
  for (const Case& c : cases) {
    // Holds entities alone, so neither a relation nor an event can add to the result or block it.
    domain::Snapshot s;
    s.entities = c.entities;
    Proposal p;
    // The whole raw text serves as evidence and is thus always a quote from itself, which leaves
    // naming as the check that decides.
    p.entities_to_delete.push_back(removal(c.target, c.raw));
    auto got = capture::validate_removals(s, c.raw, p);
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      // The target must be the only entity in the set; the others in the memory stay.
      EXPECT_EQ(sorted(got->entities), std::vector<std::string>{c.target}) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
}

// ------------------------------------------------------------ messages

// Every message, in the order the checks produce them; where two faults meet
// in one case, the earlier check's message wins.
TEST(Intent, RemovalMessages) {
  // Each edit fills an empty proposal, so a case contains just the removals and creates that it
  // writes itself.
  struct Case {
    const char* name;
    std::string raw;
    std::function<void(Proposal&)> edit;
    std::string expected;
  };
  using capture::ProposedEvent;
  using capture::ProposedRelation;
  const std::string delete_old = "删除旧服务器";
  // Some cases hold two faults to fix the order of the checks: evidence comes before the id,
  // naming before the version, entity checks before the removal intent of the text, and that
  // intent before the evidence of an event.
  const Case cases[] = {
      // Entities.
      {"evidence not quoted", delete_old, [](Proposal& p) { p.entities_to_delete = {removal("e-old", "删掉")}; },
       "提案缺少原文依据"},
      {"blank evidence before a blank id", delete_old,
       [](Proposal& p) { p.entities_to_delete = {removal(" ", " ")}; }, "提案缺少原文依据"},
      {"blank id", delete_old, [](Proposal& p) { p.entities_to_delete = {removal("  ", "删除")}; },
       "提案内容缺失或过长"},
      {"id of 201 characters", delete_old,
       [](Proposal& p) { p.entities_to_delete = {removal(std::string(201, 'e'), "删除")}; }, "提案内容缺失或过长"},
      {"id carrying a credential", delete_old,
       [](Proposal& p) { p.entities_to_delete = {removal("ghp_abc", "删除")}; },
       "检测到凭据，请改用 Vaultwarden 引用"},
      {"no such entity", delete_old, [](Proposal& p) { p.entities_to_delete = {removal("e-none", "删除")}; },
       "待删除记忆不存在或不可访问"},
      {"a SECRET entity", "删除Vault 私人",
       [](Proposal& p) { p.entities_to_delete = {removal("e-hidden", "删除")}; }, "待删除记忆不存在或不可访问"},
      {"not named", "旧服务器不用了", [](Proposal& p) { p.entities_to_delete = {removal("e-old", "旧服务器")}; },
       kNotNamed},
      {"not named, before the missing version", "旧服务器不用了",
       [](Proposal& p) { p.entities_to_delete = {removal("e-old", "旧服务器", std::nullopt)}; }, kNotNamed},
      {"no version", delete_old,
       [](Proposal& p) { p.entities_to_delete = {removal("e-old", "删除", std::nullopt)}; },
       "删除缺少版本信息，请重新解析"},
      {"stale version", delete_old,
       [](Proposal& p) { p.entities_to_delete = {removal("e-old", "删除", "2026-01-01T00:00:00.5+00:00")}; },
       "待删除记忆已变化，请重新解析"},
      {"listed twice", delete_old,
       [](Proposal& p) { p.entities_to_delete = {removal("e-old", "删除"), removal("e-old", "旧服务器")}; },
       "重复删除，或同一记忆同时修改和删除"},
      {"removed and updated", delete_old,
       [](Proposal& p) {
         // The two lists contradict each other over e-old, and the same message answers this as
         // answers an id listed twice.
         p.entities_to_delete = {removal("e-old", "删除")};
         p.entities_to_update = {capture_test::update(entity("e-old", "旧服务器"), "Server", "旧服务器")};
       },
       "重复删除，或同一记忆同时修改和删除"},
      {"a SECRET field", "删除Beta 数据库", [](Proposal& p) { p.entities_to_delete = {removal("e-beta", "删除")}; },
       "这项记忆含秘密字段，请手动处理，或选择停用保留"},
      {"entity checks come before the relation intent", "旧服务器不用了",
       [](Proposal& p) {
         // This text asks for no removal, so both entries are at fault; the entity's message shows
         // that it was checked first.
         p.entities_to_delete = {removal("e-old", "旧服务器")};
         p.relations_to_delete = {removal("r-old-new", "旧服务器")};
       },
       kNotNamed},
      // Removal intent of the whole text.
      {"relation removal without intent", "Alpha 工作账号和 main@example.com",
       [](Proposal& p) { p.relations_to_delete = {removal("r-alpha-mail", "Alpha")}; },
       "解除关联或移除提醒需要原文依据"},
      {"event removal without intent, before its evidence", "Alpha 工作账号续费",
       [](Proposal& p) { p.events_to_delete = {removal("v-alpha", "not quoted")}; },
       "解除关联或移除提醒需要原文依据"},
      // Relations.
      {"relation evidence", "解绑 Alpha 工作账号和 main@example.com",
       [](Proposal& p) { p.relations_to_delete = {removal("r-alpha-mail", "解除")}; }, "提案缺少原文依据"},
      {"no such relation", "解绑 Alpha 工作账号和 main@example.com",
       [](Proposal& p) { p.relations_to_delete = {removal("r-none", "解绑")}; }, "待删除关联不存在或不可访问"},
      {"a SECRET relation", "解绑 Gamma 网关和新服务器",
       [](Proposal& p) { p.relations_to_delete = {removal("r-gamma", "解绑")}; }, "待删除关联不存在或不可访问"},
      {"a relation to a SECRET entity", "解绑 Delta 镜像和 Vault 私人",
       [](Proposal& p) { p.relations_to_delete = {removal("r-delta", "解绑")}; }, "待删除关联不存在或不可访问"},
      {"one end not named", "解绑 Alpha 工作账号",
       [](Proposal& p) { p.relations_to_delete = {removal("r-alpha-mail", "解绑")}; },
       "解除关联的对象不明确，请补充两端名称"},
      {"the other end not named", "解绑 main@example.com",
       [](Proposal& p) { p.relations_to_delete = {removal("r-alpha-mail", "解绑")}; },
       "解除关联的对象不明确，请补充两端名称"},
      {"ends named outside the unlinking clause", "解绑它。Alpha 工作账号和 main@example.com",
       [](Proposal& p) { p.relations_to_delete = {removal("r-alpha-mail", "解绑")}; },
       "解除关联的对象不明确，请补充两端名称"},
      {"relation listed twice", "解绑 Alpha 工作账号和 main@example.com",
       [](Proposal& p) { p.relations_to_delete = {removal("r-alpha-mail", "解绑"), removal("r-alpha-mail", "解绑")}; },
       "重复或互相冲突的关联操作"},
      {"relation removed and created again", "解绑 Alpha 工作账号和 main@example.com",
       [](Proposal& p) {
         p.relations_to_delete = {removal("r-alpha-mail", "解绑")};
         // A relation to create has no id, so the conflict is found by its content: the same two
         // ends and type as r-alpha-mail.
         p.relations_to_create = {ProposedRelation{"e-alpha", "e-mail", "REGISTERED_WITH", "", "解绑"}};
       },
       "重复或互相冲突的关联操作"},
      // Events.
      {"event evidence", "取消 Alpha 工作账号的续费提醒",
       [](Proposal& p) { p.events_to_delete = {removal("v-alpha", "删除")}; }, "提案缺少原文依据"},
      {"no such event", "取消 Alpha 工作账号的续费提醒",
       [](Proposal& p) { p.events_to_delete = {removal("v-none", "取消")}; }, "待删除事件不存在或不可访问"},
      {"an event of a SECRET entity", "取消 Vault 私人的提醒",
       [](Proposal& p) { p.events_to_delete = {removal("v-hidden", "取消")}; }, "待删除事件不存在或不可访问"},
      {"owner not named", "取消续费提醒", [](Proposal& p) { p.events_to_delete = {removal("v-alpha", "取消")}; },
       "待删除提醒的对象不明确，请补充名称"},
      {"event listed twice", "取消 Alpha 工作账号的续费提醒",
       [](Proposal& p) { p.events_to_delete = {removal("v-alpha", "取消"), removal("v-alpha", "提醒")}; },
       "重复或互相冲突的事件操作"},
      {"event removed and created again", "取消 Alpha 工作账号的续费提醒",
       [](Proposal& p) {
         p.events_to_delete = {removal("v-alpha", "取消")};
         // Repeats v-alpha in owner, type, date and policy. Removing and creating the same
         // reminder in one proposal is refused rather than left to the order of applying.
         p.events_to_create = {ProposedEvent{"e-alpha", "RENEWAL", "2027-01-01", "day", "MANUAL", "", "续费"}};
       },
       "重复或互相冲突的事件操作"},
      // The cascade.
      {"an entity with a SECRET relation", "删除Gamma 网关",
       [](Proposal& p) { p.entities_to_delete = {removal("e-gamma", "删除")}; }, kHidden},
      {"an entity related to a SECRET entity", "删除Delta 镜像",
       [](Proposal& p) { p.entities_to_delete = {removal("e-delta", "删除")}; }, kHidden},
      {"the far end of a SECRET relation", "删除新服务器",
       [](Proposal& p) { p.entities_to_delete = {removal("e-new", "删除")}; }, kHidden},
  };
  // Shared by all cases and const, so that no case can affect a later one.
  const domain::Snapshot s = memory();
  for (const Case& c : cases) {
    Proposal p;
    c.edit(p);
    auto got = capture::validate_removals(s, c.raw, p);
    ASSERT_FALSE(got) << c.name;
    // Compares the exact text, so a case also fails if another check gets to answer first.
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

// ------------------------------------------------------------ targets

TEST(Intent, RemovalTargets) {
  // The three id lists must be written in sorted order, since the results are sorted before the
  // comparison.
  struct Case {
    const char* name;
    std::string raw;
    std::function<void(Proposal&)> edit;
    std::vector<std::string> entities, relations, events;
  };
  using capture::ProposedEvent;
  // Covers what a removal takes along: deleting e-old alone also yields r-old-new and v-old. The
  // first case passes with an empty text, because the wording matters only once there is something
  // to remove.
  const Case cases[] = {
      {"nothing to remove reads no text", "", [](Proposal&) {}, {}, {}, {}},
      {"an entity takes its relations and events along", "删除旧服务器",
       [](Proposal& p) { p.entities_to_delete = {removal("e-old", "删除")}; }, {"e-old"}, {"r-old-new"}, {"v-old"}},
      {"a relation listed and cascaded is kept once", "删除Alpha 工作账号，解绑它和 main@example.com",
       [](Proposal& p) {
         p.entities_to_delete = {removal("e-alpha", "删除")};
         // The deletion of e-alpha already takes this relation along, and the set keeps it once.
         // Its two ends are named in different clauses, which is enough as long as each of those
         // clauses asks for a removal.
         p.relations_to_delete = {removal("r-alpha-mail", "解绑")};
       },
       {"e-alpha"}, {"r-alpha-mail"}, {"v-alpha"}},
      {"cancelling a reminder", "取消 Alpha 工作账号的续费提醒",
       [](Proposal& p) { p.events_to_delete = {removal("v-alpha", "取消")}; }, {}, {}, {"v-alpha"}},
      {"an event without policy never conflicts with a create", "取消旧服务器的提醒",
       [](Proposal& p) {
         p.events_to_delete = {removal("v-old", "取消")};
         // Same owner and type as v-old, yet no conflict, because v-old has no policy; compare the
         // refused case with v-alpha, whose policy is MANUAL.
         p.events_to_create = {ProposedEvent{"e-old", "REVIEW", "", "unknown", "", "", "取消"}};
       },
       {}, {}, {"v-old"}},
      {"unlink words count without a delete word", "不要解绑 Alpha 工作账号和 main@example.com",
       [](Proposal& p) { p.relations_to_delete = {removal("r-alpha-mail", "解绑")}; }, {}, {"r-alpha-mail"}, {}},
  };
  const domain::Snapshot s = memory();
  for (const Case& c : cases) {
    Proposal p;
    c.edit(p);
    auto got = capture::validate_removals(s, c.raw, p);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // All three sets are compared in full, so a record removed without being expected fails the
    // case just as a missing one does.
    EXPECT_EQ(sorted(got->entities), c.entities) << c.name;
    EXPECT_EQ(sorted(got->relations), c.relations) << c.name;
    EXPECT_EQ(sorted(got->events), c.events) << c.name;
  }
}

}  // namespace
