#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/records/ledger.h"
#include "capture/records/record_cases.h"

namespace {

using capture::Capture;
using capture::ProposalRecord;
using capture_test::Case;
using capture_test::run_cases;

const std::string kEmptyProposal =
    R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]})";
const std::string kEntity =
    R"({"id":"e1","name":"Alpha","templateId":null,"category":"Service","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"})";
const std::string kRelation =
    R"({"id":"r1","sourceId":"e1","type":"USES","targetId":"e2","note":null,"privacy":"PRIVATE","createdAt":"2024-01-01T00:00:00+00:00"})";
const std::string kEvent =
    R"({"id":"v1","entityId":"e1","type":"EXPIRY","dueAt":"2027-03","duePrecision":"month","recurrence":null,"policy":"MANUAL","status":"UPCOMING","note":null})";
const std::string kEmptyChanges = R"({"entities":[],"relations":[],"events":[]})";
const std::string kUndo12 = R"({"appliedRevision":12,"before":)" + kEmptyChanges + R"(,"after":)" + kEmptyChanges + "}";

// ---------------------------------------------------------------- reading

TEST(CaptureRecord, Reading) {
  const std::string capture =
      R"({"id":"c1","rawText":" Alpha 续费 ","inputType":"text","timestamp":"2024-01-02T03:04:05+00:00","status":"PENDING"})";
  run_cases<Capture>({
      {"five keys", capture, capture},
      {"keys in any order", R"({"status":"PENDING","timestamp":"2024-01-02T03:04:05+00:00","inputType":"text","rawText":" Alpha 续费 ","id":"c1"})",
       capture},
      {"array of five", R"(["c1"," Alpha 续费 ","text","2024-01-02T03:04:05+00:00","PENDING"])", capture},
      {"array of four", R"(["c1","x","text","t"])", "ERROR invalid length 4, expected struct Capture with 5 elements"},
      {"array of six", R"(["c1","x","text","t","PENDING","x"])", "ERROR invalid length 6, expected fewer elements in array"},
      {"sixth key", R"({"id":"c1","rawText":"x","inputType":"text","timestamp":"t","status":"PENDING","source":"x"})",
       "ERROR unknown field `source`, expected one of `id`, `rawText`, `inputType`, `timestamp`, `status`"},
      {"no status", R"({"id":"c1","rawText":"x","inputType":"text","timestamp":"t"})", "ERROR missing field `status`"},
      {"several missing, first in table order", R"({"status":"PENDING"})", "ERROR missing field `id`"},
      {"id twice", R"({"id":"c1","id":"c1"})", "ERROR duplicate field `id`", "ERROR missing field `rawText`"},
      {"odd words kept", R"({"id":"","rawText":"","inputType":"Text","timestamp":"yesterday","status":"pending"})",
       R"({"id":"","rawText":"","inputType":"Text","timestamp":"yesterday","status":"pending"})"},
      {"status null", R"({"id":"c1","rawText":"x","inputType":"text","timestamp":"t","status":null})",
       "ERROR invalid type: null, expected a string"},
      {"number", "1", "ERROR invalid type: integer `1`, expected struct Capture"},
  });
}

