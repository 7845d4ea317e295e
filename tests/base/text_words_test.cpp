/*
 * Checks how base::text splits a text into words, counts its characters and removes its white
 * space. The inputs mix Latin, Chinese and invalid bytes, because the results must follow
 * characters and not bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace {

using namespace base::text;

TEST(Text, Words) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  // Only separators cut. A run of Chinese is not divided by meaning, so 工作账号 stays one word.
  const Case cases[] = {
      {"Latin and Chinese", "alpha 工作账号", {"alpha", "工作账号"}},
      {"punctuation cuts", "srv-01.b_c", {"srv", "01", "b", "c"}},
      {"separators at both ends", "  (x) ", {"x"}},
      {"other numbers and letters with marks", "Ⅻ²½ café", {"Ⅻ²½", "café"}},
      {"full-width space and ideographic comma", "服务器\u3000旧、新", {"服务器", "旧", "新"}},
      {"invalid byte cuts", "ab\xFF" "cd", {"ab", "cd"}},
      {"nothing but separators", " -_ ", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    // The words are read as views and copied into strings, so that got compares directly with the
    // expected vector.
    std::vector<std::string> got;
    for (std::string_view w : words(c.text)) got.emplace_back(w);
    EXPECT_EQ(got, c.words) << c.name;
  }
}

TEST(Text, LengthCountsCharacters) {
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length("abc"), 3u);
  EXPECT_EQ(length("工作账号"), 4u);
  EXPECT_EQ(length("\xF0\x9F\x90\xB1"), 1u);
  EXPECT_EQ(length("a\xE4\xB8z"), 3u);  // a truncated sequence counts as one U+FFFD
}

TEST(Text, WithoutWhiteSpace) {
  EXPECT_EQ(without_white_space("不 删除"), "不删除");
  EXPECT_EQ(without_white_space(" a\tb\nc\u3000d\u00A0e\u2028"), "abcde");
  EXPECT_EQ(without_white_space("a\u200Bb"), "a\u200Bb");  // zero width space is not White_Space
}

}  // namespace
