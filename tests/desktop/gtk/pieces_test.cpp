// How a long answer is cut for the page: its ASCII form reads as the same
// JSON value, and every piece of the inside of a JSON string reads as a
// string of its own, the pieces together giving the whole.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/gtk/pieces.h"

namespace {

using desktop::gtk::ascii_json;
using desktop::gtk::split_pieces;

TEST(Pieces, TheAsciiFormEscapesEveryOtherCharacterAndReadsAsTheSameValue) {
  struct Case {
    const char* name;
    std::string json;
    std::string ascii;
  };
  const Case cases[] = {
      {"ASCII stays", R"({"a":[1,true,null,"x\"y\\z\n"]})", R"({"a":[1,true,null,"x\"y\\z\n"]})"},
      {"two-byte", "\"\xC3\xA9\"", R"("\u00e9")"},
      {"Chinese", "{\"n\":\"\xE6\xBE\x84\xE9\xA1\xB5 Vellamor\"}", R"({"n":"\u6f84\u9875 Vellamor"})"},
      {"outside the BMP", "\"\xF0\x9F\x98\x80!\"", R"("\ud83d\ude00!")"},
      {"U+FFFF and U+10FFFF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", R"("\uffff\udbff\udfff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_json(c.json), c.ascii) << c.name;
    EXPECT_EQ(nlohmann::json::parse(ascii_json(c.json)), nlohmann::json::parse(c.json)) << c.name;
  }
}

TEST(Pieces, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  struct Case {
    const char* name;
    std::string json;
    std::string ascii;
  };
  const Case cases[] = {
      {"a lone continuation byte", "\"a\x80z\"", R"("a\ufffdz")"},
      {"a cut sequence at the end", "\"a\xE6\xBE", R"("a\ufffd\ufffd)"},
      {"an overlong slash", "\"\xC0\xAF\"", R"("\ufffd\ufffd")"},
      {"a surrogate written as UTF-8", "\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"a byte that leads no sequence", "\"\xF5\x80\x80\xFE\xBF\xBF\"", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_json(c.json), c.ascii) << c.name;
}

// The inside of a JSON string dense with escapes of every length, as the
// answer of a file read carries a backup's quotation marks.
std::string escaped_inside() {
  std::string inside;
  for (int i = 0; i < 40; ++i) {
    inside += R"(ab\"c\\\\d\u00e9\n\ud83d\ude00\\u12)";
    inside += std::string(static_cast<std::size_t>(i % 7), 'x');
  }
  return inside;
}

TEST(Pieces, EveryPieceOfAStringsInsideReadsAsAStringAndTheyJoinToTheWhole) {
  const std::string inside = escaped_inside();
  const std::string whole = nlohmann::json::parse("\"" + inside + "\"").get<std::string>();
  for (std::size_t piece = 16; piece <= 48; ++piece) {
    auto pieces = split_pieces(inside, piece);
    std::string joined_text;
    std::string joined_value;
    for (std::string_view p : pieces) {
      ASSERT_FALSE(p.empty()) << "piece size " << piece;
      ASSERT_LE(p.size(), piece) << "piece size " << piece;
      joined_text += p;
      nlohmann::json value;
      ASSERT_NO_THROW(value = nlohmann::json::parse("\"" + std::string(p) + "\"")) << "piece size " << piece << ": " << p;
      joined_value += value.get<std::string>();
    }
    EXPECT_EQ(joined_text, inside) << "piece size " << piece;
    EXPECT_EQ(joined_value, whole) << "piece size " << piece;
  }
}

TEST(Pieces, NoPieceStartsInsideAUtf8Character) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "\xE6\xBE\x84\xE9\xA1\xB5" "a\xF0\x9F\x98\x80";
  for (std::size_t piece = 16; piece <= 32; ++piece) {
    std::string joined;
    for (std::string_view p : split_pieces(text, piece)) {
      ASSERT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80) << "piece size " << piece;
      joined += p;
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(Pieces, ATextNoLongerThanOnePieceIsOnePiece) {
  EXPECT_EQ(split_pieces("", 16), std::vector<std::string_view>{""});
  EXPECT_EQ(split_pieces("0123456789abcdef", 16), std::vector<std::string_view>{"0123456789abcdef"});
  EXPECT_EQ(split_pieces("0123456789abcdefg", 16).size(), 2u);
}

}  // namespace
