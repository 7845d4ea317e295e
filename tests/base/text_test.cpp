/*
 * Table-driven checks of the UTF-8 helpers in base::text: repairing bad bytes, cutting to a number
 * of characters, lower-casing, trimming and folding to a key. The tests list inputs beside the
 * expected output and run a loop over the rows, so a new case is one more row. Many inputs are
 * byte escapes because the exact bytes matter, and a literal is split in two where the next letter
 * would be read as another hex digit.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace {

using namespace base::text;

const std::string fffd = "\xEF\xBF\xBD";

TEST(Text, RepairsUtf8AsBrowsersDo) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string repaired;
  };
  // The number of U+FFFD depends on how far a sequence could still have become valid. E4 B8 begins
  // a three-byte character, so the pair is one subpart and gives one replacement; ED may not be
  // followed by A0, so ED, A0 and 80 give one each. The byte that breaks a sequence is read
  // afresh: in E4 C3 A9 only E4 is replaced.
  const Case cases[] = {
      {"valid text unchanged", "a\xE6\xBE\x84\xF0\x9F\x90\xB1", "a\xE6\xBE\x84\xF0\x9F\x90\xB1"},
      {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"overlong form: two bad bytes", "\xC0\xAF", fffd + fffd},
      {"truncated sequence is one subpart", "\xE4\xB8z", fffd + "z"},
      {"truncated at the end", "a\xE4\xB8", "a" + fffd},
      {"encoded surrogate: three bad bytes", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"breaking byte starts the next sequence", "\xE4\xC3\xA9", fffd + "\xC3\xA9"},
      {"0xFF", "\xFF", fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.repaired) << c.name;
    // A text is valid exactly when repairing leaves it unchanged, so the expected answer needs no
    // column of its own.
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.repaired) << c.name;
  }
}

TEST(Text, FirstCharsNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string first;
  };
  // The limit counts characters, not bytes: with max 3 the first row keeps 1 + 3 + 4 = 8 bytes and
  // drops only the z.
  const Case cases[] = {
      {"a\xE6\xBE\x84\xF0\x9F\x90\xB1z", 3, "a\xE6\xBE\x84\xF0\x9F\x90\xB1"},
      {"a\xE6\xBE\x84\xF0\x9F\x90\xB1z", 2, "a\xE6\xBE\x84"},
      {"abc", 0, ""},
      {"abc", 9, "abc"},
      {"\xE4\xB8z", 1, "\xE4\xB8"},  // an invalid subpart counts as one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_chars(c.text, c.max), c.first) << c.text << " " << c.max;
    // Ties the cut to length(): "abc" with max 9 has 3 characters left, the first text with max 2
    // has 2.
    EXPECT_EQ(length(first_chars(c.text, c.max)), std::min(c.max, length(c.text))) << c.text;
  }
}

TEST(Text, LowerUsesTheFullMapping) {
  struct Case {
    std::string in, out;
  };
  // The byte length may change and the position may matter: İ grows from two bytes to three, the
  // Kelvin sign shrinks from three to one, and Σ becomes σ at the start of the word but ς at its
  // end.
  const Case cases[] = {
      {"API_Key", "api_key"},
      {"\xC4\xB0STANBUL", "i\xCC\x87stanbul"},                 // İ becomes i + combining dot
      {"\xE1\xBA\x9E", "\xC3\x9F"},                             // ẞ to ß
      {"\xE2\x84\xAA" "EY", "key"},                              // Kelvin sign
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"\xE5\xAF\x86\xE7\xA0\x81", "\xE5\xAF\x86\xE7\xA0\x81"},  // 密码 has no case
      {"a\xFF", "a" + fffd},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(Text, TrimsWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xE3\x80\x80" "a\xC2\xA0", "a"},                // ideographic space, no-break space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},         // zero-width space is not White_Space
      {"\xC2\x85" "a\xE2\x80\xA8", "a"},                // NEL and line separator
      {"\xFF a \xFF", "\xFF a \xFF"},                   // invalid bytes stop the trim
      {" \xE4\xB8 a \xE4\xB8 ", "\xE4\xB8 a \xE4\xB8"},     // a truncated sequence is kept whole
      {" \xE3\x80\x80 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  // Empty text counts as blank, while a zero-width space, which trim keeps, makes a text not
  // blank.
  EXPECT_TRUE(blank(""));
  EXPECT_TRUE(blank(" \xE3\x80\x80\n"));
  EXPECT_FALSE(blank("\xE2\x80\x8B"));
}

TEST(Text, FoldKeyKeepsLettersAndNumbers) {
  struct Case {
    std::string in, out;
  };
  // Different spellings of one name must meet in one key: API-Key and api_key both give apikey.
  const Case cases[] = {
      {"API-Key", "apikey"},
      {"api_key", "apikey"},
      {"Pass word", "password"},
      {"OTP_seed", "otpseed"},
      {"\xE7\xA7\x81 \xE9\x92\xA5", "\xE7\xA7\x81\xE9\x92\xA5"},  // 私 钥
      {"v\xE2\x85\xA0.2\xC2\xBD", "v\xE2\x85\xB0" "2\xC2\xBD"},   // Ⅰ (Nl) lower-cases to ⅰ; ½ (No) stays
      {"e-mail\xF0\x9F\x93\xA7!", "email"},                        // symbols and punctuation go
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_key(c.in), c.out) << c.in;
}

}  // namespace
