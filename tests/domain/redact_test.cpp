/*
 * Checks the copy of a snapshot that is made for export, with and without masking. memory() builds
 * a snapshot that mixes privacy levels, and the tests call redacted on it and examine which
 * records survive, what their contents become and whether links follow the new ids. The export
 * test carries the copy on through pretty_text, parse_import and merge, so the written text and
 * its return into the source snapshot are covered too. Many checks go by index, so the order in
 * which memory() adds records is part of what they rely on.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "domain/portable.h"
#include "portable_fixture.h"

namespace {

using domain::Snapshot;

// PRIVATE, PUBLIC, SECRET, PRIVATE entities, so that masking numbers the
// exported ones 1, 2, 3 and the public one uses up its number. The vault ids
// are long and distinctive so that a search of the exported text for them
// cannot hit anything by chance.
Snapshot memory() {
  // Texts that begin with "hidden" mark content that may not reach an export in either mode, so
  // one search for that word covers them all. Content that only masking removes, such as "private
  // note", does not carry the mark.
  Snapshot s;
  s.revision = 41;
  auto bank = fixture::entity("vault-id-bank", "招商银行", "PRIVATE");
  bank.tags = {"money"};
  // The first six fields cover one value type each, because the masked replacement depends on the
  // type. The public field comes after them, and the SECRET one comes last so that its removal
  // does not shift the others.
  fixture::field(bank, "vault-id-f-number", "limit", "number", base::json::number(5000));
  fixture::field(bank, "vault-id-f-boolean", "autopay", "boolean", true);
  fixture::field(bank, "vault-id-f-json", "extra", "json", base::json::Value{{"branch", "north"}});
  fixture::field(bank, "vault-id-f-text", "holder", "text", "Li Lei");
  fixture::field(bank, "vault-id-f-url", "portal", "url", "https://bank.example/login");
  fixture::field(bank, "vault-id-f-date", "opened", "date", "2020-05-01");
  fixture::field(bank, "vault-id-f-public", "swift", "text", "CMBCCNBS", "PUBLIC");
  fixture::field(bank, "vault-id-f-secret", "recovery hint", "text", "hidden-recovery-hint", "SECRET");
  auto mail = fixture::entity("vault-id-mail", "me@example.com", "PUBLIC");
  mail.tags = {"identity"};
  // The field is PRIVATE on a PUBLIC entity, which shows that masking looks at the field's own
  // privacy. Its source is attached here to show that even an unmasked copy loses it.
  fixture::field(mail, "vault-id-f-login", "login", "text", "me", "PRIVATE").source_of_truth =
      domain::SourceOfTruth{"EXTERNAL", "Vaultwarden", "vaultwarden-item-4711"};
  auto server = fixture::entity("vault-id-server", "hidden-server-name", "SECRET");
  // PUBLIC inside a SECRET entity: the field has to disappear with its owner, whatever its own
  // privacy says.
  fixture::field(server, "vault-id-f-server", "ip", "text", "hidden-server-ip", "PUBLIC");
  auto host = fixture::entity("vault-id-host", "vps", "PRIVATE");
  s.entities = {bank, mail, server, host};
  // The first relation is PUBLIC but ends at the SECRET entity, and the second is SECRET between
  // two exported ones, so each is dropped for a different reason. The remaining two become indexes
  // 0 and 1 of the copy.
  s.relations = {
      fixture::relation("vault-id-r-secret-end", "vault-id-mail", "vault-id-server", "PUBLIC", "hidden-end-note"),
      fixture::relation("vault-id-r-secret", "vault-id-mail", "vault-id-bank", "SECRET", "hidden-relation-note"),
      fixture::relation("vault-id-r-private", "vault-id-bank", "vault-id-mail", "PRIVATE", "private note"),
      fixture::relation("vault-id-r-public", "vault-id-host", "vault-id-mail", "PUBLIC", "public note"),
  };
  s.events = {fixture::event("vault-id-v-bank", "vault-id-bank", "UPCOMING"),
              fixture::event("vault-id-v-server", "vault-id-server"),
              fixture::event("vault-id-v-host", "vault-id-host")};
  // Index 1 is the event of the SECRET server, so this note has to vanish together with its event.
  s.events[1].note = "hidden-event-note";
  // From here on come the parts that no export carries. They are filled in so that their absence
  // from the copy is a result and not just the initial state.
  s.captures = {{"vault-id-c1", "hidden capture text", "text", fixture::t0, "PENDING"}};
  capture::ProposalRecord proposal;
  proposal.id = "vault-id-p1";
  proposal.capture_id = "vault-id-c1";
  proposal.status = "PENDING";
  proposal.provider = "hidden-provider";
  proposal.created_at = fixture::t0;
  s.proposals = {proposal};
  s.ai_config = ai::AiConfig::default_();
  s.cloud_session = cloud::CloudSession("hidden-session-token-0123", "me@example.com", 1700000000000);
  return s;
}

// The length test comes first and makes the fixed positions 14 and 19 below valid. Upper-case hex
// digits are refused.
bool uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Dashes belong at these four positions and nowhere else, which gives groups of 8, 4, 4, 4 and
    // 12 digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// Every id of the copy: new, unique and in the shape of a random UUID.
void expect_fresh_ids(const Snapshot& copy, const char* label) {
  // One set is shared by entities, fields, relations and events, so an id used for two different
  // kinds of record also counts as repeated.
  std::set<std::string> seen;
  auto check = [&](const std::string& id) {
    // The shape test also proves that an id is new: the source ids, such as "vault-id-bank",
    // contain letters outside the hex range and cannot pass it.
    EXPECT_TRUE(uuid_v4(id)) << label << ": " << id;
    // insert reports false in second when the id is already there, so the check and the recording
    // happen in one step.
    EXPECT_TRUE(seen.insert(id).second) << label << ": repeated " << id;
  };
  for (const auto& e : copy.entities) {
    check(e.id);
    for (const auto& f : e.fields) check(f.id);
  }
  for (const auto& r : copy.relations) check(r.id);
  for (const auto& v : copy.events) check(v.id);
}

std::string compact(const Snapshot& s) { return base::json::to_compact(s); }

// Without masking, names, tags, values and notes remain as they are; what goes is SECRET content,
// sources and the parts outside entities, relations and events.
TEST(Redacted, WithoutMaskingDropsSecretsAndSourcesAndRenamesEverything) {
  const Snapshot s = memory();
  ASSERT_TRUE(Snapshot::validate(s)) << Snapshot::validate(s).error();
  // The whole source is kept as text so that one comparison afterwards shows that redacted changed
  // none of its written content.
  const std::string before = compact(s);
  const Snapshot copy = s.redacted(false);
  EXPECT_EQ(compact(s), before) << "the input changed";

  EXPECT_EQ(copy.revision, 41u);
  EXPECT_TRUE(copy.captures.empty());
  EXPECT_TRUE(copy.proposals.empty());
  EXPECT_FALSE(copy.ai_config.has_value());
  EXPECT_FALSE(copy.cloud_session.has_value());
  expect_fresh_ids(copy, "unmasked");

  // Fatal because the three references below index into the vector. Four entities less the SECRET
  // server leave three, so the host moves from index 3 to index 2.
  ASSERT_EQ(copy.entities.size(), 3u);
  const auto& bank = copy.entities[0];
  const auto& mail = copy.entities[1];
  const auto& host = copy.entities[2];
  EXPECT_EQ(bank.name, "招商银行");
  EXPECT_EQ(bank.tags, std::vector<std::string>{"money"});
  EXPECT_EQ(host.name, "vps");
  ASSERT_EQ(bank.fields.size(), 7u) << "the SECRET field is gone, the others stay";
  // The dropped field was the last of eight, so index i means the same field in the source and in
  // the copy. entity_id has to follow the entity's new id, or the field would name an owner that
  // is not in the copy.
  for (std::size_t i = 0; i < bank.fields.size(); ++i) {
    EXPECT_TRUE(base::json::equal(bank.fields[i].value, s.entities[0].fields[i].value)) << bank.fields[i].key;
    EXPECT_EQ(bank.fields[i].entity_id, bank.id);
  }
  ASSERT_EQ(mail.fields.size(), 1u);
  EXPECT_FALSE(mail.fields[0].source_of_truth.has_value());
  EXPECT_EQ(mail.fields[0].value, "me");

  // Relations: the one to the SECRET entity and the SECRET one are gone; the
  // others keep their notes and point at the new ids.
  ASSERT_EQ(copy.relations.size(), 2u);
  // Both ends are compared with the ids inside the copy, which shows that links were translated
  // through the same renaming as the entities.
  EXPECT_EQ(copy.relations[0].source_id, bank.id);
  EXPECT_EQ(copy.relations[0].target_id, mail.id);
  EXPECT_EQ(copy.relations[0].note, "private note");
  EXPECT_EQ(copy.relations[1].source_id, host.id);
  EXPECT_EQ(copy.relations[1].target_id, mail.id);
  EXPECT_EQ(copy.relations[1].note, "public note");
  EXPECT_EQ(copy.relations[1].created_at, fixture::t0);

  // Three events less the one on the SECRET server. The host's event moves from index 2 to index 1
  // and points at the host's new id.
  ASSERT_EQ(copy.events.size(), 2u);
  EXPECT_EQ(copy.events[0].entity_id, bank.id);
  EXPECT_EQ(copy.events[0].due_at, "2030-01-01");
  EXPECT_EQ(copy.events[1].entity_id, host.id);
}

// Masking keeps the records and their keys but replaces the contents of those that are not PUBLIC.
// Entity, field and relation are each judged by their own privacy.
TEST(Redacted, MaskingHidesWhatIsNotPublic) {
  const Snapshot copy = memory().redacted(true);
  expect_fresh_ids(copy, "masked");
  ASSERT_EQ(copy.entities.size(), 3u);
  EXPECT_EQ(copy.entities[0].name, "Asset 1");
  EXPECT_TRUE(copy.entities[0].tags.empty());
  EXPECT_EQ(copy.entities[1].name, "me@example.com");
  EXPECT_EQ(copy.entities[1].tags, std::vector<std::string>{"identity"});
  EXPECT_EQ(copy.entities[2].name, "Asset 3") << "the public entity uses up number 2";
  EXPECT_EQ(copy.entities[0].category, "");
  EXPECT_EQ(copy.entities[0].created_at, fixture::t0);

  // The value is held as compact JSON text, so rows of different types fit one column and null,
  // false and "" stay distinguishable.
  struct Case {
    const char* key;
    std::string value;  // compact JSON
    bool searchable;
  };
  // A masked value keeps a form that suits its type: 0 for a number, false for a boolean, null for
  // json, and an empty string for text, url and date. Masked fields also stop being searchable,
  // while the public last row keeps both its value and its flag.
  const Case cases[] = {
      {"limit", "0", false},      {"autopay", "false", false}, {"extra", "null", false},
      {"holder", "\"\"", false},  {"portal", "\"\"", false},   {"opened", "\"\"", false},
      {"swift", "\"CMBCCNBS\"", true},
  };
  const auto& fields = copy.entities[0].fields;
  // Guards the loop below, which uses the same index for the fields and for the table.
  ASSERT_EQ(fields.size(), std::size(cases));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].key, cases[i].key);
    EXPECT_EQ(base::json::compact(fields[i].value), cases[i].value) << cases[i].key;
    EXPECT_EQ(fields[i].searchable, cases[i].searchable) << cases[i].key;
    // Masking does not change the privacy label itself. Only the last field is PUBLIC, and i + 1
    // == size picks it out.
    EXPECT_EQ(fields[i].privacy, i + 1 == fields.size() ? "PUBLIC" : "PRIVATE") << cases[i].key;
  }
  // A PRIVATE field on a PUBLIC entity is masked too.
  EXPECT_EQ(base::json::compact(copy.entities[1].fields[0].value), "\"\"");

  ASSERT_EQ(copy.relations.size(), 2u);
  // The masked note is absent, not an empty string, while the relation itself stays.
  EXPECT_FALSE(copy.relations[0].note.has_value()) << "PRIVATE relation note";
  EXPECT_EQ(copy.relations[1].note, "public note");
  // Masking drops events completely, including those whose entity is exported; the unmasked copy
  // of the same source keeps two.
  EXPECT_TRUE(copy.events.empty());
}

// Follows an export through its whole route in both modes: to text, back through the import parser
// and into the snapshot it came from.
TEST(Redacted, ExportHoldsNothingSecretAndReimportsAsNewRecords) {
  const Snapshot s = memory();
  for (bool mask : {false, true}) {
    const std::string label = mask ? "masked" : "unmasked";
    const std::string text = domain::pretty_text(domain::NivarFile{.snapshot = s.redacted(mask)});
    // The list joins content marks, the SECRET label, the old id prefix and JSON key names.
    // Looking for the keys shows that dropped parts are left out of the text entirely, not written
    // as null or as empty lists.
    for (const char* hidden : {"hidden", "SECRET", "vault-id", "sourceOfTruth", "vaultwarden-item", "Vaultwarden",
                               "captures", "proposals", "aiConfig", "cloudSession"}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << label << " export holds " << hidden << ":\n" << text;
    }
    auto incoming = domain::parse_import(text);
    ASSERT_TRUE(incoming) << label << ": " << incoming.error();
    // Merging into the source itself is the strictest case, since a kept id would meet its
    // original there. The counts have to add up exactly: unmasked gives 4 + 3 entities, 4 + 2
    // relations and 3 + 2 events, while masked adds no events and stays at 3.
    auto merged = Snapshot::merge(s, *incoming);
    ASSERT_TRUE(merged) << label << ": " << merged.error();
    EXPECT_EQ(merged->entities.size(), s.entities.size() + incoming->entities.size()) << label;
    EXPECT_EQ(merged->relations.size(), s.relations.size() + incoming->relations.size()) << label;
    EXPECT_EQ(merged->events.size(), s.events.size() + incoming->events.size()) << label;
  }
}

// Ids are drawn afresh for each call and not derived from the content, so two exports of identical
// data cannot be matched by id.
TEST(Redacted, TwoExportsCarryDifferentIds) {
  const Snapshot a = memory().redacted(false);
  const Snapshot b = memory().redacted(false);
  // Fatal because the loop uses the length of a to index b as well.
  ASSERT_EQ(a.entities.size(), b.entities.size());
  for (std::size_t i = 0; i < a.entities.size(); ++i) EXPECT_NE(a.entities[i].id, b.entities[i].id);
  EXPECT_NE(a.relations[0].id, b.relations[0].id);
}

// Pins the exact text of the file wrapper. Empty lists are written as [], the revision is kept,
// and the AI settings and capture set here leave no trace.
TEST(Redacted, EmptySnapshotExportsExactly) {
  Snapshot empty;
  empty.revision = 7;
  empty.ai_config = ai::AiConfig::default_();
  empty.captures = {{"c1", "text", "text", fixture::t0, "PENDING"}};
  EXPECT_EQ(domain::pretty_text(domain::NivarFile{.snapshot = empty.redacted(true)}),
            "{\n  \"format\": \"pemko-nivar\",\n  \"version\": 1,\n  \"snapshot\": {\n    \"revision\": 7,\n"
            "    \"entities\": [],\n    \"relations\": [],\n    \"events\": []\n  }\n}");
}

// A snapshot that never passed validation still exports: a relation or an
// event that names a missing entity is left out instead of being exported
// with a dangling id.
TEST(Redacted, DropsRecordsThatNameMissingEntities) {
  Snapshot s;
  s.entities = {fixture::entity("a", "A"), fixture::entity("b", "B")};
  // Each broken relation misses a different end, so the lookup has to succeed for the source and
  // for the target before a relation is kept. The intact one stands last, which shows that a
  // dropped record does not end the processing.
  s.relations = {fixture::relation("r-missing-target", "a", "nowhere"),
                 fixture::relation("r-missing-source", "nowhere", "b"), fixture::relation("r-ok", "a", "b")};
  s.events = {fixture::event("v-missing", "nowhere"), fixture::event("v-ok", "b")};
  const Snapshot copy = s.redacted(false);
  // Has to hold before index 0 is used. The survivor is recognised by its ends, since its id was
  // replaced as well.
  ASSERT_EQ(copy.relations.size(), 1u);
  EXPECT_EQ(copy.relations[0].source_id, copy.entities[0].id);
  EXPECT_EQ(copy.relations[0].target_id, copy.entities[1].id);
  ASSERT_EQ(copy.events.size(), 1u);
  EXPECT_EQ(copy.events[0].entity_id, copy.entities[1].id);
  // Dropping the dangling records is enough to make the copy pass validation, although validation
  // was not run on the source.
  EXPECT_TRUE(Snapshot::validate(copy)) << Snapshot::validate(copy).error();
}

}  // namespace
