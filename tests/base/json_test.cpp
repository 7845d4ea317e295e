/*
 * Pins down what the JSON layer accepts, how it writes and compares values, and how records travel
 * between text, the dynamic Value and a C++ struct. Many tests walk a table of cases and put the
 * row's name or text in the failure message, so one bad row can be found without a debugger. The
 * records Sample and Holder are tied to the library by Schema specialisations, whose field lists
 * drive both reading and writing. The plain parse and compact pair then serves as the yardstick:
 * what the record, byte-string and sorted writers give is held against the text of the equivalent
 * Value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace {

using base::json::parse;
using base::json::Value;

// Opening brackets followed by as many closing ones, so nested(3) is "[[[]]]". The text is well
// formed at any depth, which leaves the depth as the one possible reason for a refusal.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A refused text must also give the right reason: error_part is looked for anywhere in the
// message, so a row may pin a position as well or leave it out.
TEST(JsonParse, AcceptsAndRefusesDocuments) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part;  // part of the failure description
  };
  // The depth limit lies between 127 and 128, and arrays and objects draw on the same count: 127
  // arrays around one object make 128 levels and fail. Columns count from 1, so in "{} x" the
  // stray x stands at column 4. Numbers are treated unevenly at the two ends of the double range:
  // 1e400 is refused, while 1e-400 is accepted.
  const Case cases[] = {
      {"127 levels", nested(127), true, ""},
      {"128 levels", nested(128), false, "recursion limit exceeded"},
      {"128 levels of objects", std::string(127, '[') + "{\"a\":1}" + std::string(127, ']'), false, "recursion limit"},
      {"white space after", "{} \t\r\n", true, ""},
      {"text after", "{} x", false, "trailing characters at line 1 column 4"},
      {"second value", "1 2", false, "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, "expected value at line 1 column 1"},
      {"empty", "", false, "EOF while parsing a value"},
      {"unpaired leading surrogate", R"("\ud800")", false, "lone leading surrogate"},
      {"leading surrogate then other escape", R"("\ud800\u0041")", false, "lone leading surrogate"},
      {"unpaired trailing surrogate", R"("\udc00")", false, "lone trailing surrogate"},
      {"paired surrogates", R"("\ud83d\ude00")", true, ""},
      {"invalid UTF-8 byte", "\"\xff\"", false, "invalid UTF-8"},
      {"overlong UTF-8", "\"\xc0\xaf\"", false, "invalid UTF-8"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", false, "invalid UTF-8"},
      {"truncated UTF-8", "\"\xe4\xb8\"", false, "invalid UTF-8"},
      {"valid CJK", "\"\xe6\xbe\x84\xe9\xa1\xb5\"", true, ""},
      {"raw control character", "\"a\nb\"", false, "control character"},
      {"number beyond double", "1e400", false, "number out of range"},
      {"negative number beyond double", "-1e400", false, "number out of range"},
      {"long mantissa beyond double", std::string(400, '9'), false, "number out of range"},
      {"tiny number", "1e-400", true, ""},
      {"leading zero", "01", false, "invalid number"},
      {"bare fraction", "1.", false, "invalid number"},
      {"trailing comma in array", "[1,]", false, "trailing comma"},
      {"trailing comma in object", R"({"a":1,})", false, "trailing comma"},
      {"single quotes", "'a'", false, "expected value"},
      {"bad literal", "nul", false, "expected ident"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    // There is an error to read only after a failure. A text that was wrongly accepted has already
    // been reported by the check above and must not reach error().
    if (!c.ok && !v) {
      EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.name << ": " << v.error();
    }
  }
}

// The stored type matters beyond this test, because equality and the written form both tell
// integers from doubles.
TEST(JsonParse, NumbersKeepTheirRepresentation) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  // The rows sit on the edges of the 64-bit types. 18446744073709551615 is 2^64-1 and stays
  // unsigned, one more becomes a double; -9223372036854775808 is -2^63 and stays signed, one less
  // becomes a double. A fraction or an exponent makes a double even of a whole number, and -0
  // becomes one because an integer cannot hold the sign of zero.
  const Case cases[] = {
      {"1", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
      {"1.0", Value::value_t::number_float},
      {"1e2", Value::value_t::number_float},
      {"-0", Value::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    // The value is dereferenced next, so a failed parse has to end the test here.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

TEST(JsonParse, RepeatedKeyInFreeValueKeepsTheLast) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // The earlier 1 is gone without an error, which differs from the record reader, where a repeated
  // key in the text is a failure.
  EXPECT_EQ(base::json::compact(*v), R"({"a":3,"b":2})");
}

TEST(JsonWrite, NumbersAndStrings) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A whole double keeps ".0" or an exponent, so that it reads back as a double: 1e2 is written
  // 100.0, not 100. 9007199254740993 is 2^53+1, which no double holds, so it comes out as its
  // neighbour 2^53, ending in 992. In strings the solidus and byte 0x7f are written bare, and
  // object keys come out sorted while array elements keep their places.
  const Case cases[] = {
      {"1e2", "100.0"},
      {"1.0", "1.0"},
      {"0.0", "0.0"},
      {"0.1", "0.1"},
      {"1.5e300", "1.5e+300"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      // Whole doubles past 2^53: the shortest digits, not the exact value.
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"123456789012345678901", "1.2345678901234568e+20"},
      {"-18446744073709551616", "-1.8446744073709552e+19"},
      {"1e20", "1e+20"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"-5", "-5"},
      {R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {R"("\u0001\b\t\n\f\r\u001f\u007f")", "\"\\u0001\\b\\t\\n\\f\\r\\u001f\x7f\""},
      {R"("\u6f84\/")", "\"\xe6\xbe\x84/\""},
      {R"({"b":{"d":[],"c":{}},"a":null})", R"({"a":null,"b":{"c":{},"d":[]}})"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(base::json::compact(*v), c.out) << c.in;
    // The size is computed separately from the text and has to agree with it in bytes, not
    // characters: a three-byte character and a solidus between quotation marks count 6.
    EXPECT_EQ(base::json::compact_size(*v), std::string(c.out).size()) << c.in;
  }
}

TEST(JsonWrite, PrettyForm) {
  auto v = parse(R"({"a":[1,{"b":[]}],"c":{},"d":"x"})");
  ASSERT_TRUE(v);
  // Each level indents by two spaces, but an empty array or object stays on one line at any depth.
  EXPECT_EQ(base::json::pretty(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {},\n  \"d\": \"x\"\n}");
  EXPECT_EQ(base::json::pretty(Value::array()), "[]");
}

TEST(JsonEqual, TellsIntegersFromDoubles) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers are equal only within the same kind: 1.0 and 1e0 are both doubles, while 1 and 1.0 are
  // not the same kind, even deep inside a document. Array order counts and member order does not.
  // A member that is null is not the same as a member that is absent.
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"1.0", "1e0", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"null", "false", false},
      {R"("1")", "1", false},
      {R"({"x":[{"y":1}]})", R"({"x":[{"y":1.0}]})", false},
  };
  for (const Case& c : cases) {
    auto a = parse(c.a);
    auto b = parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(base::json::equal(*a, *b), c.equal) << c.a << " vs " << c.b;
  }
  // A value built in code matches the same value read from text.
  EXPECT_TRUE(base::json::equal(base::json::number(7), *parse("7")));
  // Parsing gives an unsigned 7 and this one is signed, so the two integer types have to be
  // compared by value and not by type tag.
  EXPECT_TRUE(base::json::equal(Value(std::int64_t{7}), *parse("7")));
  // The reverse danger: -7 read as unsigned would be a large positive number, and the sign must
  // still keep the two apart.
  EXPECT_FALSE(base::json::equal(Value(std::int64_t{-7}), *parse("7")));
}

TEST(JsonEqual, CopiesShareNothing) {
  auto v = parse(R"({"a":[1,{"b":2}]})");
  ASSERT_TRUE(v);
  Value c = base::json::copy(*v);
  // The change is made three levels down, where a copy that shared its inner arrays or objects
  // would alter the original too.
  c["a"][1]["b"] = 3;
  EXPECT_EQ(base::json::compact(*v), R"({"a":[1,{"b":2}]})");
}

// A small record to exercise the reader rules independently of the memory's records.
// The members after `id` have initialisers of their own, so that a test may
// write a record as Sample{"b"}.
struct Sample {
  // The one member without an initialiser, and also the one the schema requires.
  std::string id;
  std::optional<std::string> note{};
  std::optional<std::string> extra{};
  std::vector<std::string> tags{};
  // The width sets the range the reader accepts: 4294967296 is 2^32, one past the largest value,
  // and is refused as an invalid value rather than wrapped to 0.
  std::uint32_t count = 0;
};

}  // namespace

// A specialisation must be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after. It also has to come before the first use
// that would instantiate Schema<Sample>.
template <>
struct base::json::Schema<Sample> {
  // Appears in the reader's messages, as in "expected struct Sample".
  static constexpr std::string_view name = "Sample";
  // The order here is behaviour, not style: it is the order of written members, the order of
  // positions when a record is read from an array, and the order of names in the unknown-field
  // message. An optional member may be missing from an object but needs its position in an array,
  // so ["a"] fails while ["a",null] passes. A defaulted member may be missing in both forms, yet
  // an explicit null for it is refused. Without an Emit rule an absent optional is written as
  // null.
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id, Presence::required),
      field("note", &Sample::note, Presence::optional),
      field("extra", &Sample::extra, Presence::optional_none, Emit::omit_none),
      field("tags", &Sample::tags, Presence::defaulted, Emit::omit_empty),
      field("count", &Sample::count, Presence::defaulted),
  };
};

namespace {

// Runs each text through both readers, straight from text and by way of a parsed Value, and
// expects the same record or the same description of the fault.
TEST(JsonRecord, ReaderRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* result;  // compact output, or the failure without position
  };
  // Faults of type and of range are worded apart: 1.0 for count is an invalid type even though it
  // is whole, while -1 is an invalid value. Key names are matched with their case, so Id is
  // unknown beside id. An array that is too long reports its full length, 7 for the row with two
  // elements too many, and one that is too short reports the length it has.
  const Case cases[] = {
      {"minimal object", R"({"id":"a"})", R"({"id":"a","note":null,"count":0})"},
      {"all members", R"({"count":2,"tags":["x","x"],"extra":"e","note":"n","id":"a"})",
       R"({"id":"a","note":"n","extra":"e","tags":["x","x"],"count":2})"},
      {"null optional", R"({"id":"a","note":null,"extra":null})", R"({"id":"a","note":null,"count":0})"},
      {"null list", R"({"id":"a","tags":null})", "invalid type: null, expected a sequence"},
      {"null required", R"({"id":null})", "invalid type: null, expected a string"},
      {"missing required", R"({"note":"n"})", "missing field `id`"},
      {"unknown key", R"({"id":"a","Id":"b"})",
       "unknown field `Id`, expected one of `id`, `note`, `extra`, `tags`, `count`"},
      {"repeated key, equal values", R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {"repeated key after keys in order", R"({"id":"a","note":"n","extra":"e","note":"m"})", "duplicate field `note`"},
      {"repeated key where the next in order is due", R"({"note":"n","id":"a","note":"m"})", "duplicate field `note`"},
      {"keys in reverse order", R"({"count":1,"tags":[],"note":null,"id":"a"})", R"({"id":"a","note":null,"count":1})"},
      {"unknown key where the next in order is due", R"({"id":"a","Note":"n"})",
       "unknown field `Note`, expected one of `id`, `note`, `extra`, `tags`, `count`"},
      {"number as optional text", R"({"id":"a","note":5})", "invalid type: integer `5`, expected a string"},
      {"list as text", R"({"id":["a"]})", "invalid type: sequence, expected a string"},
      {"number as text", R"({"id":1})", "invalid type: integer `1`, expected a string"},
      {"text as number", R"({"id":"a","count":"1"})", "invalid type: string \"1\", expected u32"},
      {"double as integer", R"({"id":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"negative integer", R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"integer too wide", R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"not a record", R"("a")", "invalid type: string \"a\", expected struct Sample"},
      {"null record", "null", "invalid type: null, expected struct Sample"},
      {"array: two positions", R"(["a",null])", R"({"id":"a","note":null,"count":0})"},
      {"array: optional position missing", R"(["a"])", "invalid length 1, expected struct Sample with 5 elements"},
      {"array: empty", "[]", "invalid length 0, expected struct Sample with 5 elements"},
      {"array: all", R"(["a","n","e",["t"],3])", R"({"id":"a","note":"n","extra":"e","tags":["t"],"count":3})"},
      {"array: too long", R"(["a","n","e",[],3,4,5])", "invalid length 7, expected fewer elements in array"},
      {"string not trimmed", R"({"id":" a "})", R"({"id":" a ","note":null,"count":0})"},
  };
  for (const Case& c : cases) {
    for (bool via_value : {false, true}) {
      std::expected<Sample, std::string> r;
      if (via_value) {
        auto v = parse(c.text);
        if (!v) {
          // Only a repeated key differs between the forms.
          continue;
        }
        r = base::json::from_value<Sample>(*v);
      } else {
        // This reader sees the keys as they stand in the text, so it can notice a repetition that
        // a Value no longer shows.
        r = base::json::from_text<Sample>(c.text);
      }
      // Output and error share one string, so a row that expects a failure also catches a read
      // that wrongly succeeds, and the reverse.
      std::string got = r ? base::json::to_compact(*r) : r.error();
      if (via_value && std::string(c.name).starts_with("repeated")) {
        // Parsing has already kept the last of the repeated keys, so the record is read without
        // complaint and the row's expected failure applies to the text form alone.
        EXPECT_TRUE(r) << c.name;
        continue;
      }
      // Text failures carry a position after the description.
      EXPECT_TRUE(got.starts_with(c.result)) << c.name << (via_value ? " (value)" : " (text)") << ": " << got;
      // A Value holds no positions, so the message must match to its end and not merely begin with
      // the expected words.
      if (!r && via_value) {
        EXPECT_EQ(got, c.result) << c.name;
      }
      if (!r && !via_value) {
        EXPECT_NE(got.find(" at line "), std::string::npos) << c.name;
      }
    }
  }
}

TEST(JsonRecord, WritingFormsAgree) {
  auto r = base::json::from_text<Sample>(R"({"id":"a","tags":["t"],"count":5})");
  ASSERT_TRUE(r);
  // The dynamic value sorts its keys and puts count first, while the direct writer below follows
  // the schema and puts id first. Both leave out extra, which is absent, and write note as null.
  EXPECT_EQ(base::json::compact(base::json::to_value(*r)), R"({"count":5,"id":"a","note":null,"tags":["t"]})");
  EXPECT_EQ(base::json::to_pretty(*r), "{\n  \"id\": \"a\",\n  \"note\": null,\n  \"tags\": [\n    \"t\"\n  ],\n  \"count\": 5\n}");
  EXPECT_EQ(base::json::compact_size_of(*r), base::json::to_compact(*r).size());
  auto back = base::json::parse(base::json::to_compact(*r));
  ASSERT_TRUE(back);
  // Comparing the text as a string would fail on member order alone; reading it back and comparing
  // values shows that both roads carry the same content.
  EXPECT_TRUE(base::json::equal(*back, base::json::to_value(*r)));
}

// A record holding free JSON and other records, for member comparison.
struct Holder {
  std::vector<Sample> items;
  base::json::Value value;
  std::optional<Sample> one;
  std::map<std::string, base::json::Value> named;
};

}  // namespace

// The member one has no Emit rule, so a Holder without it writes null there, as Sample does for
// note.
template <>
struct base::json::Schema<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{
      field("items", &Holder::items, Presence::required),
      field("value", &Holder::value, Presence::required),
      field("one", &Holder::one, Presence::optional),
      field("named", &Holder::named, Presence::required),
  };
};

namespace {

TEST(JsonRecord, SameMembersMeansEqualValues) {
  // The local variable named base does not hide the namespace: a name in front of :: is looked up
  // among namespaces and types only, so base::json still resolves here and below.
  const Holder base{{Sample{"a", "n", std::nullopt, {"t"}, 1}}, base::json::Value{{"k", 1}}, Sample{"b"}, {{"m", 1}}};
  struct Case {
    const char* change;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*apply)(Holder&);
    bool same;
  };
  // Each row changes one thing. Some keep the shape and differ in a detail a quick comparison
  // could miss: the map whose key goes from m to n still has one entry with the value 1, and an
  // empty text is not an absent one.
  const Case cases[] = {
      {"nothing", [](Holder&) {}, true},
      {"an integer becomes the same number as a double", [](Holder& h) { h.value["k"] = 1.0; }, false},
      {"a number in free JSON", [](Holder& h) { h.value["k"] = 2; }, false},
      {"a nested text", [](Holder& h) { h.items[0].id = "b"; }, false},
      {"an absent text becomes empty", [](Holder& h) { h.items[0].extra = ""; }, false},
      {"a list element", [](Holder& h) { h.items[0].tags[0] = "u"; }, false},
      {"a list grows", [](Holder& h) { h.items.push_back(Sample{"c"}); }, false},
      {"a number", [](Holder& h) { h.items[0].count = 2; }, false},
      {"an optional record goes", [](Holder& h) { h.one.reset(); }, false},
      {"inside an optional record", [](Holder& h) { h.one->note = "x"; }, false},
      {"a map's integer becomes the same number as a double", [](Holder& h) { h.named["m"] = 1.0; }, false},
      {"a map's key", [](Holder& h) { h.named = {{"n", 1}}; }, false},
  };
  for (const Case& c : cases) {
    // Taken afresh for each row, so that the changes do not add up.
    Holder changed = base;
    c.apply(changed);
    EXPECT_EQ(base::json::same_members(base, changed), c.same) << c.change;
    // Whatever it answers, "same" is never said of different values.
    if (base::json::same_members(base, changed)) {
      EXPECT_TRUE(base::json::equal(base::json::to_value(base), base::json::to_value(changed))) << c.change;
    }
  }
  Holder zero = base, negative = base;
  // The two zeros compare equal as doubles but differ in their sign bit, so a comparison by bytes
  // or by written text would fail here.
  zero.value["k"] = 0.0;
  negative.value["k"] = -0.0;
  EXPECT_TRUE(base::json::same_members(zero, negative)) << "equal doubles, though written apart";
}

// The sorted writer gives, byte for byte, the compact text of the record's
// dynamic value: every object's members in byte order of their keys, at
// every depth, with keys that escaping would put in another order, keys
// that are prefixes of others and keys beyond ASCII.
TEST(JsonRecord, SortedTextIsTheValuesText) {
  // The keys are chosen so that sorting after escaping goes wrong. By raw bytes the inner four run
  // 0x01, !, ", #; once escaped, the first and the third begin with a reverse solidus and would
  // fall behind #. The empty key, and a beside ab, test that a prefix sorts first.
  const Value free = parse(R"({"z":[{"b":1,"a":{"y":2,"x":[3,{"\u0001":0,"\"":1,"#":2,"!":3}]}}],)"
                           R"("é":1.5,"a":null,"ab":-7,"a\\":"\n","":true,"中":{"文":"字"}})")
                         .value();
  const Holder cases[] = {
      Holder{},
      Holder{{Sample{"a", "n", std::nullopt, {"t", "u"}, 1}, Sample{"b"}}, free, Sample{"c", "note"}, {{"m", free}, {"a", 1}}},
      Holder{{}, Value::array({free, Value::object(), Value::array()}), std::nullopt, {{"", nullptr}}},
  };
  // Each record is written alone and then twice in a list, so that whatever the sorted writer
  // keeps for one record cannot disturb the next.
  for (const Holder& h : cases) {
    EXPECT_EQ(base::json::to_sorted_compact(h), base::json::compact(base::json::to_value(h)));
    EXPECT_EQ(base::json::to_sorted_compact(std::vector<Holder>{h, h}),
              base::json::compact(base::json::to_value(std::vector<Holder>{h, h})));
  }
  // A literal result, so the test does not rest solely on two writers agreeing: the schema would
  // begin with id, the sorted form begins with count.
  EXPECT_EQ(base::json::to_sorted_compact(cases[1].items[0]), R"({"count":1,"id":"a","note":"n","tags":["t","u"]})");
}

// Byte strings have a writer of their own; every form must still agree
// with the dynamic value of the same numbers.
// Texts are scanned several bytes at a time: a byte that needs an escape is
// found wherever it stands (first, inside a block, in the last bytes, in the
// bytes a last overlapping block reads again), in values and in keys alike.
TEST(JsonWrite, EscapesFoundAtEveryPosition) {
  // A plain byte-by-byte model of the escaping rules to compare with. The loop takes unsigned char
  // because a signed one would make bytes from 0x80 up negative, and they would pass for control
  // characters.
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // 0x7f, 0x80 and bytes of UTF-8 stay as they are; 0x21 and 0x5b sit right
  // beside the quotation mark and the reverse solidus.
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f", "\x80", "!", "[", "\xe6\xbe\x84"};
  // The lengths lie on both sides of 8 and 16; 17 and 23 leave one and seven bytes beyond the
  // second group of eight.
  for (std::size_t length : {1, 7, 8, 9, 15, 16, 17, 23}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const std::string& special : specials) {
        std::string text(length, 'a');
        // One letter makes way for the special text. A three-byte character lengthens the string
        // by two, so a length of 8 becomes 10 and later bytes shift.
        text.replace(at, 1, special);
        const std::string expected = reference(text);
        // The character is promoted to an integer, so the name shows the byte's number instead of
        // a raw control byte.
        const std::string name = std::to_string(length) + "/" + std::to_string(at) + "/" + std::to_string(special[0]);
        EXPECT_EQ(base::json::to_compact(text), expected) << name;
        EXPECT_EQ(base::json::compact_size_of(text), expected.size()) << name;
        const std::map<std::string, std::string> keyed = {{text, "v"}};
        EXPECT_EQ(base::json::to_compact(keyed), "{" + expected + ":\"v\"}") << name;
      }
    }
  }
}

TEST(JsonWrite, ByteStringsInEveryForm) {
  // The values cover one, two and three digits and the steps between them, 9 to 10 and 99 to 100,
  // as well as the empty list and both ends of the range.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {0}, {9, 10, 99, 100, 255}, {7, 0, 200, 31, 64, 128, 1, 12}};
  for (const auto& bytes : cases) {
    Value as_value = Value::array();
    // Widened to the unsigned type that parsing gives, so the reference is built from ordinary
    // numbers and does not pass through the byte-string writer under test.
    for (std::uint8_t b : bytes) as_value.push_back(static_cast<std::uint64_t>(b));
    const std::string text = base::json::compact(as_value);
    // Two lists side by side show that the separator and the brackets around a byte string come
    // out right when it is itself an element.
    std::vector<std::vector<std::uint8_t>> nested = {bytes, bytes};
    EXPECT_EQ(base::json::to_compact(bytes), text);
    EXPECT_EQ(base::json::compact_size_of(bytes), text.size());
    EXPECT_EQ(base::json::to_compact(nested), "[" + text + "," + text + "]");
    EXPECT_EQ(base::json::to_pretty(bytes), base::json::pretty(as_value));
    EXPECT_TRUE(base::json::equal(base::json::to_value(bytes), as_value));
    auto back = base::json::from_text<std::vector<std::uint8_t>>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
}

// A bounded writer never grows its buffer: what fits is written, the rest
// only counted, so a caller can make room and write again.
TEST(JsonWrite, BoundedWriterNeverReallocates) {
  // Written out this is [[1,200,3],[]], 14 bytes, so the rooms tried below include none at all,
  // one byte too few, an exact fit and plenty.
  const std::vector<std::vector<std::uint8_t>> value = {{1, 200, 3}, {}};
  const std::string expected = base::json::to_compact(value);
  for (std::size_t room : {std::size_t{0}, std::size_t{5}, expected.size() - 1, expected.size(), std::size_t{200}}) {
    std::string out;
    out.reserve(room);
    // Reserving may yield more than was asked for, and a string can have some built-in space, so
    // the checks go by this measured capacity and not by room.
    const std::size_t capacity = out.capacity();
    // An unchanged capacity alone would not reveal a buffer replaced by another of the same size;
    // the address does.
    const char* block = out.data();
    base::json::Writer w = base::json::Writer::within(out);
    base::json::Codec<std::vector<std::vector<std::uint8_t>>>::write(w, value);
    // The full length is reported even when the text did not fit, which tells the caller how much
    // room a second attempt needs.
    EXPECT_EQ(w.size(), expected.size()) << room;
    EXPECT_EQ(out.capacity(), capacity) << room;
    EXPECT_EQ(out.data(), block) << room;
    EXPECT_EQ(w.fits(), capacity >= expected.size()) << room;
    if (w.fits()) {
      EXPECT_EQ(out, expected);
    } else {
      // A text cut short is still the true beginning of the whole, with no gap where a piece did
      // not fit.
      EXPECT_TRUE(expected.starts_with(out)) << room;
    }
  }
}

TEST(JsonRecord, ListsFailAtTheFirstBadElement) {
  // Each element chooses its own form: the first is read as an object, the second by position with
  // b as its id.
  auto ok = base::json::from_text<std::vector<Sample>>(R"([{"id":"a"},["b",null]])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // The second element also lacks its id, but the unknown key is the fault reported.
  auto bad = base::json::from_text<std::vector<Sample>>(R"([{"id":"a"},{"x":1}])");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("unknown field `x`")) << bad.error();
  // A null is not taken for an empty list.
  auto null_list = base::json::from_text<std::vector<Sample>>("null");
  ASSERT_FALSE(null_list);
  EXPECT_TRUE(null_list.error().starts_with("invalid type: null, expected a sequence"));
}

}  // namespace

// Byte strings are read on a short road when they are plain; every other
// text takes the element-by-element road, so each answers, fault and
// position included, as it always did.
TEST(JsonRecord, ByteStringsReadAsElementByElement) {
  struct Case {
    std::string_view text;
    std::string_view read;  // the bytes, or the reader's message
  };
  // A fault in a scalar element is placed at its last character, so 256 in [256] fails at column
  // 4. A nested list or a map is refused before its bracket is consumed, which gives column 1 for
  // [[1]] and column 0 for {}. A -0 is refused although it is zero, because it reads as a double,
  // and a string is not accepted in place of a list.
  const Case cases[] = {
      {"[]", "[]"},
      {" [ ] ", "[]"},
      {"[0,9,10,99,100,199,200,255]", "[0,9,10,99,100,199,200,255]"},
      {"\n[ 1 ,\t2\r,3 ]\n", "[1,2,3]"},
      {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[1000]", "invalid value: integer `1000`, expected u8 at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 2"},
      {"[-0]", "invalid type: floating point `-0.0`, expected u8 at line 1 column 3"},
      {"[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"[1e0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"[2E2]", "invalid type: floating point `200.0`, expected u8 at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[\"1\"]", "invalid type: string \"1\", expected u8 at line 1 column 4"},
      {"[null]", "invalid type: null, expected u8 at line 1 column 5"},
      {"[[1]]", "invalid type: sequence, expected u8 at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"\"AQID\"", "invalid type: string \"AQID\", expected a sequence at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto read = base::json::from_text<std::vector<std::uint8_t>>(c.text);
    const std::string got = read ? base::json::to_compact(*read) : read.error();
    // The whole message is compared, position included, so a change in how far either road has
    // read when it fails shows up here.
    EXPECT_EQ(got, c.read) << c.text;
  }
}
