// Arguments rebuilt from a recipe over the held answer: exactly the text the
// recipe describes, or nothing for a recipe that is not well formed.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/gtk/recipe.h"

namespace {

using desktop::gtk::rebuild_from_held;

// A held answer as the window keeps it: ASCII JSON, its non-ASCII escaped.
const std::string held = R"({"entities":[{"id":"e1","name":"\u6f84\u9875"},{"id":"e2","name":"b"}],"revision":3})";

TEST(Recipe, RebuildsTheTextOfRunsAndNewTextInOrder) {
  struct Case {
    const char* name;
    std::string recipe;
    std::string text;
  };
  const std::string first = R"({"id":"e1","name":"\u6f84\u9875"})";
  const std::string second = R"({"id":"e2","name":"b"})";
  // 30 units: the Chinese are one each.
  const std::string changed = R"({"id":"e1","name":"新名 \"x\""},)";
  const Case cases[] = {
      {"new text alone", "2\n{}", "{}"},
      {"nothing at all", "0\n", ""},
      {"one run, no new text", "0,0," + std::to_string(held.size()) + ",0\n", held},
      {"a run between new text", "13,13,33,2\n{\"snapshot\":[]}", "{\"snapshot\":[" + first + "]}"},
      {"two runs side by side", "1,13,33,0,46,1,0\n[", "[" + first + ","},
      {"a changed record between two runs", "12,0,13,30,47,22,2\n{\"snapshot\":" + changed + "]}",
       "{\"snapshot\":" + held.substr(0, 13) + changed + second + "]}"},
      // Counted as the page counts: a character outside the Basic
      // Multilingual Plane is two units, any other one.
      {"an emoji counts two, Chinese one", "3,0,1,3\n😀澄\u2028页é", "😀澄{\u2028页é"},
      {"an empty run", "1,5,0,1\nab", "ab"},
      {"a run to the very end", "0," + std::to_string(held.size() - 1) + ",1,0\n", "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebuild_from_held(c.recipe, held, 1 << 20), std::optional<std::string>(c.text)) << c.name;
  }
}

TEST(Recipe, RefusesARecipeThatIsNotWellFormed) {
  const std::string size = std::to_string(held.size());
  struct Case {
    const char* name;
    std::string recipe;
  };
  const Case cases[] = {
      {"no header line", "{}"},
      {"an empty header", "\n{}"},
      {"not a number", "x\n"},
      {"a sign", "+2\n{}"},
      {"an empty number", "1,,0,1\nab"},
      {"a trailing comma", "2,\n{}"},
      {"two numbers", "1,0\na"},
      {"a run without the count after it", "0,0,1\n"},
      {"a run past the end", "0," + size + ",1,0\n"},
      {"a run longer than the rest", "0,1," + size + ",0\n"},
      {"an offset far outside", "0,99999999999,1,0\n"},
      {"a number of too many digits", "0,0000000000000,1,0\n"},
      {"counts short of the new text", "1\nab"},
      {"counts past the new text", "3\nab"},
      {"a count cutting an emoji in two", "1,0,1,1\n😀"},
      {"new text that is not UTF-8", "1\n\x80"},
      {"an overlong form", "1\n\xC0\xAF"},
      {"a surrogate written as UTF-8", "1\n\xED\xA0\x80"},
      {"a character cut at the end", "1\n\xE6\xBE"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebuild_from_held(c.recipe, held, 1 << 20), std::nullopt) << c.name;
}

TEST(Recipe, RefusesARunCuttingACharacterOfTheHeldText) {
  const std::string wide = "a\xE6\xBE\x84z";
  EXPECT_EQ(rebuild_from_held("0,0,1,0\n", wide, 100), std::optional<std::string>("a"));
  EXPECT_EQ(rebuild_from_held("0,0,2,0\n", wide, 100), std::nullopt);
  EXPECT_EQ(rebuild_from_held("0,2,2,0\n", wide, 100), std::nullopt);
  EXPECT_EQ(rebuild_from_held("0,1,3,0\n", wide, 100), std::optional<std::string>("\xE6\xBE\x84"));
}

TEST(Recipe, RefusesATextLongerThanTheLimit) {
  // Runs may name the same bytes many times over: the limit counts what
  // they make, not what is sent.
  std::string recipe = "0";
  for (int i = 0; i < 10; ++i) recipe += ",0," + std::to_string(held.size()) + ",0";
  const std::size_t made = 10 * held.size();
  EXPECT_EQ(rebuild_from_held(recipe + "\n", held, made)->size(), made);
  EXPECT_EQ(rebuild_from_held(recipe + "\n", held, made - 1), std::nullopt);
  EXPECT_EQ(rebuild_from_held("3\nabc", held, 2), std::nullopt);
}

}  // namespace
