// The capture workflow through a real vault file: each step loads the stored
// snapshot, runs one capture operation and saves its outcome, as the capture
// commands do.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "capture/golden_fixture.h"
#include "capture/operations.h"
#include "workflow/vault_frame.h"

namespace {

using capture::Proposal;
using workflow_test::command;
using Ids = std::vector<std::string>;

// A vault holding the golden memory with the capture's text taken in and
// the model's proposal staged (revision 3).
struct Staged {
  workflow_test::Vault vault;
  std::string capture_id;
  std::string proposal_id;
  Proposal reviewed;

  Staged() {
    EXPECT_TRUE(vault.service.initialize(workflow_test::password));
    auto seeded = vault.service.save(golden::memory(0), {});
    EXPECT_TRUE(seeded) << seeded.error();
    auto captured = command(vault.service, [](domain::Snapshot s) {
      return capture::begin_text_capture(std::move(s), golden::kText, "text");
    });
    EXPECT_TRUE(captured) << captured.error();
    capture_id = captured->snapshot.captures.back().id;
    auto staged = command(vault.service, [&](domain::Snapshot s) {
      return capture::stage_proposal(std::move(s), capture_id, golden::proposal(), "qwen3.5:4b-q4_K_M");
    });
    EXPECT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->snapshot.revision, 3u);
    proposal_id = staged->snapshot.proposals.back().id;
    reviewed = staged->snapshot.proposals.back().content;
  }

  std::expected<workflow_test::Answer, std::string> confirm() {
    return command(vault.service, [&](domain::Snapshot s) {
      return capture::confirm_proposal(std::move(s), proposal_id, reviewed);
    });
  }
  std::expected<workflow_test::Answer, std::string> undo() {
    return command(vault.service,
                   [&](domain::Snapshot s) { return capture::undo_proposal(std::move(s), proposal_id); });
  }
  // A save that has nothing to do with the proposal.
  std::expected<workflow_test::Answer, std::string> unrelated_save() {
    return command(vault.service, [](domain::Snapshot s) {
      return capture::begin_text_capture(std::move(s), "另记一笔", std::nullopt);
    });
  }
};

TEST(CaptureThroughTheVault, ConfirmAndUndoCreateUpdateDelete) {
  base::ScopedWallClock clock(golden::fixed_time);
  Staged t;

  auto confirmed = t.confirm();
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(confirmed->saved);
  EXPECT_EQ(confirmed->unlink_ids, (Ids{"e-old"}));

  // What the vault stores now: E (Beta) is there, F (Acme) changed, G and its
  // relation and event are gone.
  auto stored = t.vault.service.load();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->revision, 4u);
  const capture::ProposalRecord* record = golden::record(*stored, t.proposal_id);
  ASSERT_TRUE(record && record->undo);
  EXPECT_EQ(record->status, "CONFIRMED");
  EXPECT_EQ(record->undo->applied_revision, 4u);
  ASSERT_EQ(record->undo->after.entities.size(), 2u);
  // Beta, created: appended after every entity that was there.
  const std::string e_id = record->undo->after.entities.back().id;
  Ids now_stored = {"e-acme", "e-mail", e_id};
  std::ranges::sort(now_stored);
  EXPECT_EQ(golden::sorted_ids(stored->entities), now_stored);
  EXPECT_EQ(record->undo->after.entities.back().name, "Beta");
  EXPECT_EQ(golden::sorted_ids(record->undo->before.entities), (Ids{"e-acme", "e-old"}));
  EXPECT_EQ(golden::ids(record->undo->before.relations), (Ids{"r-old"}));
  EXPECT_EQ(golden::ids(record->undo->before.events), (Ids{"v-old"}));
  EXPECT_EQ(std::ranges::count(stored->relations, std::string("r-old"), &domain::Relation::id), 0);
  EXPECT_EQ(std::ranges::count(stored->events, std::string("v-old"), &domain::Event::id), 0);
  EXPECT_EQ(golden::capture_by_id(*stored, t.capture_id)->status, "CONFIRMED");

  auto undone = t.undo();
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->unlink_ids, (Ids{e_id}));

  stored = t.vault.service.load();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->revision, 5u);
  // F's earlier content, G with its relation and event, and no E.
  EXPECT_EQ(golden::memory_of(*stored), golden::memory_of(golden::memory()));
  record = golden::record(*stored, t.proposal_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "PENDING");
  EXPECT_EQ(record->base_revision, 5u) << "applied revision + 1";
  EXPECT_FALSE(record->undo);
  EXPECT_TRUE(record->entity_ids.empty());
  EXPECT_EQ(golden::capture_by_id(*stored, t.capture_id)->status, "PENDING");

  // The proposal, removal and all, can be confirmed again straight away.
  auto again = t.confirm();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->snapshot.revision, 6u);
}

