/*
 * Checks how the domain records are read from JSON and written back, and how timestamps and ids
 * are formed. Reading tests hand tables of input and expected text to run_cases, which sends each
 * row through from_text and to_compact under a fixed clock and compares the start of the result.
 * That keeps defaults, key order and failure messages visible in one string. Other tests compare
 * the record form with the key-sorted value form, replace the clock themselves to control time, or
 * draw many ids and check shape and uniqueness. A replacement clock has to be in place before the
 * read or the now() call it is meant to affect.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/random.h"
#include "domain/records.h"

namespace {

using base::json::from_text;
using base::json::from_value;
using base::json::to_compact;

// True when `text` has the shape of `pattern`: 'd' a decimal digit, 'h' a
// lower-case hex digit, '?' any character, anything else itself.
bool shaped(const std::string& text, const std::string& pattern) {
  // The loop indexes the pattern with positions of the text, so equal lengths are a precondition
  // for it. It also means a pattern has to cover the whole text, not a prefix.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i], p = pattern[i];
    // The chained conditional yields true on a mismatch: 'd' and 'h' test a character range, and
    // the last branch lets '?' through before comparing literally. Upper-case hex fails under 'h',
    // so "4F" does not fit "hh" but "4f" does.
    if (p == 'd' ? !(c >= '0' && c <= '9')
        : p == 'h' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
        : p != '?' && c != p)
      return false;
  }
  return true;
}

// Fixes the wall clock so that defaulted timestamps are predictable.
struct FixedClock {
  // A whole number of seconds leaves no fraction in the formatted time. The replacement lasts as
  // long as this object, so a test keeps it as a local variable around the reads it covers.
  base::ScopedWallClock clock{[] { return base::WallTime{std::chrono::seconds{1700000000}}; }};
};

// The text of 1700000000 seconds after the epoch, the instant FixedClock returns. The two have to
// change together, since expected rows are built from this constant.
constexpr const char* kNow = "2023-11-14T22:13:20+00:00";

// Folds success and failure into one string, so a single table column can describe either. T is
// named explicitly by the caller because it cannot be deduced from the text.
template <class T>
std::string read_compact(const std::string& text) {
  auto r = from_text<T>(text);
  return r ? to_compact(*r) : "ERROR " + r.error();
}

// One row of a reading table. The name appears only in the failure message, where it tells which
// row of a long table went wrong.
struct Case {
  const char* name;
  std::string text;
  std::string expected;  // compact output, or "ERROR " and the start of the failure
};

// Compares only the beginning of the result, so a row may stop once its point is made: an expected
// text ending in "privacy":"private" without the closing brace leaves the remaining members open.
// A row that ends with the closing brace pins the members of the whole object. Failed rows do not
// stop the loop, so one run reports them all.
template <class T>
void run_cases(const std::vector<Case>& cases) {
  // Has to exist before the first read, because missing timestamps are filled in while the record
  // is being read, not when it is written.
  FixedClock fixed;
  for (const Case& c : cases) {
    std::string got = read_compact<T>(c.text);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

// Gives one member without braces or commas, for example "createdAt":"2023-11-14T22:13:20+00:00",
// so callers place the separators themselves when joining it to raw strings.
std::string ts(const char* key) { return std::string("\"") + key + "\":\"" + kNow + "\""; }

// Separates a missing member from a null one: leaving out status gives "ACTIVE", while status null
// is an error, and templateId is the one tested member that accepts null. Unknown and repeated
// keys are refused, yet the words in status and privacy are not checked against a list and keep
// their case.
TEST(EntityRecord, Reading) {
  // Shared by the first three rows, which shows that an absent templateId, a null one and the
  // three-element array all lead to the same record.
  const std::string defaults = R"({"id":"e1","name":"n","templateId":null,"category":"","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],)" +
                               ts("createdAt") + "," + ts("updatedAt") + "}";
  // In array form templateId cannot be left out, unlike in an object. With two elements, positions
  // 0 and 1 are filled and position 2 is the first that has no value and no default, hence
  // "invalid length 2". With three, positions 3 to 9 take defaults. An array that is too long
  // reports its full length instead, 11 here.
  run_cases<domain::Entity>({
      {"id and name", R"({"id":"e1","name":"n"})", defaults},
      {"templateId null", R"({"id":"e1","name":"n","templateId":null})", defaults},
      {"array of three", R"(["e1","n",null])", defaults},
      {"array of two", R"(["e1","n"])", "ERROR invalid length 2, expected struct Entity with 10 elements"},
      {"array of eleven", R"(["e1","n",null,"","ACTIVE","PRIVATE",[],[],"a","b","c"])",
       "ERROR invalid length 11, expected fewer elements in array"},
      {"no id", R"({"name":"n"})", "ERROR missing field `id`"},
      {"no name", R"({"id":"e1"})", "ERROR missing field `name`"},
      {"extra key", R"({"id":"e1","name":"n","type":"Email"})", "ERROR unknown field `type`, expected one of `id`, `name`, `templateId`, `category`, `status`, `privacy`, `tags`, `fields`, `createdAt`, `updatedAt`"},
      {"status null", R"({"id":"e1","name":"n","status":null})", "ERROR invalid type: null, expected a string"},
      {"category null", R"({"id":"e1","name":"n","category":null})", "ERROR invalid type: null, expected a string"},
      {"tags null", R"({"id":"e1","name":"n","tags":null})", "ERROR invalid type: null, expected a sequence"},
      {"fields null", R"({"id":"e1","name":"n","fields":null})", "ERROR invalid type: null, expected a sequence"},
      {"createdAt null", R"({"id":"e1","name":"n","createdAt":null})", "ERROR invalid type: null, expected a string"},
      {"lower-case status kept", R"({"id":"e1","name":"n","status":"active","privacy":"private"})",
       R"({"id":"e1","name":"n","templateId":null,"category":"","status":"active","privacy":"private")"},
      {"tags kept twice, in order", R"({"id":"e1","name":"n","tags":["b","a","b"]})",
       R"({"id":"e1","name":"n","templateId":null,"category":"","status":"ACTIVE","privacy":"PRIVATE","tags":["b","a","b"])"},
      {"repeated key", R"({"id":"e1","name":"n","name":"n"})", "ERROR duplicate field `name`"},
  });
}

// The clock moves on one millisecond per reading, so the two defaults reveal both how often the
// clock is read and in which order.
TEST(EntityRecord, DefaultTimestampsAreSeparateClockReadings) {
  int ticks = 0;
  // The lambda holds ticks by reference, so the counter is declared first and outlives the clock.
  // The increment comes before the multiplication: the first reading is 1 * 1000000 ns, or 1 ms,
  // and the second is 2 ms.
  base::ScopedWallClock clock([&] { return base::WallTime{std::chrono::nanoseconds{++ticks * 1000000}}; });
  auto e = from_text<domain::Entity>(R"({"id":"e1","name":"n"})");
  ASSERT_TRUE(e);
  // createdAt takes the first reading and updatedAt the second. One reading shared by both would
  // give .001 twice, and filling them in the other order would swap the values.
  EXPECT_EQ(e->created_at, "1970-01-01T00:00:00.001+00:00");
  EXPECT_EQ(e->updated_at, "1970-01-01T00:00:00.002+00:00");
}

// A record written directly keeps its declared member order, while its value form sorts keys at
// each level. The free-form value inside a field is sorted in both, so {"b":1,"a":2} comes out as
// {"a":2,"b":1} either way.
TEST(EntityRecord, ValueFormSortsKeysAndComparesEqual) {
  const std::string text =
      R"({"id":"e1","name":"n","templateId":"t","category":"Email","status":"ACTIVE","privacy":"PUBLIC","tags":["x"],"fields":[{"id":"f1","entityId":"e1","key":"k","valueType":"json","value":{"b":1,"a":2}}],"createdAt":"c","updatedAt":"u"})";
  auto e = from_text<domain::Entity>(text);
  ASSERT_TRUE(e);
  // The input field gives no privacy or searchable, and the output has both: defaults become part
  // of the record on reading and are then written like given members.
  EXPECT_EQ(to_compact(*e),
            R"({"id":"e1","name":"n","templateId":"t","category":"Email","status":"ACTIVE","privacy":"PUBLIC","tags":["x"],"fields":[{"id":"f1","entityId":"e1","key":"k","valueType":"json","value":{"a":2,"b":1},"privacy":"PRIVATE","searchable":false}],"createdAt":"c","updatedAt":"u"})");
  base::json::Value value = base::json::to_value(*e);
  EXPECT_EQ(base::json::compact(value),
            R"({"category":"Email","createdAt":"c","fields":[{"entityId":"e1","id":"f1","key":"k","privacy":"PRIVATE","searchable":false,"value":{"a":2,"b":1},"valueType":"json"}],"id":"e1","name":"n","privacy":"PUBLIC","status":"ACTIVE","tags":["x"],"templateId":"t","updatedAt":"u"})");
  // Goes through text and back to a generic value. Equality with to_value shows that both routes
  // describe the same data although the key order of their texts differs.
  auto reread = base::json::parse(to_compact(*e));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(base::json::equal(*reread, value));
  // Every reading form builds the same record.
  auto via_value = from_value<domain::Entity>(*base::json::parse(text));
  // Stops the test before the dereference below if the read failed. The same guard precedes the
  // other direct uses of a read result.
  ASSERT_TRUE(via_value);
  EXPECT_EQ(to_compact(*via_value), to_compact(*e));
}

// Changes a copy at two depths and looks at the source again, so storage shared between the two
// records would show up.
TEST(EntityRecord, CopyIsDeep) {
  auto e = from_text<domain::Entity>(
      R"({"id":"e1","name":"n","fields":[{"id":"f1","entityId":"e1","key":"k","valueType":"json","value":[1]}]})");
  ASSERT_TRUE(e);
  domain::Entity copy = *e;
  // The JSON array nested inside a field is the deepest part a copy could share. After the push
  // the copy holds [1,2] and the source still has to print [1].
  copy.fields[0].value.push_back(2);
  copy.tags.push_back("t");
  EXPECT_EQ(base::json::compact(e->fields[0].value), "[1]");
  EXPECT_TRUE(e->tags.empty());
}

// Here value is required but may be null, so absence and null give different results.
// sourceOfTruth is the reverse: null counts as absent and the member is left out of the output,
// whereas provider and reference inside a present source are written as null.
TEST(FieldRecord, Reading) {
  // The first five positions are required in an array and the last three have defaults, so five
  // elements succeed and four fail at index 4. Repeated keys are an error in the field itself, but
  // inside the free-form value the later one wins: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  run_cases<domain::Field>({
      {"five members", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v"})",
       R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","privacy":"PRIVATE","searchable":false})"},
      {"with source of truth", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","sourceOfTruth":{"kind":"EXTERNAL"}})",
       R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","privacy":"PRIVATE","searchable":false,"sourceOfTruth":{"kind":"EXTERNAL","provider":null,"reference":null}})"},
      {"value null", R"({"id":"f","entityId":"e","key":"k","valueType":"json","value":null})",
       R"({"id":"f","entityId":"e","key":"k","valueType":"json","value":null,"privacy":"PRIVATE","searchable":false})"},
      {"value absent", R"({"id":"f","entityId":"e","key":"k","valueType":"json"})", "ERROR missing field `value`"},
      {"source of truth null", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","sourceOfTruth":null})",
       R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","privacy":"PRIVATE","searchable":false})"},
      {"source of truth as text", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","sourceOfTruth":"EXTERNAL"})",
       "ERROR invalid type: string \"EXTERNAL\", expected struct SourceOfTruth"},
      {"privacy null", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","privacy":null})",
       "ERROR invalid type: null, expected a string"},
      {"searchable null", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","searchable":null})",
       "ERROR invalid type: null, expected a boolean"},
      {"searchable as text", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","searchable":"true"})",
       "ERROR invalid type: string \"true\", expected a boolean"},
      {"editor-only member", R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","text":"v"})",
       "ERROR unknown field `text`"},
      {"value object sorted, later key wins", R"({"id":"f","entityId":"e","key":"k","valueType":"json","value":{"b":1,"a":2,"b":3}})",
       R"({"id":"f","entityId":"e","key":"k","valueType":"json","value":{"a":2,"b":3},)"},
      {"1e2 stays a double", R"({"id":"f","entityId":"e","key":"k","valueType":"number","value":1e2})",
       R"({"id":"f","entityId":"e","key":"k","valueType":"number","value":100.0,)"},
      {"value types kept", R"({"id":"f","entityId":"e","key":"k","valueType":"TEXT","value":"v","privacy":"private"})",
       R"({"id":"f","entityId":"e","key":"k","valueType":"TEXT","value":"v","privacy":"private","searchable":false})"},
      {"array of five", R"(["f","e","k","text","v"])",
       R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","privacy":"PRIVATE","searchable":false})"},
      {"array of four", R"(["f","e","k","text"])", "ERROR invalid length 4, expected struct Field with 8 elements"},
      {"array of eight, last null", R"(["f","e","k","text","v","PUBLIC",true,null])",
       R"({"id":"f","entityId":"e","key":"k","valueType":"text","value":"v","privacy":"PUBLIC","searchable":true})"},
      {"array of nine", R"(["f","e","k","text","v","PUBLIC",true,null,1])", "ERROR invalid length 9, expected fewer elements in array"},
      {"key repeated in field object", R"({"id":"f","entityId":"e","key":"k","key":"k","valueType":"text","value":"v"})",
       "ERROR duplicate field `key`"},
  });
}

// Whether a number was written as an integer or a double belongs to its value, so 1 and 1.0 are
// unequal even though they are numerically the same.
TEST(FieldRecord, IntegerAndDoubleValuesDiffer) {
  auto a = from_text<domain::Field>(R"({"id":"f","entityId":"e","key":"k","valueType":"number","value":1})");
  auto b = from_text<domain::Field>(R"({"id":"f","entityId":"e","key":"k","valueType":"number","value":1.0})");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(base::json::equal(base::json::to_value(*a), base::json::to_value(*b)));
  // Writing a value a second time gives the first writing's text.
  auto again = from_text<domain::Field>(to_compact(*b));
  ASSERT_TRUE(again);
  // A second read and write changes nothing, so the double survives the round trip as a double
  // instead of collapsing to the integer 1.
  EXPECT_EQ(to_compact(*again), to_compact(*b));
}

// The object form needs only kind, but the array form needs all three positions, with null
// standing for an empty provider or reference. One element fails at index 1 and two fail at index
// 2.
TEST(SourceOfTruthRecord, Reading) {
  run_cases<domain::SourceOfTruth>({
      {"only kind", R"({"kind":"EXTERNAL"})", R"({"kind":"EXTERNAL","provider":null,"reference":null})"},
      {"no kind", R"({"provider":"p"})", "ERROR missing field `kind`"},
      {"kind null", R"({"kind":null})", "ERROR invalid type: null, expected a string"},
      {"other key", R"({"kind":"NIVAR","url":"x"})", "ERROR unknown field `url`, expected one of `kind`, `provider`, `reference`"},
      {"array of three", R"(["EXTERNAL",null,null])", R"({"kind":"EXTERNAL","provider":null,"reference":null})"},
      {"array of one", R"(["EXTERNAL"])", "ERROR invalid length 1, expected struct SourceOfTruth with 3 elements"},
      {"array of two", R"(["EXTERNAL","p"])", "ERROR invalid length 2, expected struct SourceOfTruth with 3 elements"},
      {"array of four", R"(["EXTERNAL",null,null,null])", "ERROR invalid length 4, expected fewer elements in array"},
      {"odd kind kept", R"({"kind":"Nivar","provider":"p","reference":"r"})", R"({"kind":"Nivar","provider":"p","reference":"r"})"},
  });
}

// The array form needs note at index 4, even if null, so four elements fail and five succeed, with
// privacy and createdAt taking defaults. Key names are case-sensitive, which makes sourceID an
// unknown field instead of a spelling of sourceId.
TEST(RelationRecord, Reading) {
  run_cases<domain::Relation>({
      {"four members", R"({"id":"r","sourceId":"a","type":"USES","targetId":"b"})",
       R"({"id":"r","sourceId":"a","type":"USES","targetId":"b","note":null,"privacy":"PRIVATE",)" + ts("createdAt") + "}"},
      {"note null", R"({"id":"r","sourceId":"a","type":"USES","targetId":"b","note":null})",
       R"({"id":"r","sourceId":"a","type":"USES","targetId":"b","note":null,)"},
      {"privacy null", R"({"id":"r","sourceId":"a","type":"USES","targetId":"b","privacy":null})",
       "ERROR invalid type: null, expected a string"},
      {"createdAt null", R"({"id":"r","sourceId":"a","type":"USES","targetId":"b","createdAt":null})",
       "ERROR invalid type: null, expected a string"},
      {"array of four", R"(["r","a","USES","b"])", "ERROR invalid length 4, expected struct Relation with 7 elements"},
      {"array of five", R"(["r","a","USES","b",null])",
       R"({"id":"r","sourceId":"a","type":"USES","targetId":"b","note":null,"privacy":"PRIVATE",)" + ts("createdAt") + "}"},
      {"array of eight", R"(["r","a","USES","b",null,"PRIVATE","c",1])", "ERROR invalid length 8, expected fewer elements in array"},
      {"key in other case", R"({"id":"r","sourceID":"a","type":"USES","targetId":"b"})",
       "ERROR unknown field `sourceID`, expected one of `id`, `sourceId`, `type`, `targetId`, `note`, `privacy`, `createdAt`"},
      {"type twice", R"({"id":"r","sourceId":"a","type":"USES","type":"USES","targetId":"b"})", "ERROR duplicate field `type`"},
      {"unknown type kept", R"({"id":"r","sourceId":"a","type":"likes","targetId":"b","privacy":"secret","createdAt":"x"})",
       R"({"id":"r","sourceId":"a","type":"likes","targetId":"b","note":null,"privacy":"secret","createdAt":"x"})"},
  });
}

// Empty optional members are written as null with one exception: an empty duePrecision leaves no
// key at all. In array form it still occupies index 4, so later elements do not shift, and a full
// array has nine elements even when the precision is null.
TEST(EventRecord, Reading) {
  run_cases<domain::Event>({
      {"four members", R"({"id":"v","entityId":"e","type":"EXPIRY","status":"UPCOMING"})",
       R"({"id":"v","entityId":"e","type":"EXPIRY","dueAt":null,"recurrence":null,"policy":null,"status":"UPCOMING","note":null})"},
      {"all nine", R"({"id":"v","entityId":"e","type":"EXPIRY","dueAt":"2026-01-01","duePrecision":"day","recurrence":"yearly","policy":"MANUAL","status":"UPCOMING","note":"n"})",
       R"({"id":"v","entityId":"e","type":"EXPIRY","dueAt":"2026-01-01","duePrecision":"day","recurrence":"yearly","policy":"MANUAL","status":"UPCOMING","note":"n"})"},
      {"precision null is left out", R"({"id":"v","entityId":"e","type":"EXPIRY","duePrecision":null,"status":"DONE"})",
       R"({"id":"v","entityId":"e","type":"EXPIRY","dueAt":null,"recurrence":null,"policy":null,"status":"DONE","note":null})"},
      {"no status", R"({"id":"v","entityId":"e","type":"EXPIRY"})", "ERROR missing field `status`"},
      {"status null", R"({"id":"v","entityId":"e","type":"EXPIRY","status":null})", "ERROR invalid type: null, expected a string"},
      {"DueAt", R"({"id":"v","entityId":"e","type":"EXPIRY","status":"DONE","DueAt":"x"})", "ERROR unknown field `DueAt`"},
      {"note as number", R"({"id":"v","entityId":"e","type":"EXPIRY","status":"DONE","note":5})",
       "ERROR invalid type: integer `5`, expected a string"},
      {"type as array", R"({"id":"v","entityId":"e","type":[],"status":"DONE"})", "ERROR invalid type: sequence, expected a string"},
      {"array of nine", R"(["v","e","EXPIRY",null,null,null,null,"DONE",null])",
       R"({"id":"v","entityId":"e","type":"EXPIRY","dueAt":null,"recurrence":null,"policy":null,"status":"DONE","note":null})"},
      // Position 5 (the precision) takes its default; position 6 is the first that fails.
      {"array of four", R"(["v","e","EXPIRY",null])", "ERROR invalid length 5, expected struct Event with 9 elements"},
      {"array of eight", R"(["v","e","EXPIRY",null,null,null,null,"DONE"])", "ERROR invalid length 8, expected struct Event with 9 elements"},
      {"array of ten", R"(["v","e","EXPIRY",null,null,null,null,"DONE",null,null])", "ERROR invalid length 10, expected fewer elements in array"},
      {"odd values kept", R"({"id":"v","entityId":"e","type":"expiry","recurrence":"weekly","status":"OPEN"})",
       R"({"id":"v","entityId":"e","type":"expiry","dueAt":null,"recurrence":"weekly","policy":null,"status":"OPEN","note":null})"},
  });
}

// The value form sorts the keys and the pretty form keeps the record's order with two spaces of
// indent. duePrecision is missing from both, so leaving it out does not depend on the output
// format.
TEST(EventRecord, ValueAndPrettyForms) {
  auto e = from_text<domain::Event>(R"({"id":"v","entityId":"e","type":"EXPIRY","status":"DONE"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(base::json::compact(base::json::to_value(*e)),
            R"({"dueAt":null,"entityId":"e","id":"v","note":null,"policy":null,"recurrence":null,"status":"DONE","type":"EXPIRY"})");
  EXPECT_EQ(base::json::to_pretty(*e),
            "{\n  \"id\": \"v\",\n  \"entityId\": \"e\",\n  \"type\": \"EXPIRY\",\n  \"dueAt\": null,\n  \"recurrence\": null,\n"
            "  \"policy\": null,\n  \"status\": \"DONE\",\n  \"note\": null\n}");
  // An event without a due date differs from one whose due date is empty.
  auto empty = from_text<domain::Event>(R"({"id":"v","entityId":"e","type":"EXPIRY","dueAt":"","status":"DONE"})");
  ASSERT_TRUE(empty);
  // A null due date and an empty string stay distinct in the value form, so code that treats them
  // alike has to do so explicitly.
  EXPECT_FALSE(base::json::equal(base::json::to_value(*e), base::json::to_value(*empty)));
}

// The fraction has zero, three, six or nine digits, the shortest group that loses nothing.
// 120000000 ns gives .120 and not .12, 1000 ns needs six digits, and 100 ns needs nine and keeps
// its trailing zeros.
TEST(DomainNow, FractionTable) {
  // Hides the outer Case inside this test, because these rows hold a number of nanoseconds instead
  // of input text.
  struct Case {
    long long nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {120000000, "2023-11-14T22:13:20.120+00:00"},
      {123456000, "2023-11-14T22:13:20.123456+00:00"},
      {123456789, "2023-11-14T22:13:20.123456789+00:00"},
      {1000, "2023-11-14T22:13:20.000001+00:00"},
      {100, "2023-11-14T22:13:20.000000100+00:00"},
      {1000000, "2023-11-14T22:13:20.001+00:00"},
  };
  for (const Case& c : cases) {
    // Seconds and nanoseconds are added as durations before the time point is built, so the last
    // row part of 789 ns is not rounded away.
    base::WallTime t{std::chrono::seconds{1700000000} + std::chrono::nanoseconds{c.nanos}};
    EXPECT_EQ(domain::timestamp(t), c.text) << c.nanos;
    // Created anew in each pass, so now() reads the row's own instant and has to agree with
    // timestamp() for it. The lambda copies t and does not depend on the loop's local variable.
    base::ScopedWallClock clock([t] { return t; });
    EXPECT_EQ(domain::now(), c.text) << c.nanos;
  }
  // A default time point lies at the epoch, which also covers an instant with no fraction and
  // small, zero-padded time parts.
  EXPECT_EQ(domain::timestamp(base::WallTime{}), "1970-01-01T00:00:00+00:00");
  // The real clock: always +00:00, never Z.
  const std::string now = domain::now();
  // The date and time part has a fixed width; only the fraction varies. The current time cannot be
  // predicted, so the check is on shape, with one alternative for each permitted fraction length.
  const std::string base = "dddd-dd-ddTdd:dd:dd";
  EXPECT_TRUE(shaped(now, base + "+00:00") || shaped(now, base + ".ddd+00:00") ||
              shaped(now, base + ".dddddd+00:00") || shaped(now, base + ".ddddddddd+00:00"))
      << now;
}

// Checks the form of a version 4 UUID: the digit at index 14 is 4 and the one at index 19 is 8, 9,
// a or b.
TEST(DomainId, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = domain::id();
    // Fatal on purpose, since id[19] below is only in range for an id of full length.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(shaped(id, "hhhhhhhh-hhhh-4hhh-?hhh-hhhhhhhhhhhh")) << id;
    // The pattern leaves index 19 open with '?', because shaped has no class for these four
    // digits. This line narrows it.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 200 entries after 200 draws means no id came up twice.
  EXPECT_EQ(seen.size(), 200u);
  // These two words are the same ones the records take as default status and privacy, so new
  // records and records read without those members agree.
  EXPECT_EQ(domain::active(), "ACTIVE");
  EXPECT_EQ(domain::private_(), "PRIVATE");
}

// Ids drawn in blocks have the same form, across block ends too.
TEST(DomainId, BatchesGiveTheSameForm) {
  // One batch serves the whole loop. Creating it inside the loop would only show the first id of
  // each batch and would not reach the end of a block.
  base::UuidBatch batch;
  std::set<std::string> seen;
  for (int i = 0; i < 600; ++i) {
    std::string id = batch.next();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(shaped(id, "hhhhhhhh-hhhh-4hhh-?hhh-hhhhhhhhhhhh")) << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // Uniqueness is checked over all 600 ids together, so an id repeated after a refill is caught as
  // well as one repeated within a block.
  EXPECT_EQ(seen.size(), 600u);
}

}  // namespace
