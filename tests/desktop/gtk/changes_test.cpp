// A long answer described against the one the page holds: the description
// always rebuilds exactly the new text, and what it sends is about what
// changed, not the whole.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/gtk/changes.h"
#include "desktop/gtk/pieces.h"

namespace {

using desktop::gtk::apply_changes;
using desktop::gtk::Changes;
using desktop::gtk::cut_chunks;
using desktop::gtk::describe_changes;

// A memory-like answer in its ASCII form: a revision, then records of a few
// hundred bytes each.
std::string record(int i, const std::string& text = "") {
  return "{\"id\":\"c" + std::to_string(i) + "\",\"rawText\":\"" +
         (text.empty() ? "note " + std::to_string(i) + std::string(200, 'a' + i % 26) : text) +
         "\",\"tags\":[{\"k\":\"t\"},{\"k\":\"u\"}]}";
}

std::string memory(const std::vector<std::string>& records, int revision = 7) {
  std::string out = "{\"revision\":" + std::to_string(revision) + ",\"captures\":[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

std::vector<std::string> records(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(record(i));
  return out;
}

TEST(Changes, EveryDescriptionRebuildsTheNewTextAndSendsAboutWhatChanged) {
  const auto base = records(60);
  const std::string held = memory(base);
  auto with = [&](auto change) {
    auto r = base;
    change(r);
    return memory(r);
  };
  // Escapes of Chinese text and a surrogate pair written right at a record's
  // edge, where a cut falls.
  const std::string chinese = desktop::gtk::ascii_json("\"\xE6\xBE\x84\xE9\xA1\xB5\xF0\x9F\x98\x80\"");
  const std::string inner = chinese.substr(1, chinese.size() - 2);
  struct Case {
    const char* name;
    std::string text;
    // At most this many bytes are sent as new.
    std::size_t most_added;
  };
  const Case cases[] = {
      {"equal", held, 0},
      {"a record changed in the middle", with([](auto& r) { r[30] = record(30, "changed"); }), 400},
      {"the first record changed", with([](auto& r) { r[0] = record(0, "changed"); }), 400},
      {"the last record changed", with([](auto& r) { r.back() = record(59, "changed"); }), 400},
      {"the revision moved", memory(base, 8), 400},
      {"a record added at the end", with([](auto& r) { r.push_back(record(60)); }), 400},
      // The first record is sent again too: its start shares a chunk with
      // the revision.
      {"a record added in front", with([](auto& r) { r.insert(r.begin(), record(99)); }), 600},
      {"a record removed", with([](auto& r) { r.erase(r.begin() + 20); }), 100},
      {"two records swapped", with([](auto& r) { std::swap(r[10], r[40]); }), 100},
      {"Chinese and an emoji at a record's edges",
       with([&](auto& r) { r[25] = record(25, inner + "},{" + inner) + "," + record(26, inner); }), 800},
  };
  const auto held_chunks = cut_chunks(held);
  for (const auto& c : cases) {
    auto changes = describe_changes(held, held_chunks, c.text, cut_chunks(c.text));
    ASSERT_TRUE(changes.has_value()) << c.name;
    EXPECT_EQ(apply_changes(held, *changes), c.text) << c.name;
    EXPECT_LE(changes->added.size(), c.most_added) << c.name;
  }
}

TEST(Changes, AnEqualTextIsOneRunOfTheHeldText) {
  const std::string held = memory(records(20));
  auto changes = describe_changes(held, cut_chunks(held), held, cut_chunks(held));
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->steps.size(), 1u);
  EXPECT_EQ(changes->written(), "0," + std::to_string(held.size()) + ",0");
}

TEST(Changes, ATextThatSharesLittleWithTheHeldOneIsSentWhole) {
  const std::string held = memory(records(20));
  std::vector<std::string> others;
  for (int i = 0; i < 20; ++i) others.push_back(record(i, "other " + std::to_string(i) + std::string(200, 'z')));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"every record different", memory(others)},
      {"no record boundary at all", "\"" + std::string(5000, 'x') + "\""},
      {"a third kept", memory({others.begin(), others.begin() + 14}) + memory(records(7))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(describe_changes(held, cut_chunks(held), c.text, cut_chunks(c.text)).has_value()) << c.name;
  }
}

TEST(Changes, RepeatedRecordsAndAHeldTextWithoutBoundariesStillRebuildExactly) {
  std::vector<std::string> same(30, record(3));
  const std::string held = memory(same);
  auto more = same;
  more.insert(more.begin() + 5, record(4));
  const std::string text = memory(more);
  auto changes = describe_changes(held, cut_chunks(held), text, cut_chunks(text));
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(apply_changes(held, *changes), text);

  const std::string plain(3000, 'y');
  auto none = describe_changes(plain, cut_chunks(plain), plain, cut_chunks(plain));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(apply_changes(plain, *none), plain);
}

TEST(Changes, ALongTextIsCutAfterEveryBoundaryWhereverItsPartsEnd) {
  // Boundaries at every offset around the edges of the parts a long text is
  // searched in (a MiB each), and a record boundary's bytes at the very end.
  std::string text;
  const std::size_t part = std::size_t{1} << 20;
  for (std::size_t edge = part; edge <= 3 * part; edge += part) {
    text.resize(edge - 20, 'x');
    for (int i = 0; i < 8; ++i) text += "},{x";
  }
  text += "},{";
  std::vector<std::size_t> expected;
  for (auto at = text.find("},{"); at != std::string::npos; at = text.find("},{", at + 1)) expected.push_back(at + 2);
  expected.push_back(text.size());
  const auto chunks = cut_chunks(text);
  EXPECT_EQ(chunks.ends, expected);
  ASSERT_EQ(chunks.hashes.size(), expected.size());
  // Every chunk is found again by its hash, as the first with it.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto first = chunks.first_with(chunks.hashes[i]);
    ASSERT_TRUE(first.has_value());
    EXPECT_LE(*first, i);
    EXPECT_EQ(chunks.hashes[*first], chunks.hashes[i]);
  }
}

TEST(Changes, TheStepsAreWrittenAsTheirNumbersInOrder) {
  Changes changes{{{0, 10, 3}, {40, 5, 0}}, "abc"};
  EXPECT_EQ(changes.written(), "0,10,3,40,5,0");
  EXPECT_EQ(apply_changes(std::string(50, 'h'), changes), std::string(10, 'h') + "abc" + std::string(5, 'h'));
  // A step past the held text, or new bytes that are not all used, fit no text.
  EXPECT_FALSE(apply_changes(std::string(44, 'h'), changes).has_value());
  EXPECT_FALSE(apply_changes(std::string(50, 'h'), Changes{{{0, 10, 2}}, "abc"}).has_value());
}

}  // namespace