// The ids of every list of a snapshot, in list order.
std::vector<Ids> list_orders(const domain::Snapshot& s) {
  return {golden::ids(s.entities), golden::ids(s.relations), golden::ids(s.events), golden::ids(s.captures),
          golden::ids(s.proposals)};
}

// Each save stores every record under a fresh random id, and every read
// hands the records over in id order: a load, in this process or another,
// still gives every list back in the order it was saved in.
TEST(CaptureThroughTheVault, EveryListKeepsItsOrderFromSaveToLoad) {
  Staged t;
  // Thirty more entities, ids and names out of sorted order, each with a
  // relation to the mail address and an event.
  auto grown = command(t.vault.service, [](domain::Snapshot s) -> std::expected<capture::Outcome, std::string> {
    for (int i = 0; i < 30; ++i) {
      const int n = (i * 17) % 30;
      const std::string id = capture_test::numbered("e-grown-", n);
      s.entities.push_back(capture_test::entity(id, capture_test::numbered("服务 ", 29 - n), "Service"));
      s.relations.push_back(
          capture_test::relation(capture_test::numbered("r-grown-", n), id, "REGISTERED_WITH", "e-mail"));
      s.events.push_back(capture_test::event(capture_test::numbered("v-grown-", n), id, "RENEWAL", "2027-01-01",
                                             "MANUAL"));
    }
    std::reverse(s.entities.begin(), s.entities.end());
    return capture::Outcome{std::move(s), {}, true};
  });
  ASSERT_TRUE(grown) << grown.error();
  std::vector<Ids> expected = list_orders(grown->snapshot);

  auto stored_orders = [&]() -> std::vector<Ids> {
    auto loaded = t.vault.service.load();
    EXPECT_TRUE(loaded) << loaded.error();
    vault::VaultService other(t.vault.service.path());
    auto unlocked = other.unlock(workflow_test::password);
    EXPECT_TRUE(unlocked) << unlocked.error();
    if (!loaded || !unlocked) return {};
    EXPECT_EQ(list_orders(*unlocked), list_orders(*loaded)) << "another process reads another order";
    return list_orders(*loaded);
  };
  EXPECT_EQ(stored_orders(), expected);

  // More captures and proposal records, then a confirm and its undo: after
  // each command the stored lists stand as the command answered them.
  std::vector<std::function<std::expected<workflow_test::Answer, std::string>()>> commands;
  for (int i = 0; i < 4; ++i)
    commands.push_back([&t, i] {
      return command(t.vault.service, [i](domain::Snapshot s) {
        return capture::begin_text_capture(std::move(s), capture_test::numbered("又记一笔 ", i), "text");
      });
    });
  for (int i = 0; i < 3; ++i)
    commands.push_back([&t] {
      return command(t.vault.service, [&t](domain::Snapshot s) {
        return capture::stage_proposal(std::move(s), t.capture_id, golden::proposal(), "qwen3.5:4b-q4_K_M");
      });
    });
  commands.push_back([&t] {
    auto loaded = t.vault.service.load();
    if (!loaded) return std::expected<workflow_test::Answer, std::string>(std::unexpected(loaded.error()));
    t.proposal_id = loaded->proposals.back().id;
    t.reviewed = loaded->proposals.back().content;
    return t.confirm();
  });
  commands.push_back([&t] { return t.undo(); });
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto answered = commands[i]();
    ASSERT_TRUE(answered) << "command " << i << ": " << answered.error();
    ASSERT_TRUE(answered->saved) << "command " << i;
    EXPECT_EQ(stored_orders(), list_orders(answered->snapshot)) << "after command " << i;
  }
  auto last = t.vault.service.load();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->captures.size(), 5u);
  EXPECT_EQ(last->proposals.size(), 4u);
}

TEST(CaptureThroughTheVault, ConfirmingTwiceStoresNothing) {
  Staged t;
  ASSERT_TRUE(t.confirm());
  const auto files = t.vault.files();
  auto second = t.confirm();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->saved);
  EXPECT_EQ(second->snapshot.revision, 4u);
  EXPECT_TRUE(t.vault.files() == files) << "the stored vault changed";
}