TEST(ProposalRecordRecord, Reading) {
  const std::string seven = R"({"id":"p1","captureId":"c1","status":"PENDING","content":)" + kEmptyProposal +
                            R"(,"provider":"qwen","createdAt":"2024-01-02T03:04:05+00:00","entityIds":[]})";
  const std::string head = R"({"id":"p1","captureId":"c1","status":"PENDING","content":)" + kEmptyProposal +
                           R"(,"provider":"qwen","createdAt":"2024-01-02T03:04:05+00:00","entityIds":[])";
  const std::string confirmed = R"({"id":"p1","captureId":"c1","status":"CONFIRMED","content":)" + kEmptyProposal +
                                R"(,"provider":"qwen","createdAt":"t","entityIds":["e1","e2"],"baseRevision":11,"undo":)" +
                                kUndo12 + "}";
  const std::string array7 = R"(["p1","c1","PENDING",[[],[],[],[],[]],"qwen","2024-01-02T03:04:05+00:00",[]])";
  const std::string nine = "`id`, `captureId`, `status`, `content`, `provider`, `createdAt`, `entityIds`, `baseRevision`, `undo`";
  run_cases<ProposalRecord>({
      {"seven keys", seven, seven},
      {"optional members null", head + R"(,"baseRevision":null,"undo":null})", seven},
      {"confirmed with undo", confirmed, confirmed},
      {"undo before the revision, keys in any order",
       R"({"undo":)" + kUndo12 + R"(,"entityIds":["e1","e2"],"baseRevision":11,"createdAt":"t","provider":"qwen","content":)" +
           kEmptyProposal + R"(,"status":"CONFIRMED","captureId":"c1","id":"p1"})",
       confirmed},
      {"largest revision", head + R"(,"baseRevision":18446744073709551615})",
       head + R"(,"baseRevision":18446744073709551615})"},
      {"revision zero", head + R"(,"baseRevision":0})", head + R"(,"baseRevision":0})"},
      {"negative revision", head + R"(,"baseRevision":-1})", "ERROR invalid value: integer `-1`, expected u64"},
      {"fractional revision", head + R"(,"baseRevision":1.5})", "ERROR invalid type: floating point `1.5`, expected u64"},
      {"revision as text", head + R"(,"baseRevision":"3"})", "ERROR invalid type: string \"3\", expected u64"},
      {"array of seven", array7, seven},
      {"array of nine with nulls",
       R"(["p1","c1","PENDING",[[],[],[],[],[]],"qwen","2024-01-02T03:04:05+00:00",[],null,null])", seven},
      {"array of nine with undo in array form",
       R"(["p1","c1","CONFIRMED",[[],[],[],[],[]],"qwen","t",["e1","e2"],11,[12,[[],[],[]],[[],[],[]]]])", confirmed},
      {"array of six", R"(["p1","c1","PENDING",[[],[],[],[],[]],"qwen","t"])",
       "ERROR invalid length 6, expected struct ProposalRecord with 9 elements"},
      {"array of ten", R"(["p1","c1","PENDING",[[],[],[],[],[]],"qwen","t",[],null,null,null])",
       "ERROR invalid length 10, expected fewer elements in array"},
      {"key differing in case", head + R"(,"BaseRevision":1})", "ERROR unknown field `BaseRevision`, expected one of " + nine},
      {"extra key", head + R"(,"kind":"Proposal"})", "ERROR unknown field `kind`, expected one of " + nine},
      {"key twice with equal values", head + R"(,"provider":"qwen"})", "ERROR duplicate field `provider`", seven},
      {"revision twice, both null", head + R"(,"baseRevision":null,"baseRevision":null})",
       "ERROR duplicate field `baseRevision`", seven},
      {"no entityIds", R"({"id":"p1","captureId":"c1","status":"PENDING","content":)" + kEmptyProposal +
                           R"(,"provider":"qwen","createdAt":"t"})",
       "ERROR missing field `entityIds`"},
      {"entityIds null", R"({"entityIds":null})", "ERROR invalid type: null, expected a sequence"},
      {"content as JSON text", R"({"content":"{}"})", "ERROR invalid type: string \"{}\", expected struct Proposal"},
      {"content null", R"({"content":null})", "ERROR invalid type: null, expected struct Proposal"},
      {"unknown key inside the content",
       R"({"id":"p1","captureId":"c1","status":"PENDING","content":{"entitiesToCreate":[],"extra":1},"provider":"q","createdAt":"t","entityIds":[]})",
       "ERROR unknown field `extra`, expected one of `entitiesToCreate`, `entitiesToUpdate`, `relationsToCreate`, "
       "`eventsToCreate`, `uncertainty`, `entitiesToDelete`, `relationsToDelete`, `eventsToDelete`"},
      {"short content", head + R"(,"undo":{"appliedRevision":1}})", "ERROR missing field `before`"},
      {"any status word", R"({"id":"p1","captureId":"nowhere","status":"applied","content":)" + kEmptyProposal +
                              R"(,"provider":"","createdAt":"","entityIds":[]})",
       R"({"id":"p1","captureId":"nowhere","status":"applied","content":)" + kEmptyProposal +
           R"(,"provider":"","createdAt":"","entityIds":[]})"},
      {"string", R"("p1")", "ERROR invalid type: string \"p1\", expected struct ProposalRecord"},
  });
}

