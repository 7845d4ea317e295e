// A field value nested as deep as the memory allows travels every road a
// stored value takes (import, save, confirm, undo, unlock, backup, restore)
// and reads back unchanged; one level deeper is refused at the import,
// before anything is stored. Whatever gets past the snapshot rules, the vault
// never stores a record that it could not read back.
#include <gtest/gtest.h>

#include <string>

#include "capture/golden_fixture.h"
#include "capture/operations.h"
#include "domain/portable.h"
#include "support/nested_value.h"
#include "vault/codec.h"
#include "workflow/vault_frame.h"

namespace {

using test_support::nested;
using workflow_test::command;

// The golden memory with a "json" field of `levels` nested arrays on Acme,
// the entity the golden proposal updates: its undo data holds the value
// four levels deeper than the entity record does.
std::string import_file(std::size_t levels) {
  domain::NivarFile file;
  file.snapshot = golden::memory();
  domain::Entity& acme = file.snapshot.entities[0];
  domain::Field deep = acme.fields[0];
  deep.id = "f-acme-layout";
  deep.key = "layout";
  deep.value_type = "json";
  deep.value = nested(levels, "底");
  acme.fields.push_back(std::move(deep));
  return domain::pretty_text(file);
}

// The import command: the file's snapshot merged into the stored memory.
std::expected<workflow_test::Answer, std::string> import(vault::VaultService& service, const std::string& text) {
  return command(service, [&](domain::Snapshot current) -> std::expected<capture::Outcome, std::string> {
    auto incoming = domain::parse_import(text);
    if (!incoming) return std::unexpected(incoming.error());
    auto merged = domain::Snapshot::merge(current, *incoming);
    if (!merged) return std::unexpected(merged.error());
    return capture::Outcome{std::move(*merged), {}, true};
  });
}

const base::json::Value* deep_value(const domain::Snapshot& s) {
  for (const domain::Entity& e : s.entities)
    for (const domain::Field& f : e.fields)
      if (f.id == "f-acme-layout") return &f.value;
  return nullptr;
}

TEST(DeepFieldValue, AtTheBoundEveryRoadReadsItBack) {
  const base::json::Value expected = nested(domain::max_field_value_depth, "底");
  workflow_test::Vault v;
  ASSERT_TRUE(v.service.initialize(workflow_test::password));

  auto imported = import(v.service, import_file(domain::max_field_value_depth));
  ASSERT_TRUE(imported) << imported.error();

  auto captured = command(v.service, [](domain::Snapshot s) {
    return capture::begin_text_capture(std::move(s), golden::kText, "text");
  });
  ASSERT_TRUE(captured) << captured.error();
  const std::string capture_id = captured->snapshot.captures.back().id;
  auto staged = command(v.service, [&](domain::Snapshot s) {
    return capture::stage_proposal(std::move(s), capture_id, golden::proposal(), "qwen3.5:4b-q4_K_M");
  });
  ASSERT_TRUE(staged) << staged.error();
  const capture::ProposalRecord staged_record = staged->snapshot.proposals.back();

  auto confirmed = command(v.service, [&](domain::Snapshot s) {
    return capture::confirm_proposal(std::move(s), staged_record.id, staged_record.content);
  });
  ASSERT_TRUE(confirmed) << confirmed.error();
  const capture::ProposalRecord* record = golden::record(confirmed->snapshot, staged_record.id);
  ASSERT_TRUE(record && record->undo);
  ASSERT_FALSE(record->undo->before.entities.empty());

  // A fresh process unlocks the vault that holds the undo data.
  {
    vault::VaultService fresh(v.dir.path() / "nivar.sqlite");
    auto unlocked = fresh.unlock(workflow_test::password);
    ASSERT_TRUE(unlocked) << unlocked.error();
    ASSERT_TRUE(deep_value(*unlocked));
    EXPECT_TRUE(base::json::equal(*deep_value(*unlocked), expected));
  }

  auto undone = command(v.service, [&](domain::Snapshot s) {
    return capture::undo_proposal(std::move(s), staged_record.id);
  });
  ASSERT_TRUE(undone) << undone.error();

  vault::VaultService fresh(v.dir.path() / "nivar.sqlite");
  auto unlocked = fresh.unlock(workflow_test::password);
  ASSERT_TRUE(unlocked) << unlocked.error();
  ASSERT_TRUE(deep_value(*unlocked));
  EXPECT_TRUE(base::json::equal(*deep_value(*unlocked), expected));

  auto backup = fresh.backup();
  ASSERT_TRUE(backup) << backup.error();
  workflow_test::Vault other;
  auto restored = other.service.restore(*backup, workflow_test::password);
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(deep_value(*restored));
  EXPECT_TRUE(base::json::equal(*deep_value(*restored), expected));
  EXPECT_EQ(restored->revision, undone->snapshot.revision);
}

TEST(DeepFieldValue, OnePastTheBoundTheImportStoresNothing) {
  workflow_test::Vault v;
  ASSERT_TRUE(v.service.initialize(workflow_test::password));
  const auto files = v.files();
  auto imported = import(v.service, import_file(domain::max_field_value_depth + 1));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), domain::msg::value_depth);
  EXPECT_TRUE(v.files() == files) << "the stored vault changed";
}

// The snapshot rules bound field values only. A staged proposal's attribute
// is stored inside the proposal record, six levels down: at 122 levels the
// record passes 127 and the save is refused instead of locking the memory.
TEST(DeepFieldValue, ASaveNeverStoresARecordTooDeepToRead) {
  workflow_test::Vault v;
  ASSERT_TRUE(v.service.initialize(workflow_test::password));
  ASSERT_TRUE(v.service.save(golden::memory(0), {}));
  auto captured = command(v.service, [](domain::Snapshot s) {
    return capture::begin_text_capture(std::move(s), golden::kText, "text");
  });
  ASSERT_TRUE(captured) << captured.error();
  auto with_deep_proposal = [&](domain::Snapshot s, std::size_t levels) {
    capture::ProposalRecord deep;
    deep.id = "p-deep-" + std::to_string(levels);
    deep.capture_id = s.captures.back().id;
    deep.status = "DISMISSED";
    deep.provider = "qwen";
    deep.created_at = golden::kNow;
    deep.content = golden::proposal();
    deep.content.entities_to_update[0].attributes["billing"] = nested(levels);
    s.proposals.push_back(std::move(deep));
    return s;
  };

  auto last_readable = v.service.save(with_deep_proposal(captured->snapshot, 121), {});
  ASSERT_TRUE(last_readable) << last_readable.error();
  const auto files = v.files();
  auto refused = v.service.save(with_deep_proposal(*last_readable, 122), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), vault::record_too_deep);
  EXPECT_TRUE(v.files() == files) << "the stored vault changed";

  vault::VaultService fresh(v.dir.path() / "nivar.sqlite");
  auto unlocked = fresh.unlock(workflow_test::password);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->revision, last_readable->revision);
}

}  // namespace
