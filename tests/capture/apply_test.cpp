/*
 * Applies proposals to a memory snapshot with capture::apply_proposal and checks the new snapshot,
 * the touched ids and the error messages. memory() builds one small snapshot and the helpers after
 * it build parts of a proposal; a test fills a Proposal, applies it together with a capture whose
 * text has to bear out the evidence, and reads the result. The input snapshot must stay unchanged,
 * which lets the tables share one among their rows. Where ids or times are compared literally, a
 * counting id source and a fixed clock make them predictable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/apply.h"
#include "capture/memory_fixture.h"

namespace {

using capture::Proposal;
using capture::ProposedEntity;
using capture::ProposedEvent;
using capture::ProposedRelation;
using capture_test::create;
using capture_test::entity;
using capture_test::event;
using capture_test::numbered;
using capture_test::relation;
using capture_test::removal;

// Evidence in the proposals is quoted from this text: 注册, 续费, 新建 and 删除旧服务器 all occur in it, while
// "Zeta" does not and so serves as missing evidence. Rewording it can turn an accepted case into
// an evidence error.
const std::string kRaw = "新建 Beta 服务，plan 是 pro；Acme 用 main@example.com 注册，Beta 每月续费 2027-08；删除旧服务器";
// What the fixed clock reads, and how domain::now writes it.
const std::string kNow = "2026-05-04T03:02:01+00:00";

// The same instant that kNow spells out, 03:02:01 on 4 May 2026; whoever changes one must change
// the other.
base::WallTime fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / May / 4} + hours{3} + minutes{2} + seconds{1};
}

// A memory with an ordinary service, an e-mail address, an entity under a
// legacy category, a SECRET entity and an old server to remove, with the
// ledger and model configuration an application must leave alone.
domain::Snapshot memory() {
  domain::Snapshot s;
  s.revision = 41;
  // The order matters, because tests pick entities by index: 0 is Acme, 3 the SECRET one, 4 the
  // old server. e-main carries the category "Identity", which canonical_type reads as Account, so
  // a new Account called "main" is its namesake.
  s.entities = {
      entity("e-acme", "Acme", "Service"),
      entity("e-mail", "main@example.com", "Email"),
      entity("e-main", "Main", "Identity"),
      entity("e-hidden", "Hidden", "Server", "SECRET"),
      entity("e-old", "旧服务器", "Server"),
  };
  // r-old makes the removal of e-old reach e-acme as well. r-main-hidden ends at a SECRET entity,
  // which blocks the removal of e-main. r-secret is itself SECRET although both its ends are
  // ordinary.
  s.relations = {
      relation("r-acme-mail", "e-acme", "REGISTERED_WITH", "e-mail"),
      relation("r-old", "e-old", "HOSTS", "e-acme"),
      relation("r-main-hidden", "e-main", "RECOVERS_WITH", "e-hidden"),
      relation("r-secret", "e-main", "USES", "e-mail", "SECRET"),
  };
  // v-acme has a policy and can be matched by a proposed event. v-plain has none, so a proposed
  // event with a policy differs from it. v-old goes when e-old is removed.
  s.events = {
      event("v-acme", "e-acme", "RENEWAL", "2027-01-01", "MANUAL"),
      event("v-plain", "e-acme", "EXPIRY", "2027-06-01", std::nullopt),
      event("v-old", "e-old", "REVIEW", std::nullopt, std::nullopt),
  };
  s.captures = {capture_test::capture_of(kRaw)};
  s.proposals = {capture::ProposalRecord{"p1", "c1", "PENDING", Proposal{}, "qwen", capture_test::kStamp, {}, 41, {}}};
  s.ai_config = ai::AiConfig::default_();
  return s;
}

// The ref "beta" is how links and events of the same proposal name this entity before it has an
// id. The spaces around the name are there to be trimmed: the stored name is "Beta".
ProposedEntity beta() {
  ProposedEntity p = create("beta", " Beta ", "Service", "Beta 服务");
  p.attributes = {{"plan", "pro"}};
  p.notes = "月付";
  return p;
}

// Relies on Acme being the first entity of s.
ProposedEntity acme_update(const domain::Snapshot& s) {
  return capture_test::update(s.entities[0], "Service", "Acme");
}

// The defaults agree with each other: precision "month" goes with a date like 2027-08. A case that
// overrides one argument therefore brings in just the one fault it is about, such as "2027-8" with
// its one-digit month.
ProposedEvent renewal(std::string entity_ref, std::string due_at = "2027-08", std::string precision = "month",
                      std::string policy = "AUTO_RENEW") {
  return ProposedEvent{std::move(entity_ref), "RENEWAL", std::move(due_at), std::move(precision), std::move(policy),
                       "", "续费"};
}

// The evidence is fixed to 注册, which kRaw contains, so a link built here is refused for its ends
// or its type unless the case changes the evidence.
ProposedRelation link(std::string from, std::string to, std::string type = "REGISTERED_WITH") {
  return ProposedRelation{std::move(from), std::move(to), std::move(type), "", "注册"};
}

// Keeps the order of the records, so a comparison with its result checks positions as well as
// content.
template <class R>
std::vector<std::string> ids(const std::vector<R>& records) {
  std::vector<std::string> out;
  for (const R& r : records) out.push_back(r.id);
  return out;
}

// ------------------------------------------------------------ a whole change

TEST(Apply, WholeChange) {
  // Fixes the time for this test, so that the JSON below can contain the stamps literally.
  base::ScopedWallClock clock(fixed_time);
  // The numbers show the order in which ids are drawn: new-1 for the Beta entity, new-2 and new-3
  // for its fields, new-4 for the field added to Acme, new-5 for the relation, new-6 and new-7 for
  // the events. An extra or reordered draw shifts the ids expected below.
  capture_test::Ids new_ids;
  const domain::Snapshot s = memory();
  const std::string before = base::json::to_compact(s);

  Proposal p;
  p.entities_to_create = {beta()};
  p.entities_to_update = {acme_update(s)};
  p.entities_to_update[0].attributes = {{"seats", 5}};
  // The first link starts at an entity that this same proposal creates, so its ref must resolve to
  // new-1. The second already exists as r-acme-mail and adds no record, which is why only new-5
  // joins the list.
  p.relations_to_create = {link("beta", "e-mail"), link("e-acme", "e-mail")};
  p.events_to_create = {renewal("beta"), ProposedEvent{"beta", "REVIEW", "", "unknown", "MANUAL", "", "Beta"}};
  p.entities_to_delete = {removal("e-old", "删除旧服务器")};
  p.uncertainty = {"which plan?"};

  auto got = capture::apply_proposal(s, capture_test::capture_of(kRaw), p, new_ids.source());
  ASSERT_TRUE(got) << got.error();
  const domain::Snapshot& out = got->snapshot;
  EXPECT_EQ(base::json::to_compact(s), before) << "the input changed";

  // The old server went with its relation and its event; the new service
  // came last.
  EXPECT_EQ(ids(out.entities), (std::vector<std::string>{"e-acme", "e-mail", "e-main", "e-hidden", "new-1"}));
  EXPECT_EQ(ids(out.relations), (std::vector<std::string>{"r-acme-mail", "r-main-hidden", "r-secret", "new-5"}));
  EXPECT_EQ(ids(out.events), (std::vector<std::string>{"v-acme", "v-plain", "new-6", "new-7"}));
  // e-old is reported although it is gone. e-mail was not edited but is an end of the proposed
  // links. The ids come sorted, not in the order of the steps.
  EXPECT_EQ(got->touched_ids, (std::vector<std::string>{"e-acme", "e-mail", "e-old", "new-1"}));

  const domain::Entity& created = out.entities[4];
  // Comparing the whole record as text makes key order and absent keys count too. The notes of the
  // proposal become a field like the attributes and come before them.
  EXPECT_EQ(base::json::to_compact(created),
            R"({"id":"new-1","name":"Beta","templateId":"service","category":"Service","status":"ACTIVE",)"
            R"("privacy":"PRIVATE","tags":[],"fields":[)"
            R"({"id":"new-2","entityId":"new-1","key":"notes","valueType":"text","value":"月付","privacy":"PRIVATE","searchable":true},)"
            R"({"id":"new-3","entityId":"new-1","key":"plan","valueType":"text","value":"pro","privacy":"PRIVATE","searchable":true}],)"
            R"("createdAt":"2026-05-04T03:02:01+00:00","updatedAt":"2026-05-04T03:02:01+00:00"})");
  // An update moves updated_at to the time of the application and leaves created_at alone.
  const domain::Entity& updated = out.entities[0];
  EXPECT_EQ(updated.updated_at, kNow);
  EXPECT_EQ(updated.created_at, capture_test::kStamp);
  ASSERT_EQ(updated.fields.size(), 1u);
  EXPECT_EQ(updated.fields[0].id, "new-4");
  // Index 3 is the first new relation, behind the three old ones that stay.
  EXPECT_EQ(base::json::to_compact(out.relations[3]),
            R"({"id":"new-5","sourceId":"new-1","type":"REGISTERED_WITH","targetId":"e-mail","note":"","privacy":"PRIVATE","createdAt":"2026-05-04T03:02:01+00:00"})");
  EXPECT_EQ(base::json::to_compact(out.events[2]),
            R"({"id":"new-6","entityId":"new-1","type":"RENEWAL","dueAt":"2027-08","duePrecision":"month","recurrence":null,"policy":"AUTO_RENEW","status":"UPCOMING","note":""})");
  // The empty date with precision "unknown" is stored as null, without a duePrecision key, and the
  // status becomes UNKNOWN instead of UPCOMING.
  EXPECT_EQ(base::json::to_compact(out.events[3]),
            R"({"id":"new-7","entityId":"new-1","type":"REVIEW","dueAt":null,"recurrence":null,"policy":"MANUAL","status":"UNKNOWN","note":""})");

  // Everything but the three record lists stays as it was.
  EXPECT_EQ(out.revision, 41u);
  EXPECT_EQ(base::json::to_compact(out.captures), base::json::to_compact(s.captures));
  EXPECT_EQ(base::json::to_compact(out.proposals), base::json::to_compact(s.proposals));
  ASSERT_TRUE(out.ai_config);
  EXPECT_EQ(out.ai_config->model, s.ai_config->model);
}

TEST(Apply, OneTimeForEveryStamp) {
  // A clock that moves on each time it is read: every stamp of one
  // application still shows the same time.
  auto t = fixed_time();
  // The lambda refers to t, so t has to be declared first and outlive the clock. Two readings
  // within one application would differ by a second or more and show up as unequal stamps.
  base::ScopedWallClock clock([&t] { return t += std::chrono::seconds(1); });
  const domain::Snapshot s = memory();
  Proposal p;
  p.entities_to_create = {beta(), create("gamma", "Gamma", "Project", "新建")};
  p.entities_to_update = {acme_update(s)};
  p.relations_to_create = {link("beta", "gamma", "DEPENDS_ON")};
  // No id source is passed, so the ids are the program's own; the checks at the end look at their
  // form and not at fixed values.
  auto got = capture::apply_proposal(s, capture_test::capture_of(kRaw), p);
  ASSERT_TRUE(got) << got.error();
  const auto& out = got->snapshot;
  // The stamp is taken from the result, so the test does not depend on how often the clock was
  // read before. Nothing is removed here: the old entities keep indexes 0 to 4, Beta is 5 and
  // Gamma 6.
  const std::string now = out.entities.back().created_at;
  EXPECT_EQ(out.entities[0].updated_at, now);
  EXPECT_EQ(out.entities[5].created_at, now);
  EXPECT_EQ(out.entities[5].updated_at, now);
  EXPECT_EQ(out.relations.back().created_at, now);
  // Fresh ids from the program's own source: version-4 UUIDs, all different.
  EXPECT_EQ(out.entities[5].id.size(), 36u);
  EXPECT_NE(out.entities[5].id, out.entities[6].id);
}

// ------------------------------------------------------------ messages

// Every message of applying, in the order of the steps that produce them;
// where two faults meet in one proposal, the earlier step's message wins.
TEST(Apply, Messages) {
  // edit gets the snapshot too, since an update has to be built from the stored entity. A row that
  // leaves out raw is applied with kRaw.
  struct Case {
    const char* name;
    std::function<void(Proposal&, const domain::Snapshot&)> edit;
    std::string expected;
    std::string raw = kRaw;
  };
  // The sizes lie one above the limits of 20 creates, 20 or fewer removals and 30 remarks. The 21
  // creates also repeat one ref, and the 31 remarks come with nothing to save, yet both rows
  // expect the size message, because the sizes are looked at first.
  const Case cases[] = {
      // 1, 2: the lists.
      {"21 creates", [](Proposal& p, auto&) { p.entities_to_create.assign(21, beta()); }, "提案过大，请拆分输入"},
      {"31 remarks and nothing else", [](Proposal& p, auto&) { p.uncertainty.assign(31, "?"); },
       "提案过大，请拆分输入"},
      {"21 entity removals", [](Proposal& p, auto&) { p.entities_to_delete.assign(21, removal("e-old", "x")); },
       "提案过大，请拆分输入"},
      {"remarks only", [](Proposal& p, auto&) { p.uncertainty = {"?"}; }, "提案没有可保存的记忆"},
      {"nothing at all", [](Proposal&, auto&) {}, "提案没有可保存的记忆"},
      // 4: the removals, before any create is looked at.
      {"removed and updated, before a create without ref",
       [](Proposal& p, const domain::Snapshot& s) {
         // Two faults in one proposal: the old server is both removed and updated, and the create
         // has no ref. The expected message belongs to the removal.
         p.entities_to_delete = {removal("e-old", "删除旧服务器")};
         p.entities_to_update = {capture_test::update(s.entities[4], "Server", "删除")};
         p.entities_to_create = {beta()};
         p.entities_to_create[0].ref.reset();
       },
       "重复删除，或同一记忆同时修改和删除"},
      {"a removal touching a relation to a SECRET entity",
       [](Proposal& p, auto&) { p.entities_to_delete = {removal("e-main", "删除")}; },
       "此删除涉及隐藏关联，请先手动处理，或选择停用保留", "删除 Main"},
      // 8: creates.
      {"create without ref", [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].ref.reset(); },
       "新实体缺少 ref"},
      {"blank ref", [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].ref = " "; },
       "提案内容缺失或过长"},
      {"ref of 201 characters",
       [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].ref.emplace(201, 'r'); },
       "提案内容缺失或过长"},
      {"ref carrying a credential",
       [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].ref = "ghp_1"; },
       "检测到凭据，请改用 Vaultwarden 引用"},
      {"create with an id", [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].id = "x"; },
       "新实体引用无效或重复"},
      {"create with a version",
       [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].expected_updated_at = "x"; },
       "新实体引用无效或重复"},
      {"ref naming an entity that stays",
       [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].ref = "e-acme"; },
       "新实体引用无效或重复"},
      {"ref repeated",
       [](Proposal& p, auto&) {
         // The names differ, Beta and Gamma, so only the shared ref can be at fault.
         p.entities_to_create = {beta(), create("beta", "Gamma", "Project", "新建")};
       },
       "新实体引用无效或重复"},
      {"namesake in the memory, another case",
       [](Proposal& p, auto&) { p.entities_to_create = {create("n", " ACME ", "Service", "新建")}; },
       "同名同类实体已存在，请重新解析或修改名称"},
      {"namesake under a legacy category",
       [](Proposal& p, auto&) { p.entities_to_create = {create("n", "main", "Account", "新建")}; },
       "同名同类实体已存在，请重新解析或修改名称"},
      {"namesake in lower case with spaces",
       [](Proposal& p, auto&) { p.entities_to_create = {create("n", " acme ", "Service", "新建")}; },
       "同名同类实体已存在，请重新解析或修改名称"},
      {"namesake that is SECRET",
       [](Proposal& p, auto&) { p.entities_to_create = {create("n", "hidden", "Server", "新建")}; },
       "同名同类实体已存在，请重新解析或修改名称"},
      {"namesake that the proposal removes",
       [](Proposal& p, auto&) {
         // An entity still holds its name while the proposal that removes it is applied, so
         // replacing it by a namesake in one step is refused.
         p.entities_to_delete = {removal("e-old", "删除旧服务器")};
         p.entities_to_create = {create("n", "旧服务器", "Server", "新建")};
       },
       "同名同类实体已存在，请重新解析或修改名称"},
      {"two namesake creates",
       [](Proposal& p, auto&) {
         // Without the outer spaces and without regard to case both names are "zeta". Neither is
         // in the memory, so the second create must be compared with the first.
         p.entities_to_create = {create("a", "Zeta", "Service", "新建"), create("b", " zeta ", "Service", "新建")};
       },
       "同名同类实体已存在，请重新解析或修改名称"},
      {"create refused by the entity rules",
       [](Proposal& p, auto&) { p.entities_to_create = {create("n", "Acme", "Widget", "新建")}; }, "实体类型或属性无效"},
      {"create evidence", [](Proposal& p, auto&) { p.entities_to_create = {create("n", "Zeta", "Service", "Zeta")}; },
       "提案缺少原文依据"},
      // 9: updates.
      {"update without id",
       [](Proposal& p, const domain::Snapshot& s) { p.entities_to_update = {acme_update(s)}; p.entities_to_update[0].id.reset(); },
       "更新缺少实体 ID"},
      {"update with a ref",
       [](Proposal& p, const domain::Snapshot& s) { p.entities_to_update = {acme_update(s)}; p.entities_to_update[0].ref = "a"; },
       "重复或无效实体更新"},
      {"update repeated",
       [](Proposal& p, const domain::Snapshot& s) { p.entities_to_update = {acme_update(s), acme_update(s)}; },
       "重复或无效实体更新"},
      {"no such entity",
       [](Proposal& p, const domain::Snapshot& s) { p.entities_to_update = {acme_update(s)}; p.entities_to_update[0].id = "e-none"; },
       "更新实体不存在"},
      {"a SECRET entity",
       [](Proposal& p, const domain::Snapshot& s) { p.entities_to_update = {capture_test::update(s.entities[3], "Server", "新建")}; },
       "更新实体不存在"},
      {"version missing",
       [](Proposal& p, const domain::Snapshot& s) {
         // A missing version is treated like a stale one: without it nothing shows that the
         // proposal was made for the entity as it stands now.
         p.entities_to_update = {acme_update(s)};
         p.entities_to_update[0].expected_updated_at.reset();
       },
       "记忆已变化，请重新解析后确认"},
      {"version stale",
       [](Proposal& p, const domain::Snapshot& s) {
         // This stamp differs from the updated_at stored for e-acme, as if the entity had been
         // edited after the proposal was made.
         p.entities_to_update = {acme_update(s)};
         p.entities_to_update[0].expected_updated_at = "2026-01-01T00:00:00.000+00:00";
       },
       "记忆已变化，请重新解析后确认"},
      {"update refused by the entity rules",
       [](Proposal& p, const domain::Snapshot& s) { p.entities_to_update = {capture_test::update(s.entities[0], "Project", "Acme")}; },
       "更新不可静默改变实体类型，请修改提案或重新说明"},
      {"updates come after creates",
       [](Proposal& p, const domain::Snapshot& s) {
         // The update lacks its id and the create is a namesake of Acme. The create's message is
         // expected, although the update was put into the proposal first.
         p.entities_to_update = {acme_update(s)};
         p.entities_to_update[0].id.reset();
         p.entities_to_create = {create("n", "Acme", "Service", "新建")};
       },
       "同名同类实体已存在，请重新解析或修改名称"},
      // 10: relations.
      {"relation evidence", [](Proposal& p, auto&) { p.relations_to_create = {link("e-acme", "e-main")}; p.relations_to_create[0].evidence = "uses"; },
       "提案缺少原文依据"},
      {"source not resolved", [](Proposal& p, auto&) { p.relations_to_create = {link("nowhere", "e-main")}; }, "关系起点不存在"},
      {"source SECRET", [](Proposal& p, auto&) { p.relations_to_create = {link("e-hidden", "e-main")}; }, "关系起点不存在"},
      {"target not resolved", [](Proposal& p, auto&) { p.relations_to_create = {link("e-acme", "nowhere")}; }, "关系终点不存在"},
      {"target SECRET", [](Proposal& p, auto&) { p.relations_to_create = {link("e-acme", "e-hidden")}; }, "关系终点不存在"},
      {"target removed by the same proposal",
       [](Proposal& p, auto&) {
         // The removal is valid by itself; what fails is the link, because e-old no longer
         // resolves once it is marked for removal.
         p.entities_to_delete = {removal("e-old", "删除旧服务器")};
         p.relations_to_create = {link("e-acme", "e-old")};
       },
       "关系终点不存在"},
      {"the same triple twice",
       [](Proposal& p, auto&) { p.relations_to_create = {link("e-acme", "e-main"), link("e-acme", "e-main")}; },
       "重复或无效关系"},
      {"a self-link", [](Proposal& p, auto&) { p.relations_to_create = {link("e-acme", "e-acme")}; }, "重复或无效关系"},
      {"a type outside the list", [](Proposal& p, auto&) { p.relations_to_create = {link("e-acme", "e-main", "uses")}; },
       "重复或无效关系"},
      {"relations come before events",
       [](Proposal& p, auto&) {
         // The self-link and the event for an unknown entity are both faults, and the relation is
         // the one reported.
         p.relations_to_create = {link("e-acme", "e-acme")};
         p.events_to_create = {renewal("nowhere")};
       },
       "重复或无效关系"},
      // 11: events.
      {"event evidence", [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme")}; p.events_to_create[0].evidence = " "; },
       "提案缺少原文依据"},
      {"event type outside the list",
       [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme")}; p.events_to_create[0].type = "CUSTOM"; },
       "未知提案事件类型"},
      {"no such month", [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme", "2027-13")}; },
       "日期必须为 YYYY-MM-DD 或 RFC3339"},
      {"date of the wrong precision", [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme", "2027-8")}; },
       "事件日期必须保留正确精度"},
      {"date checked before the entity", [](Proposal& p, auto&) { p.events_to_create = {renewal("nowhere", "2027-8-1", "day")}; },
       "事件日期必须保留正确精度"},
      {"entity not resolved", [](Proposal& p, auto&) { p.events_to_create = {renewal("nowhere")}; }, "事件实体不存在"},
      {"entity SECRET", [](Proposal& p, auto&) { p.events_to_create = {renewal("e-hidden")}; }, "事件实体不存在"},
      // 12: the whole memory.
      {"a status the memory does not know",
       [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].status = "GONE"; },
       "无效资产状态"},
      {"a renewal policy the memory does not know",
       [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme", "2027-08", "month", "")}; }, "未知续费策略"},
      {"a credential-named attribute",
       [](Proposal& p, auto&) { p.entities_to_create = {beta()}; p.entities_to_create[0].attributes = {{"Pass word", "x"}}; },
       "凭据请保存在 Vaultwarden；Nivar 仅接受引用"},
  };
  // The rows share this one snapshot. Comparing its text after each application shows that a
  // refused proposal left nothing behind that could affect the next row.
  const domain::Snapshot s = memory();
  const std::string before = base::json::to_compact(s);
  for (const Case& c : cases) {
    Proposal p;
    c.edit(p, s);
    auto got = capture::apply_proposal(s, capture_test::capture_of(c.raw), p);
    // If the proposal is accepted there is no error to read, so the test has to stop before
    // got.error().
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
    EXPECT_EQ(base::json::to_compact(s), before) << c.name;
  }
}

// The field rules reached through a whole application: a value the model
// gives for a SECRET field is refused, and the memory stays as it was.
TEST(Apply, SecretFieldIsNotOverwritten) {
  domain::Snapshot s = memory();
  // Only the field is SECRET, not the entity, so the update gets as far as the field rules instead
  // of ending with 更新实体不存在.
  s.entities[0].fields = {capture_test::field(s.entities[0], "f-recovery", "recovery", "见 Vaultwarden", "SECRET")};
  // The memory edited by hand has to be valid itself; otherwise a refusal could come from the
  // check of the whole memory and not from the field rule.
  ASSERT_TRUE(domain::Snapshot::validate(s));
  const std::string before = base::json::to_compact(s);
  Proposal p;
  p.entities_to_update = {acme_update(s)};
  // The new value occurs in kRaw, so the refusal cannot be blamed on a value the text does not
  // contain.
  p.entities_to_update[0].attributes = {{"recovery", "main@example.com"}};
  auto got = capture::apply_proposal(s, capture_test::capture_of(kRaw), p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "AI 提案不可覆盖秘密字段");
  EXPECT_EQ(base::json::to_compact(s), before);

  // Another key of the same entity is still accepted.
  p.entities_to_update[0].attributes = {{"plan", "pro"}};
  auto other = capture::apply_proposal(s, capture_test::capture_of(kRaw), p);
  EXPECT_TRUE(other) << (other ? "" : other.error());
}

// ------------------------------------------------------------ outcomes

TEST(Apply, Outcomes) {
  // check sees only the result, so its numbers build on memory(): 5 entities, 4 relations and 3
  // events before the proposal is applied.
  struct Case {
    const char* name;
    std::function<void(Proposal&, const domain::Snapshot&)> edit;
    std::function<void(const capture::Applied&)> check;
    std::string raw = kRaw;
  };
  const Case cases[] = {
      {"the limits themselves pass",
       [](Proposal& p, auto&) {
         for (int i = 0; i < 20; ++i) p.entities_to_create.push_back(create(numbered("r", i), numbered("Beta ", i), "Service", "Beta"));
         // i / 10 gives the sources 0 to 4 and i % 10 the targets 10 to 19, so there are 5 × 10 =
         // 50 different pairs and no self-link. A repeated triple would be refused.
         for (int i = 0; i < 50; ++i) p.relations_to_create.push_back(link(numbered("r", i / 10), numbered("r", 10 + i % 10), "USES"));
         // i % 20 and i % 3 return to the same pair only after 60 steps, so the 30 events all
         // differ. Equal ones would be created once and the count would fall short. The months run
         // from 2027-10 to 2027-12.
         for (int i = 0; i < 30; ++i) p.events_to_create.push_back(renewal(numbered("r", i % 20), numbered("2027-", 10 + i % 3)));
         p.uncertainty.assign(30, "?");
       },
       [](const capture::Applied& a) {
         EXPECT_EQ(a.snapshot.entities.size(), 25u);
         EXPECT_EQ(a.snapshot.relations.size(), 4u + 50u);
         EXPECT_EQ(a.snapshot.events.size(), 3u + 30u);
       }},
      {"same name, another type",
       [](Proposal& p, auto&) { p.entities_to_create = {create("n", "Acme", "Project", "新建")}; },
       [](const capture::Applied& a) { EXPECT_EQ(a.snapshot.entities.back().template_id, "project"); }},
      {"a ref that is a SECRET entity's id names the new entity",
       [](Proposal& p, auto&) {
         // The ref equals the id of a SECRET entity. Unlike the ref "e-acme", which is refused as
         // taken, it is accepted, and the link that uses it must lead to the new entity and not to
         // the hidden one.
         p.entities_to_create = {create("e-hidden", "Zeta", "Account", "新建")};
         p.relations_to_create = {link("e-hidden", "e-acme", "USES")};
       },
       [](const capture::Applied& a) {
         const auto& r = a.snapshot.relations.back();
         EXPECT_EQ(r.source_id, a.snapshot.entities.back().id);
         EXPECT_NE(r.source_id, "e-hidden");
         EXPECT_EQ(a.snapshot.entities.back().template_id, "website-account");
       }},
      {"an existing link adds nothing but counts as touched",
       [](Proposal& p, auto&) { p.relations_to_create = {link("e-acme", "e-mail")}; },
       [](const capture::Applied& a) {
         // The link equals r-acme-mail. Repeating a stored link is harmless, whereas the same
         // triple twice within one proposal is an error.
         EXPECT_EQ(a.snapshot.relations.size(), 4u);
         EXPECT_EQ(a.touched_ids, (std::vector<std::string>{"e-acme", "e-mail"}));
       }},
      {"an existing SECRET link adds nothing either",
       [](Proposal& p, auto&) { p.relations_to_create = {link("e-main", "e-mail", "USES")}; },
       [](const capture::Applied& a) {
         // r-secret already joins these two with USES, so the count stays at 4 even though that
         // relation is SECRET.
         EXPECT_EQ(a.snapshot.relations.size(), 4u);
         EXPECT_EQ(a.touched_ids, (std::vector<std::string>{"e-mail", "e-main"}));
       }},
      {"an existing event with the same policy adds nothing",
       [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme", "2027-01-01", "day", "MANUAL")}; },
       [](const capture::Applied& a) {
         // The proposed event matches v-acme in type, date and policy.
         EXPECT_EQ(a.snapshot.events.size(), 3u);
         EXPECT_EQ(a.touched_ids, std::vector<std::string>{"e-acme"});
       }},
      {"an existing event without policy is never the same",
       [](Proposal& p, auto&) {
         // Entity, type and date are those of v-plain; only the policy differs, MANUAL against
         // none. That is enough for a new record: 3 + 1 = 4.
         p.events_to_create = {ProposedEvent{"e-acme", "EXPIRY", "2027-06-01", "day", "MANUAL", "", "续费"}};
       },
       [](const capture::Applied& a) { EXPECT_EQ(a.snapshot.events.size(), 4u); }},
      {"the same event twice is created once",
       [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme"), renewal("e-acme")}; },
       [](const capture::Applied& a) { EXPECT_EQ(a.snapshot.events.size(), 4u); }},
      {"a year", [](Proposal& p, auto&) { p.events_to_create = {renewal("e-acme", "2028", "year")}; },
       [](const capture::Applied& a) {
         // The year is stored as given and not filled up to a full date; due_precision tells how
         // to read it.
         EXPECT_EQ(a.snapshot.events.back().due_at, "2028");
         EXPECT_EQ(a.snapshot.events.back().due_precision, "year");
       }},
      {"removing a relation touches both ends",
       [](Proposal& p, auto&) { p.relations_to_delete = {removal("r-old", "删除旧服务器")}; },
       [](const capture::Applied& a) {
         // This row brings its own raw text, which names both ends of the relation to be removed.
         EXPECT_EQ(ids(a.snapshot.relations), (std::vector<std::string>{"r-acme-mail", "r-main-hidden", "r-secret"}));
         EXPECT_EQ(a.touched_ids, (std::vector<std::string>{"e-acme", "e-old"}));
       },
       "删除旧服务器和 Acme 的关系"},
      {"removing an event touches its entity",
       [](Proposal& p, auto&) { p.events_to_delete = {removal("v-old", "删除旧服务器")}; },
       [](const capture::Applied& a) {
         // Only the event is removed, yet the entity it belonged to is the one reported, not the
         // event's own id.
         EXPECT_EQ(ids(a.snapshot.events), (std::vector<std::string>{"v-acme", "v-plain"}));
         EXPECT_EQ(a.touched_ids, std::vector<std::string>{"e-old"});
       }},
      {"touched ids are sorted and unique",
       [](Proposal& p, auto&) {
         // The proposal names z first, then e-acme, then e-main, and the first two several times.
         // The result has each once and in sorted order, where new-1 comes after the ids that
         // begin with e.
         p.entities_to_create = {create("z", "Zeta", "Project", "新建")};
         p.relations_to_create = {link("z", "e-acme", "USES"), link("e-acme", "z", "DEPENDS_ON")};
         p.events_to_create = {renewal("z"), renewal("e-main", "2027-09")};
       },
       [](const capture::Applied& a) {
         EXPECT_EQ(a.touched_ids, (std::vector<std::string>{"e-acme", "e-main", "new-1"}));
       }},
  };
  const domain::Snapshot s = memory();
  for (const Case& c : cases) {
    // The checks sit in lambdas that do not know their row; the trace adds its name to their
    // failures.
    SCOPED_TRACE(c.name);
    // A new source for each row starts the count again, so the last row can expect new-1 whatever
    // ran before it.
    capture_test::Ids new_ids;
    Proposal p;
    c.edit(p, s);
    auto got = capture::apply_proposal(s, capture_test::capture_of(c.raw), p, new_ids.source());
    ASSERT_TRUE(got) << got.error();
    c.check(*got);
  }
}

TEST(Apply, Types) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* template_id;
  };
  // canonical_type maps some older names to a current one, while type_template goes by the given
  // text and not by its canonical form: "SIM" is read as Phone / SIM but gets the generic
  // template. Spelling counts in both, so "account" and "Phone/SIM" come back unchanged and are
  // generic.
  const Case cases[] = {
      {"Email", "Email", "email"},
      {"Domain", "Domain", "domain"},
      {"Server", "Server", "server"},
      {"Account", "Account", "website-account"},
      {"Project", "Project", "project"},
      {"Service", "Service", "service"},
      {"Repository", "Repository", "repository"},
      {"Phone / SIM", "Phone / SIM", "sim"},
      {"Bank Account", "Bank Account", "bank-account"},
      {"Payment Card", "Payment Card", "payment-card"},
      {"Subscription", "Subscription", "subscription"},
      {"Generic", "Generic", "generic"},
      {"SIM", "Phone / SIM", "generic"},
      {"Identity", "Account", "generic"},
      {"Website Account", "Account", "generic"},
      {"AI Provider Account", "Account", "generic"},
      {"account", "account", "generic"},
      {"Phone/SIM", "Phone/SIM", "generic"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture::canonical_type(c.text), c.canonical) << c.text;
    EXPECT_EQ(capture::type_template(c.text), c.template_id) << c.text;
  }
}

}  // namespace