TEST(ProposalUndoRecord, Reading) {
  const std::string full = R"({"appliedRevision":7,"before":{"entities":[)" + kEntity + R"(],"relations":[)" + kRelation +
                           R"(],"events":[]},"after":{"entities":[],"relations":[],"events":[)" + kEvent + "]}}";
  run_cases<capture::ProposalUndo>({
      {"empty lists", kUndo12, kUndo12},
      {"array form", "[12,[[],[],[]],[[],[],[]]]", kUndo12},
      {"after first", R"({"after":)" + kEmptyChanges + R"(,"appliedRevision":12,"before":)" + kEmptyChanges + "}", kUndo12},
      {"whole records", full, full},
      {"revision zero", R"({"appliedRevision":0,"before":)" + kEmptyChanges + R"(,"after":)" + kEmptyChanges + "}",
       R"({"appliedRevision":0,"before":)" + kEmptyChanges + R"(,"after":)" + kEmptyChanges + "}"},
      {"largest revision", "[18446744073709551615,[[],[],[]],[[],[],[]]]",
       R"({"appliedRevision":18446744073709551615,"before":)" + kEmptyChanges + R"(,"after":)" + kEmptyChanges + "}"},
      {"revision past the largest", "[18446744073709551616,[[],[],[]],[[],[],[]]]",
       "ERROR invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"revision 12.0", "[12.0,[[],[],[]],[[],[],[]]]", "ERROR invalid type: floating point `12.0`, expected u64"},
      {"revision -1", "[-1,[[],[],[]],[[],[],[]]]", "ERROR invalid value: integer `-1`, expected u64"},
      {"revision as text", R"(["12",[[],[],[]],[[],[],[]]])", "ERROR invalid type: string \"12\", expected u64"},
      {"revision 1e1", "[1e1,[[],[],[]],[[],[],[]]]", "ERROR invalid type: floating point `10.0`, expected u64"},
      {"array of two", "[12,[[],[],[]]]", "ERROR invalid length 2, expected struct ProposalUndo with 3 elements"},
      {"array of four", "[12,[[],[],[]],[[],[],[]],0]", "ERROR invalid length 4, expected fewer elements in array"},
      {"extra key", R"({"appliedRevision":12,"note":null})",
       "ERROR unknown field `note`, expected one of `appliedRevision`, `before`, `after`"},
      {"no after", R"({"appliedRevision":12,"before":)" + kEmptyChanges + "}", "ERROR missing field `after`"},
      {"a record that fails inside", R"({"appliedRevision":1,"before":{"entities":[{"id":"e1"}],"relations":[],"events":[]}})",
       "ERROR missing field `name`"},
      {"null", "null", "ERROR invalid type: null, expected struct ProposalUndo"},
  });
}

TEST(ChangeRecordsRecord, Reading) {
  run_cases<capture::ChangeRecords>({
      {"three empty lists", kEmptyChanges, kEmptyChanges},
      {"array form", "[[],[],[]]", kEmptyChanges},
      {"one of each", R"({"events":[)" + kEvent + R"(],"relations":[)" + kRelation + R"(],"entities":[)" + kEntity + "]}",
       R"({"entities":[)" + kEntity + R"(],"relations":[)" + kRelation + R"(],"events":[)" + kEvent + "]}"},
      {"no events", R"({"entities":[],"relations":[]})", "ERROR missing field `events`"},
      {"events null", R"({"entities":[],"relations":[],"events":null})", "ERROR invalid type: null, expected a sequence"},
      {"extra key", R"({"entities":[],"relations":[],"events":[],"fields":[]})",
       "ERROR unknown field `fields`, expected one of `entities`, `relations`, `events`"},
      {"entities twice", R"({"entities":[],"entities":[],"relations":[],"events":[]})", "ERROR duplicate field `entities`",
       kEmptyChanges},
      {"array of two", "[[],[]]", "ERROR invalid length 2, expected struct ChangeRecords with 3 elements"},
      {"array of four", "[[],[],[],[]]", "ERROR invalid length 4, expected fewer elements in array"},
      {"relation of the wrong kind", R"({"entities":[],"relations":[{"id":"r1"}],"events":[]})",
       "ERROR missing field `sourceId`"},
      {"string", R"("[]")", "ERROR invalid type: string \"[]\", expected struct ChangeRecords"},
  });
}

TEST(ProposalUndoRecord, WrittenLayout) {
  // Written out in full rather than built from parts, so that it is the
  // exact text stored and compared elsewhere.
  const std::string golden =
      R"({"appliedRevision":12,"before":{"entities":[],"relations":[],"events":[]},"after":{"entities":[],"relations":[],"events":[]}})";
  capture::ProposalUndo undo;
  undo.applied_revision = 12;
  EXPECT_EQ(base::json::to_compact(undo), golden);
  auto from_array = base::json::from_text<capture::ProposalUndo>("[12,[[],[],[]],[[],[],[]]]");
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->applied_revision, 12u);
  EXPECT_TRUE(from_array->before.entities.empty() && from_array->before.relations.empty() &&
              from_array->before.events.empty() && from_array->after.entities.empty() &&
              from_array->after.relations.empty() && from_array->after.events.empty());
  EXPECT_EQ(base::json::to_compact(*from_array), golden);
  EXPECT_EQ(base::json::to_pretty(undo.before),
            "{\n  \"entities\": [],\n  \"relations\": [],\n  \"events\": []\n}");
}