// Every refused command leaves the stored vault as it was, byte for byte.
TEST(CaptureThroughTheVault, RefusalsLeaveTheVaultAsItWas) {
  struct Case {
    const char* name;
    // Brings the vault to the state the command is refused in.
    std::function<void(Staged&)> before;
    std::function<std::expected<workflow_test::Answer, std::string>(Staged&)> run;
    const char* message;
  };
  auto confirm = [](Staged& t) { return t.confirm(); };
  auto undo = [](Staged& t) { return t.undo(); };
  auto confirmed = [](Staged& t) { ASSERT_TRUE(t.confirm()); };
  const Case cases[] = {
      {"undo after a later save",
       [](Staged& t) {
         ASSERT_TRUE(t.confirm());
         ASSERT_TRUE(t.unrelated_save());
       },
       undo, "记忆库已有新的操作，不能覆盖后续变更；请用新提案修正"},
      {"undo of a pending proposal", [](Staged&) {}, undo, "这次变更不能撤销"},
      {"revising a removal after a save", [](Staged& t) { ASSERT_TRUE(t.unrelated_save()); },
       [](Staged& t) {
         return command(t.vault.service, [&](domain::Snapshot s) {
           return capture::revise_proposal(std::move(s), t.proposal_id, t.reviewed);
         });
       },
       "记忆库已变化，请重新解析后确认删除"},
      {"confirming a removal after a save", [](Staged& t) { ASSERT_TRUE(t.unrelated_save()); }, confirm,
       "记忆库已变化，请重新解析后确认删除"},
      {"confirming an unknown proposal", [](Staged& t) { t.proposal_id = "p-none"; }, confirm, "提案不存在"},
      {"staging for a confirmed capture", confirmed,
       [](Staged& t) {
         return command(t.vault.service, [&](domain::Snapshot s) {
           return capture::stage_proposal(std::move(s), t.capture_id, golden::proposal(), "qwen");
         });
       },
       "原始输入不存在或已处理"},
      // The earlier pending proposal stays pending, since nothing is stored.
      {"staging a proposal that does not apply", [](Staged&) {},
       [](Staged& t) {
         return command(t.vault.service, [&](domain::Snapshot s) {
           Proposal p = golden::proposal();
           p.relations_to_create[0].to = "e-none";
           return capture::stage_proposal(std::move(s), t.capture_id, p, "qwen");
         });
       },
       "关系终点不存在"},
      // The save holds the new record to the stored-record rules.
      {"staging with a provider of 201 characters", [](Staged&) {},
       [](Staged& t) {
         return command(t.vault.service, [&](domain::Snapshot s) {
           return capture::stage_proposal(std::move(s), t.capture_id, golden::proposal(), std::string(201, 'q'));
         });
       },
       "提案内容缺失或过长"},
      {"dismissing a confirmed capture", confirmed,
       [](Staged& t) {
         return command(t.vault.service,
                        [&](domain::Snapshot s) { return capture::dismiss_capture(std::move(s), t.capture_id); });
       },
       "原文不存在或已处理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Staged t;
    c.before(t);
    const auto files = t.vault.files();
    ASSERT_FALSE(files.empty());
    auto got = c.run(t);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
    EXPECT_TRUE(t.vault.files() == files) << c.name << ": the stored vault changed";
  }
}

TEST(CaptureThroughTheVault, ConfirmWithTooMuchUndoDataStoresNothing) {
  workflow_test::Vault v;
  ASSERT_TRUE(v.service.initialize(workflow_test::password));
  // Three entities of 90,000-byte fields, all updated: their before and
  // after copies pass 524288 bytes.
  domain::Snapshot memory;
  std::string text;
  Proposal p;
  for (int i = 1; i <= 3; ++i) {
    const std::string name = capture_test::numbered("Big-", i);
    domain::Entity big = capture_test::entity(capture_test::numbered("e-big-", i), name);
    big.fields.push_back(capture_test::field(big, capture_test::numbered("f-big-", i), "log", std::string(90000, 'x')));
    memory.entities.push_back(big);
    text += name + " 续用；";
    capture::ProposedEntity u = capture_test::update(big, "Server", name + " 续用");
    u.expected_updated_at.reset();
    p.entities_to_update.push_back(u);
  }
  ASSERT_TRUE(v.service.save(memory, {}));
  auto captured = command(v.service, [&](domain::Snapshot s) {
    return capture::begin_text_capture(std::move(s), text, std::nullopt);
  });
  ASSERT_TRUE(captured) << captured.error();
  auto staged = command(v.service, [&](domain::Snapshot s) {
    return capture::stage_proposal(std::move(s), captured->snapshot.captures.back().id, p, "qwen");
  });
  ASSERT_TRUE(staged) << staged.error();
  const capture::ProposalRecord record = staged->snapshot.proposals.back();

  const auto files = v.files();
  auto refused = command(v.service, [&](domain::Snapshot s) {
    return capture::confirm_proposal(std::move(s), record.id, record.content);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "变更过大，无法保留撤销记录，请拆分输入");
  EXPECT_TRUE(v.files() == files) << "the stored vault changed";
}

}  // namespace
