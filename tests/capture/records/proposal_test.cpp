/*
 * Table tests pin how a capture proposal and its item records read from JSON and write back, and
 * how large a proposal may be. Each reading test hands run_cases a list of inputs, with either the
 * compact text expected back or the reader's error after "ERROR ". The record texts at the top
 * serve as both input and expected output, so their keys must stay in the order the writer uses.
 * The later tests look directly at the pretty, dynamic-value and counting writers, then at the
 * list limits and the category names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/records/proposal.h"
#include "capture/records/proposal_limits.h"
#include "capture/records/record_cases.h"

namespace {

using capture::Proposal;
using capture_test::Case;
using capture_test::run_cases;

// The smallest proposal that reads: these five lists are required and are written even when empty.
// The three delete lists may be left out, and the writer leaves them out when they are empty, so
// this text comes back unchanged.
const std::string kFiveEmpty =
    R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]})";
// The order matters: it is the order in which the unknown-field error lists the keys, and also the
// position of each list in the array form. `uncertainty` is element 4, so a five-element array
// ends with it and the delete lists are elements 5 to 7.
const std::string kProposalKeys =
    "`entitiesToCreate`, `entitiesToUpdate`, `relationsToCreate`, `eventsToCreate`, `uncertainty`, "
    "`entitiesToDelete`, `relationsToDelete`, `eventsToDelete`";
// The same order gives the element positions when an entity is written as an array: `ref`, `id`
// and `expectedUpdatedAt` are elements 0 to 2, `name` is 3, `evidence` is 8 and
// `attributesToRemove` is 9. A key added in the middle would shift every array case below.
const std::string kEntityKeys =
    "`ref`, `id`, `expectedUpdatedAt`, `name`, `type`, `status`, `attributes`, `notes`, `evidence`, "
    "`attributesToRemove`";

// A create and an update in their fullest written forms.
const std::string kCreate =
    R"({"ref":"new-1","name":"Alpha","type":"Service","status":"ACTIVE","attributes":{"plan":"pro"},"notes":"","evidence":"Alpha"})";
// There is no `ref` here, just as the create has no `id` or version: an optional text that is
// absent is left out rather than written as null. The empty `attributes` is still written, because
// that field is required.
const std::string kUpdate =
    R"({"id":"e1","expectedUpdatedAt":"2024-01-01T00:00:00+00:00","name":"Beta","type":"Account","status":"INACTIVE","attributes":{},"notes":"n","evidence":"Beta","attributesToRemove":["old"]})";
const std::string kRelation = R"({"from":"new-1","to":"e1","type":"USES","note":"","evidence":"uses"})";
// `dueAt` is a plain string to the reader, so a month without a day passes through unchanged.
const std::string kEvent =
    R"({"entityRef":"new-1","type":"RENEWAL","dueAt":"2027-03","precision":"month","policy":"MANUAL","note":"","evidence":"March"})";
// Leaves out the optional `expectedUpdatedAt`, which makes it the expected output for removals
// whose version is absent or null.
const std::string kRemoval = R"({"id":"e2","evidence":"drop"})";

TEST(ProposalRecord, Reading) {
  // One item in each list, two in none, with the lists in written order, so the same string can be
  // both input and expected output. The event removal carries the version "x", which shows that a
  // version is read as free text and not parsed as a time.
  const std::string full = R"({"entitiesToCreate":[)" + kCreate + R"(],"entitiesToUpdate":[)" + kUpdate +
                           R"(],"relationsToCreate":[)" + kRelation + R"(],"eventsToCreate":[)" + kEvent +
                           R"(],"uncertainty":["which plan?"],"entitiesToDelete":[)" + kRemoval +
                           R"(],"relationsToDelete":[{"id":"r1","evidence":"drop"}],"eventsToDelete":[{"id":"v1","expectedUpdatedAt":"x","evidence":"drop"}]})";
  // The same items as in `full` with only the top-level keys moved. Reading it must give `full`
  // again, since the output order comes from the record and not from the input.
  const std::string shuffled = R"({"eventsToDelete":[{"id":"v1","expectedUpdatedAt":"x","evidence":"drop"}],"uncertainty":["which plan?"],"relationsToDelete":[{"id":"r1","evidence":"drop"}],"eventsToCreate":[)" +
                               kEvent + R"(],"entitiesToDelete":[)" + kRemoval + R"(],"relationsToCreate":[)" +
                               kRelation + R"(],"entitiesToUpdate":[)" + kUpdate + R"(],"entitiesToCreate":[)" +
                               kCreate + "]}";
  // The optional fourth text of a case is the result for a parsed value. It is needed where a key
  // repeats, because parsing has already dropped the earlier value before the record reader sees
  // it. Every input must be valid JSON, even one that expects an error: run_cases also parses each
  // text, and a parse failure ends the table there. Missing fields are reported by record order,
  // not input order: with the two entity lists and `uncertainty` present, the error names
  // `relationsToCreate`.
  run_cases<Proposal>({
      {"empty object", "{}", "ERROR missing field `entitiesToCreate`"},
      {"only uncertainty", R"({"uncertainty":[]})", "ERROR missing field `entitiesToCreate`"},
      {"first missing in table order", R"({"entitiesToCreate":[],"entitiesToUpdate":[],"uncertainty":[]})",
       "ERROR missing field `relationsToCreate`"},
      {"five empty lists", kFiveEmpty, kFiveEmpty},
      {"empty delete lists are not written back",
       R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[],"entitiesToDelete":[],"relationsToDelete":[],"eventsToDelete":[]})",
       kFiveEmpty},
      {"every list", full, full},
      {"keys in any order", shuffled, full},
      {"delete list null", R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[],"entitiesToDelete":null})",
       "ERROR invalid type: null, expected a sequence"},
      {"required list null", R"({"entitiesToCreate":null})", "ERROR invalid type: null, expected a sequence"},
      {"list as object", R"({"entitiesToCreate":{}})", "ERROR invalid type: map, expected a sequence"},
      {"remark as number", R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[1]})",
       "ERROR invalid type: integer `1`, expected a string"},
      {"key differing in case", R"({"Uncertainty":[]})", "ERROR unknown field `Uncertainty`, expected one of " + kProposalKeys},
      // An unknown key fails at once, before the missing keys are looked for.
      {"version key", R"({"version":1,"entitiesToCreate":[]})", "ERROR unknown field `version`, expected one of " + kProposalKeys},
      {"unknown key inside an entity item",
       R"({"entitiesToCreate":[{"name":"a","type":"Email","status":"ACTIVE","attributes":{},"notes":"","evidence":"a","category":"Email"}],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[]})",
       "ERROR unknown field `category`, expected one of " + kEntityKeys},
      {"repeated key with equal values",
       R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":["a"],"uncertainty":["a"]})",
       "ERROR duplicate field `uncertainty`",
       R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":["a"]})"},
      // The repeat fails before its value is read; a parsed value keeps the later one.
      {"repeated key, later value unreadable",
       R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[],"uncertainty":5})",
       "ERROR duplicate field `uncertainty`", "ERROR invalid type: integer `5`, expected a sequence"},
      {"array of five", "[[],[],[],[],[]]", kFiveEmpty},
      {"array of eight", R"([[],[],[],[],["r"],[],[],[{"id":"v1","evidence":"e"}]])",
       R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":["r"],"eventsToDelete":[{"id":"v1","evidence":"e"}]})"},
      {"array of four", "[[],[],[],[]]", "ERROR invalid length 4, expected struct Proposal with 8 elements"},
      {"empty array", "[]", "ERROR invalid length 0, expected struct Proposal with 8 elements"},
      {"array of nine", "[[],[],[],[],[],[],[],[],[]]", "ERROR invalid length 9, expected fewer elements in array"},
      {"delete list null in array form", "[[],[],[],[],[],null]", "ERROR invalid type: null, expected a sequence"},
      {"items in array form",
       R"([[["new-1",null,null,"Alpha","Service","ACTIVE",{"plan":"pro"},"","Alpha"]],[],[["new-1","e1","USES","","uses"]],[],[]])",
       R"({"entitiesToCreate":[)" + kCreate + R"(],"entitiesToUpdate":[],"relationsToCreate":[)" + kRelation +
           R"(],"eventsToCreate":[],"uncertainty":[]})"},
      {"string", R"("{}")", "ERROR invalid type: string \"{}\", expected struct Proposal"},
      {"number", "5", "ERROR invalid type: integer `5`, expected struct Proposal"},
      {"null", "null", "ERROR invalid type: null, expected struct Proposal"},
      {"boolean", "true", "ERROR invalid type: boolean `true`, expected struct Proposal"},
  });
}

TEST(ProposedEntityRecord, Reading) {
  // The six required fields only. It is also what must come back when the optional texts are null
  // or `attributesToRemove` is an empty list, so those inputs cannot be told apart from absent
  // keys after reading.
  const std::string minimal =
      R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{},"notes":"","evidence":"e"})";
  // A repeated key is treated differently by level: twice in the record it is an error on text,
  // but twice inside `attributes` the last value wins, so b:1 then b:3 leaves 3. Attribute keys
  // sort by byte, giving B (0x42), a (0x61), z (0x7a), then é (0xc3 0xa9). In array form, absent
  // optional elements are passed over before the length is reported: `[]` and `[null,null]` both
  // get past elements 0 to 2 and fail at `name`, hence length 3 in both errors.
  run_cases<capture::ProposedEntity>({
      {"without the optional keys", minimal, minimal},
      {"optional texts null", R"({"ref":null,"id":null,"expectedUpdatedAt":null,"name":"n","type":"Email","status":"ACTIVE","attributes":{},"notes":"","evidence":"e"})",
       minimal},
      {"create", kCreate, kCreate},
      {"update", kUpdate, kUpdate},
      {"attributes in byte order, repeated key keeps the last",
       R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{"b":1,"a":2,"b":3},"notes":"","evidence":"e"})",
       R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{"a":2,"b":3},"notes":"","evidence":"e"})"},
      {"attribute keys by bytes, not by letter",
       "{\"name\":\"n\",\"type\":\"Email\",\"status\":\"ACTIVE\",\"attributes\":{\"\xc3\xa9\":1,\"z\":2,\"a\":3,\"B\":4},\"notes\":\"\",\"evidence\":\"e\"}",
       "{\"name\":\"n\",\"type\":\"Email\",\"status\":\"ACTIVE\",\"attributes\":{\"B\":4,\"a\":3,\"z\":2,\"\xc3\xa9\":1},\"notes\":\"\",\"evidence\":\"e\"}"},
      {"attribute values kept as given",
       R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{"a":1.0,"b":null,"c":{"y":1,"x":[1,"t"]},"d":[]},"notes":"","evidence":"e"})",
       R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{"a":1.0,"b":null,"c":{"x":[1,"t"],"y":1},"d":[]},"notes":"","evidence":"e"})"},
      {"empty attributesToRemove not written back",
       R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{},"notes":"","evidence":"e","attributesToRemove":[]})",
       minimal},
      {"attributesToRemove null",
       R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{},"notes":"","evidence":"e","attributesToRemove":null})",
       "ERROR invalid type: null, expected a sequence"},
      {"attributes null", R"({"name":"n","type":"Email","status":"ACTIVE","attributes":null,"notes":"","evidence":"e"})",
       "ERROR invalid type: null, expected a map"},
      {"attributes as list", R"({"name":"n","type":"Email","status":"ACTIVE","attributes":[],"notes":"","evidence":"e"})",
       "ERROR invalid type: sequence, expected a map"},
      {"no attributes", R"({"name":"n","type":"Email","status":"ACTIVE","notes":"","evidence":"e"})",
       "ERROR missing field `attributes`"},
      {"no notes, no evidence", R"({"name":"n","type":"Email","status":"ACTIVE","attributes":{}})",
       "ERROR missing field `notes`"},
      {"ref as number", R"({"ref":5})", "ERROR invalid type: integer `5`, expected a string"},
      {"unknown key", R"({"category":"Email"})", "ERROR unknown field `category`, expected one of " + kEntityKeys},
      {"ref twice, first null", R"({"ref":null,"ref":"a"})", "ERROR duplicate field `ref`",
       "ERROR missing field `name`"},
      {"array of nine", R"([null,"e1","v","n","Email","ACTIVE",{},"","e"])",
       R"({"id":"e1","expectedUpdatedAt":"v","name":"n","type":"Email","status":"ACTIVE","attributes":{},"notes":"","evidence":"e"})"},
      {"array of ten", R"(["r",null,null,"n","Email","ACTIVE",{},"","e",["k"]])",
       R"({"ref":"r","name":"n","type":"Email","status":"ACTIVE","attributes":{},"notes":"","evidence":"e","attributesToRemove":["k"]})"},
      {"empty array", "[]", "ERROR invalid length 3, expected struct ProposedEntity with 10 elements"},
      {"array of two", "[null,null]", "ERROR invalid length 3, expected struct ProposedEntity with 10 elements"},
      {"array of eight", R"([null,null,null,"n","Email","ACTIVE",{},""])",
       "ERROR invalid length 8, expected struct ProposedEntity with 10 elements"},
      {"array of eleven", R"([null,null,null,"n","Email","ACTIVE",{},"","e",[],1])",
       "ERROR invalid length 11, expected fewer elements in array"},
      {"string", R"("x")", "ERROR invalid type: string \"x\", expected struct ProposedEntity"},
  });
}

// A relation has no optional field, so a null note is an error and the array form must have
// exactly five elements. The texts are neither trimmed nor changed in case: " a" and "uses" come
// back as they were given.
TEST(ProposedRelationRecord, Reading) {
  const std::string keys = "`from`, `to`, `type`, `note`, `evidence`";
  run_cases<capture::ProposedRelation>({
      {"all five", kRelation, kRelation},
      {"array of five", R"(["new-1","e1","USES","","uses"])", kRelation},
      {"keys in any order", R"({"evidence":"uses","note":"","type":"USES","to":"e1","from":"new-1"})", kRelation},
      {"texts kept as written", R"({"from":" a","to":"b ","type":"uses","note":"x","evidence":" e "})",
       R"({"from":" a","to":"b ","type":"uses","note":"x","evidence":" e "})"},
      {"note null", R"({"from":"a","to":"b","type":"USES","note":null,"evidence":"e"})",
       "ERROR invalid type: null, expected a string"},
      {"no evidence", R"({"from":"a","to":"b","type":"USES","note":""})", "ERROR missing field `evidence`"},
      {"unknown key", R"({"from":"a","source":"b"})", "ERROR unknown field `source`, expected one of " + keys},
      {"type twice", R"({"type":"USES","type":"USES"})", "ERROR duplicate field `type`", "ERROR missing field `from`"},
      {"array of four", R"(["a","b","USES",""])", "ERROR invalid length 4, expected struct ProposedRelation with 5 elements"},
      {"array of six", R"(["a","b","USES","","e",""])", "ERROR invalid length 6, expected fewer elements in array"},
      {"null", "null", "ERROR invalid type: null, expected struct ProposedRelation"},
  });
}

TEST(ProposedEventRecord, Reading) {
  const std::string keys = "`entityRef`, `type`, `dueAt`, `precision`, `policy`, `note`, `evidence`";
  // Required texts may be empty, and are then written as "". This differs from a missing key: an
  // empty `policy` reads, while leaving `policy` out fails.
  const std::string undated =
      R"({"entityRef":"e1","type":"REVIEW","dueAt":"","precision":"unknown","policy":"","note":"","evidence":"e"})";
  // All seven fields are required, so six array elements fail with length 6 and eight fail as too
  // many. A numeric year is refused rather than turned into text, and that type error comes before
  // the check for missing fields, since `{"dueAt":2027}` lacks the other six.
  run_cases<capture::ProposedEvent>({
      {"all seven", kEvent, kEvent},
      {"empty texts written", undated, undated},
      {"array of seven", R"(["e1","REVIEW","","unknown","","","e"])", undated},
      {"array of six", R"(["e1","REVIEW","","unknown","",""])",
       "ERROR invalid length 6, expected struct ProposedEvent with 7 elements"},
      {"array of eight", R"(["e1","REVIEW","","unknown","","","e",""])",
       "ERROR invalid length 8, expected fewer elements in array"},
      {"misspelt due date", R"({"entityRef":"e1","dueDate":"2027"})",
       "ERROR unknown field `dueDate`, expected one of " + keys},
      {"note null", R"({"entityRef":"e1","type":"REVIEW","dueAt":"","precision":"unknown","policy":"","note":null,"evidence":"e"})",
       "ERROR invalid type: null, expected a string"},
      {"no policy", R"({"entityRef":"e1","type":"REVIEW","dueAt":"","precision":"unknown","note":"","evidence":"e"})",
       "ERROR missing field `policy`"},
      {"date as number", R"({"dueAt":2027})", "ERROR invalid type: integer `2027`, expected a string"},
  });
}

TEST(ProposedRemovalRecord, Reading) {
  const std::string keys = "`id`, `expectedUpdatedAt`, `evidence`";
  // The optional version sits between two required fields, so the array form needs a null to hold
  // its place. For `["e2"]`, the id is element 0, the absent version is passed over as element 1,
  // and the missing evidence is element 2, so the error says length 2 although one element was
  // given. With `[]` the id itself is missing, so the length is 0. A first version of null still
  // counts as seen, which is why a second one is a duplicate on text.
  run_cases<capture::ProposedRemoval>({
      {"id and evidence", kRemoval, kRemoval},
      {"version null", R"({"id":"e2","expectedUpdatedAt":null,"evidence":"drop"})", kRemoval},
      {"with version", R"({"evidence":"drop","expectedUpdatedAt":"v","id":"e2"})",
       R"({"id":"e2","expectedUpdatedAt":"v","evidence":"drop"})"},
      {"array with null version", R"(["e2",null,"drop"])", kRemoval},
      // The second element is taken as the version; the evidence is then missing.
      {"array of id and evidence", R"(["e2","drop"])",
       "ERROR invalid length 2, expected struct ProposedRemoval with 3 elements"},
      {"array of one", R"(["e2"])", "ERROR invalid length 2, expected struct ProposedRemoval with 3 elements"},
      {"empty array", "[]", "ERROR invalid length 0, expected struct ProposedRemoval with 3 elements"},
      {"array of four", R"(["e2",null,"drop",null])", "ERROR invalid length 4, expected fewer elements in array"},
      {"version twice, first null", R"({"id":"e2","expectedUpdatedAt":null,"expectedUpdatedAt":"v","evidence":"drop"})",
       "ERROR duplicate field `expectedUpdatedAt`", R"({"id":"e2","expectedUpdatedAt":"v","evidence":"drop"})"},
      {"no id", R"({"evidence":"drop"})", "ERROR missing field `id`"},
      {"id null", R"({"id":null,"evidence":"drop"})", "ERROR invalid type: null, expected a string"},
      {"unknown key", R"({"id":"e2","kind":"entity","evidence":"drop"})", "ERROR unknown field `kind`, expected one of " + keys},
  });
}

TEST(ProposalWriters, PrettyAndValueLayouts) {
  // One create and one removal are enough to show nested objects, empty required lists and a
  // delete list that is written, while the two empty delete lists stay out.
  auto p = base::json::from_text<Proposal>(R"({"entitiesToCreate":[)" + kCreate +
                                           R"(],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":[],"entitiesToDelete":[)" +
                                           kRemoval + "]}");
  // Must stop the test on failure, because the lines below dereference `p`, which holds no
  // proposal if reading failed.
  ASSERT_TRUE(p) << p.error();
  // Fixes the whole layout: two spaces per level, a space after each colon, empty lists kept on
  // one line as `[]`, and no newline at the end. Keys follow record order here, unlike the sorted
  // dynamic value checked below.
  EXPECT_EQ(base::json::to_pretty(*p),
            "{\n"
            "  \"entitiesToCreate\": [\n"
            "    {\n"
            "      \"ref\": \"new-1\",\n"
            "      \"name\": \"Alpha\",\n"
            "      \"type\": \"Service\",\n"
            "      \"status\": \"ACTIVE\",\n"
            "      \"attributes\": {\n"
            "        \"plan\": \"pro\"\n"
            "      },\n"
            "      \"notes\": \"\",\n"
            "      \"evidence\": \"Alpha\"\n"
            "    }\n"
            "  ],\n"
            "  \"entitiesToUpdate\": [],\n"
            "  \"relationsToCreate\": [],\n"
            "  \"eventsToCreate\": [],\n"
            "  \"uncertainty\": [],\n"
            "  \"entitiesToDelete\": [\n"
            "    {\n"
            "      \"id\": \"e2\",\n"
            "      \"evidence\": \"drop\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // A dynamic value keeps its keys sorted, and leaves out what the texts leave out.
  EXPECT_EQ(base::json::compact(base::json::to_value(*p)),
            R"({"entitiesToCreate":[{"attributes":{"plan":"pro"},"evidence":"Alpha","name":"Alpha","notes":"","ref":"new-1","status":"ACTIVE","type":"Service"}],"entitiesToDelete":[{"evidence":"drop","id":"e2"}],"entitiesToUpdate":[],"eventsToCreate":[],"relationsToCreate":[],"uncertainty":[]})");
}

TEST(ProposalWriters, EscapesOnlyWhatJsonRequires) {
  Proposal p;
  p.uncertainty = {"\"q\" \\ \x01\x1f\b\t\n\f\r / 澄页"};
  EXPECT_EQ(base::json::to_compact(p),
            R"({"entitiesToCreate":[],"entitiesToUpdate":[],"relationsToCreate":[],"eventsToCreate":[],"uncertainty":["\"q\" \\ \u0001\u001f\b\t\n\f\r / 澄页"]})");
  // The counting writer must measure escaped text, not the bytes in memory: 0x01 is one byte in
  // the string but six in the output, and a newline is one byte but two.
  EXPECT_EQ(base::json::compact_size_of(p), base::json::to_compact(p).size());
}

// The order shows in the remarks: 30 are within the limit but are not content to save, so the
// proposal is refused as empty, while 31 are refused as too large. If emptiness were tested first,
// 31 remarks would give the other message.
TEST(ProposalLimits, CountsFirstThenEmptiness) {
  // Takes a pointer to a member as `auto` because the lists hold different element types. The
  // resize fills the list with n default items, so the cases depend on counts alone and the items
  // need no valid contents.
  auto sized = [](auto member, std::size_t n) {
    Proposal p;
    (p.*member).resize(n);
    return p;
  };
  // Holds each proposal by value, so the table owns its data and a case can be built in place from
  // `sized`.
  struct LimitCase {
    const char* name;
    Proposal proposal;
    const char* expected;  // "" for success
  };
  // Each list is tried at its limit and one above, since the limits are inclusive: 20 creates pass
  // and 21 fail. One list is filled at a time, so a failure points to that list's own limit. The
  // first message says there is nothing to save, the second that the proposal is too large and the
  // input should be split. A single event removal passes, so removals alone count as content.
  const LimitCase cases[] = {
      {"nothing", Proposal{}, "提案没有可保存的记忆"},
      {"one remark", sized(&Proposal::uncertainty, 1), "提案没有可保存的记忆"},
      {"30 remarks", sized(&Proposal::uncertainty, 30), "提案没有可保存的记忆"},
      {"31 remarks", sized(&Proposal::uncertainty, 31), "提案过大，请拆分输入"},
      {"20 creates", sized(&Proposal::entities_to_create, 20), ""},
      {"21 creates", sized(&Proposal::entities_to_create, 21), "提案过大，请拆分输入"},
      {"20 updates", sized(&Proposal::entities_to_update, 20), ""},
      {"21 updates", sized(&Proposal::entities_to_update, 21), "提案过大，请拆分输入"},
      {"50 relations", sized(&Proposal::relations_to_create, 50), ""},
      {"51 relations", sized(&Proposal::relations_to_create, 51), "提案过大，请拆分输入"},
      {"30 events", sized(&Proposal::events_to_create, 30), ""},
      {"31 events", sized(&Proposal::events_to_create, 31), "提案过大，请拆分输入"},
      {"20 entity removals", sized(&Proposal::entities_to_delete, 20), ""},
      {"21 entity removals", sized(&Proposal::entities_to_delete, 21), "提案过大，请拆分输入"},
      {"50 relation removals", sized(&Proposal::relations_to_delete, 50), ""},
      {"51 relation removals", sized(&Proposal::relations_to_delete, 51), "提案过大，请拆分输入"},
      {"30 event removals", sized(&Proposal::events_to_delete, 30), ""},
      {"31 event removals", sized(&Proposal::events_to_delete, 31), "提案过大，请拆分输入"},
      {"one event removal", sized(&Proposal::events_to_delete, 1), ""},
  };
  for (const LimitCase& c : cases) {
    auto r = capture::check_list_limits(c.proposal);
    // Success is turned into an empty string so that both outcomes compare against one column.
    // `error()` is called only when the result holds an error, as it requires.
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
  }
}

// Some category names are replaced by a type name, and a name without a replacement comes back
// unchanged.
TEST(ProposalLimits, CategoriesStandForTypes) {
  EXPECT_EQ(capture::type_of_category("Website Account"), "Account");
  EXPECT_EQ(capture::type_of_category("SIM"), "Phone / SIM");
  EXPECT_EQ(capture::type_of_category("Service"), "Service");
  // The match is exact in case: "SIM" is replaced, while "sim" is not recognised and is returned
  // as given.
  EXPECT_EQ(capture::type_of_category("sim"), "sim");
}

}  // namespace