// ---------------------------------------------------------------- text rules

TEST(TextRules, Nonempty) {
  struct TextCase {
    const char* name;
    std::string text;
    std::size_t limit;
    const char* expected;  // "" for success
  };
  const char* missing = "提案内容缺失或过长";
  const char* credential = "检测到凭据，请改用 Vaultwarden 引用";
  const TextCase cases[] = {
      {"plain", "abc", 3, ""},
      {"empty", "", 3, missing},
      {"spaces", "   ", 3, missing},
      {"tab and line breaks", "\t\r\n", 3, missing},
      {"ideographic space", "\u3000", 3, missing},
      {"no-break space", "\u00a0", 3, missing},
      {"zero-width space is not white space", "\u200b", 3, ""},
      {"one over the limit", "abcd", 3, missing},
      {"surrounding white space counts", " ab ", 3, missing},
      {"limit counts characters, not bytes", "澄页记", 3, ""},
      {"four CJK characters", "澄页记忆", 3, missing},
      {"supplementary character counts once", "\U0001F600\U0001F600", 2, ""},
      {"private-key marker", "-----BEGIN EC PRIVATE KEY-----", 100, credential},
      {"one-time password URI", "otpauth://totp/x", 100, credential},
      {"marker after white space", "  ghp_abc", 100, credential},
      {"lower-case marker passes", "private key-----", 100, ""},
      // The length test comes before the credential test.
      {"too long and a credential", "ghp_abcdef", 4, missing},
  };
  for (const TextCase& c : cases) {
    auto r = capture::nonempty(c.text, c.limit);
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
  }
}

TEST(TextRules, Evidence) {
  struct EvidenceCase {
    const char* name;
    std::string evidence;
    bool ok;
  };
  const std::string raw = "下个月 Alpha 服务续费，  记得付款";
  const EvidenceCase cases[] = {
      {"verbatim", "Alpha 服务续费", true},
      {"whole text", raw, true},
      {"surrounding spaces as written", "，  记得", true},
      {"empty", "", false},
      {"blank but in the text", "  ", false},
      {"letter case differs", "alpha", false},
      {"trimmed form only", " 记得付款 ", false},
      {"not in the text", "Beta", false},
  };
  for (const EvidenceCase& c : cases) {
    auto r = capture::evidence(c.evidence, raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "提案缺少原文依据") << c.name;
    }
  }
}

// ---------------------------------------------------------------- ledger rules

struct Ledger {
  std::vector<Capture> captures;
  std::vector<ProposalRecord> proposals;
};

Capture capture_named(std::string id) {
  return {std::move(id), "Alpha 服务明年三月到期", "text", "2024-01-02T03:04:05+00:00", "PENDING"};
}

ProposalRecord record_named(std::string id, std::string capture_id) {
  ProposalRecord r;
  r.id = std::move(id);
  r.capture_id = std::move(capture_id);
  r.status = "PENDING";
  r.provider = "qwen3.5:4b-q4_K_M";
  r.created_at = "2024-01-02T03:04:05.123456+00:00";
  return r;
}

Ledger valid_ledger() {
  Ledger l;
  l.captures = {capture_named("c1"), capture_named("c2")};
  l.captures[1].input_type = "voice";
  l.captures[1].status = "CONFIRMED";
  l.captures[1].timestamp = "2024-01-02";
  l.proposals = {record_named("p1", "c1"), record_named("p2", "c2")};
  l.proposals[1].status = "CONFIRMED";
  l.proposals[1].undo = capture::ProposalUndo{};
  return l;
}

// Pads the record's content to exactly `bytes` of compact JSON, with text
// that the writer escapes (a line break is two bytes written).
void content_of_size(ProposalRecord& r, std::size_t bytes) {
  r.content.uncertainty = {""};
  std::size_t fill = bytes - base::json::compact_size_of(r.content);
  r.content.uncertainty[0] = std::string(fill / 2, '\n') + std::string(fill % 2, 'a');
  ASSERT_EQ(base::json::compact_size_of(r.content), bytes);
  ASSERT_EQ(base::json::to_compact(r.content).size(), bytes);
}

// Gives the record undo data of exactly `bytes` of compact JSON.
void undo_of_size(ProposalRecord& r, std::size_t bytes) {
  capture::ProposalUndo undo;
  undo.applied_revision = 3;
  domain::Entity e;
  e.id = "e1";
  undo.before.entities.push_back(e);
  std::size_t fill = bytes - base::json::compact_size_of(undo);
  std::string name;
  for (std::size_t i = 0; i < fill / 3; ++i) name += "页";  // three bytes each
  undo.before.entities[0].name = name + std::string(fill % 3, 'x');
  r.undo = std::move(undo);
  ASSERT_EQ(base::json::compact_size_of(*r.undo), bytes);
}

TEST(LedgerRules, MessagesInOrder) {
  const std::string missing = "提案内容缺失或过长";
  const std::string date = "日期必须为 YYYY-MM-DD 或 RFC3339";
  const std::string bad_capture = "无效捕获记录";
  const std::string bad_record = "无效提案记录";
  const std::string credential = "检测到凭据，请改用 Vaultwarden 引用";
  auto cjk = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "页";
    return s;
  };
  struct RuleCase {
    const char* name;
    std::function<void(Ledger&)> change;
    std::string expected;  // "" for success
  };
  const RuleCase cases[] = {
      {"valid", [](Ledger&) {}, ""},
      {"nothing at all", [](Ledger& l) { l = {}; }, ""},
      // Captures.
      {"capture id blank", [](Ledger& l) { l.captures[0].id = " "; }, missing},
      {"capture id of 200 characters", [&](Ledger& l) { l.captures[0].id = cjk(200); l.proposals[0].capture_id = cjk(200); }, ""},
      {"capture id of 201 characters", [&](Ledger& l) { l.captures[0].id = cjk(201); }, missing},
      {"capture id with a credential", [](Ledger& l) { l.captures[0].id = "github_pat_1"; }, credential},
      {"raw text of 10000 characters", [&](Ledger& l) { l.captures[0].raw_text = cjk(10000); }, ""},
      {"raw text of 10001 characters", [&](Ledger& l) { l.captures[0].raw_text = cjk(10001); }, missing},
      {"raw text of 10001 ASCII letters", [](Ledger& l) { l.captures[0].raw_text = std::string(10001, 'a'); }, missing},
      {"raw text of spaces", [](Ledger& l) { l.captures[0].raw_text = "   "; }, missing},
      {"raw text with a key", [](Ledger& l) { l.captures[0].raw_text = "key sk-proj-abc"; }, credential},
      {"date alone", [](Ledger& l) { l.captures[0].timestamp = "2024-02-29"; }, ""},
      {"date with slashes", [](Ledger& l) { l.captures[0].timestamp = "2024/01/02"; }, date},
      {"impossible date", [](Ledger& l) { l.captures[0].timestamp = "2023-02-29"; }, date},
      {"time with offset and fraction", [](Ledger& l) { l.captures[0].timestamp = "2024-01-02T03:04:05.5-07:30"; }, ""},
      {"time with Z", [](Ledger& l) { l.captures[0].timestamp = "2024-01-02T03:04:05Z"; }, ""},
      {"time without offset", [](Ledger& l) { l.captures[0].timestamp = "2024-01-02T03:04:05"; }, date},
      {"hour 24", [](Ledger& l) { l.captures[0].timestamp = "2024-01-02T24:00:00Z"; }, date},
      {"empty timestamp", [](Ledger& l) { l.captures[0].timestamp = ""; }, date},
      {"capture id twice", [](Ledger& l) { l.captures[1].id = "c1"; }, bad_capture},
      {"input type capitalised", [](Ledger& l) { l.captures[0].input_type = "Text"; }, bad_capture},
      {"clipboard input", [](Ledger& l) { l.captures[0].input_type = "clipboard"; }, ""},
      {"status in lower case", [](Ledger& l) { l.captures[0].status = "pending"; }, bad_capture},
      {"dismissed capture", [](Ledger& l) { l.captures[0].status = "DISMISSED"; }, ""},
      {"date is tested before the input type",
       [](Ledger& l) { l.captures[0].input_type = "mail"; l.captures[0].timestamp = "now"; }, date},
      // A bad capture listed last wins over a bad record listed first.
      {"captures before records", [](Ledger& l) { l.proposals[0].status = "x"; l.captures[1].status = "x"; }, bad_capture},
      // Proposal records.
      {"record id equals a capture id", [](Ledger& l) { l.proposals[0].id = "c2"; }, bad_record},
      {"record id twice", [](Ledger& l) { l.proposals[1].id = "p1"; }, bad_record},
      {"record id blank", [](Ledger& l) { l.proposals[0].id = ""; }, missing},
      {"provider blank", [](Ledger& l) { l.proposals[0].provider = "\u3000"; }, missing},
      {"provider of 201 characters", [](Ledger& l) { l.proposals[0].provider = std::string(201, 'q'); }, missing},
      {"provider with a token", [](Ledger& l) { l.proposals[0].provider = "ghp_x"; }, credential},
      {"created at with slashes", [](Ledger& l) { l.proposals[0].created_at = "2024/01/02"; }, date},
      {"capture unknown", [](Ledger& l) { l.proposals[0].capture_id = "c9"; }, bad_record},
      {"no captures at all", [](Ledger& l) { l.captures.clear(); }, bad_record},
      {"capture id that is a record id", [](Ledger& l) { l.proposals[1].capture_id = "p1"; }, bad_record},
      {"status unknown", [](Ledger& l) { l.proposals[0].status = "APPLIED"; }, bad_record},
      {"provider before status", [](Ledger& l) { l.proposals[0].status = "x"; l.proposals[0].provider = ""; }, missing},
      {"content of 100000 bytes", [](Ledger& l) { content_of_size(l.proposals[0], 100000); }, ""},
      {"content of 100001 bytes", [](Ledger& l) { content_of_size(l.proposals[0], 100001); }, "提案内容过长"},
      {"undo of 524288 bytes", [](Ledger& l) { undo_of_size(l.proposals[1], 524288); }, ""},
      {"undo of 524289 bytes", [](Ledger& l) { undo_of_size(l.proposals[1], 524289); }, "变更过大，无法保留撤销记录，请拆分输入"},
      {"content before undo",
       [](Ledger& l) { content_of_size(l.proposals[1], 100001); undo_of_size(l.proposals[1], 524289); }, "提案内容过长"},
      {"a capture's status and its records' need not agree",
       [](Ledger& l) { l.captures[0].status = "DISMISSED"; l.proposals[0].status = "CONFIRMED"; }, ""},
  };
  for (const RuleCase& c : cases) {
    Ledger l = valid_ledger();
    c.change(l);
    auto r = capture::validate_records(l.captures, l.proposals);
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
  }
}

TEST(LedgerRules, CountsComeFirst) {
  Ledger l;
  for (int i = 0; i < 20000; ++i) l.captures.push_back(capture_named("c" + std::to_string(i)));
  for (int i = 0; i < 20000; ++i) l.proposals.push_back(record_named("p" + std::to_string(i), "c0"));
  EXPECT_TRUE(capture::validate_records(l.captures, l.proposals));

  const std::string too_many = "捕获或提案数量超过限制";
  Ledger captures_over = l;
  captures_over.captures.push_back(capture_named(""));  // would fail on its id, but the count wins
  auto r = capture::validate_records(captures_over.captures, captures_over.proposals);
  EXPECT_EQ(r ? std::string() : r.error(), too_many);

  Ledger records_over = l;
  records_over.captures[0].status = "bad";
  records_over.proposals.push_back(record_named("p-last", "c0"));
  r = capture::validate_records(records_over.captures, records_over.proposals);
  EXPECT_EQ(r ? std::string() : r.error(), too_many);
}

}  // namespace
