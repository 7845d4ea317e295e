// How a long answer is cut for the page: its ASCII form reads as the same
// JSON value, and every piece of the inside of a JSON string reads as a
// string of its own, the pieces together giving the whole.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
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

// The ASCII form read one byte at a time, as the definition goes: the
// answer any cutting of the work into parts must give.
std::string ascii_one_by_one(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  auto escape = [&](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
  };
  std::size_t at = 0;
  while (at < text.size()) {
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, point = lead & 0x1F, least = 0x80;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3, point = lead & 0x0F, least = 0x800;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4, point = lead & 0x07, least = 0x10000;
    bool good = length != 0 && at + length <= text.size();
    for (std::size_t i = 1; good && i < length; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      good = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    good = good && point >= least && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
    if (!good) {
      escape(0xFFFD);
      ++at;
    } else if (point >= 0x10000) {
      escape(0xD800 + ((point - 0x10000) >> 10));
      escape(0xDC00 + ((point - 0x10000) & 0x3FF));
      at += length;
    } else {
      escape(point);
      at += length;
    }
  }
  return out;
}

// What a part's edge may fall beside or inside.
const char* const pieces_of_text[] = {
    "\xE6\xBE\x84\xE9\xA1\xB5",          // Chinese
    "\xC3\xA9",                          // two bytes
    "\xF0\x9F\x98\x80",                  // an emoji
    "\xF4\x8F\xBF\xBF",                  // U+10FFFF
    "\x80",                              // a lone continuation byte
    "\xE6\xBE",                          // a cut sequence
    "\xF0\x9F\x98",                      // a cut emoji
    "\xC0\xAF",                          // an overlong slash
    "\xE0\x80\xAF",                      // an overlong three-byte
    "\xF0\x80\x80\xAF",                  // an overlong four-byte
    "\xED\xA0\x80",                      // a surrogate written as UTF-8
    "\xF4\x90\x80\x80",                  // past U+10FFFF
    "\xF8\xFF\xFE",                      // never UTF-8
    "\xF5\x80\x80",                      // leads no sequence
    "\"k\":\"v\",",                      // ASCII
    "x",
};

// A text of `count` pieces picked by a fixed generator, with now and then a
// long run of Chinese (no ASCII byte to cut at) or of ASCII.
std::string mixed_text(std::size_t count, std::uint32_t seed) {
  std::mt19937 pick(seed);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t n = pick() % 40;
    if (n == 0) {
      for (int k = 0; k < 120; ++k) text += "\xE9\xA1\xB5";
    } else if (n == 1) {
      text += std::string(200 + pick() % 300, 'a');
    } else {
      text += pieces_of_text[n % std::size(pieces_of_text)];
    }
  }
  return text;
}

TEST(Pieces, TheAsciiFormIsTheSameHoweverTheWorkIsCutIntoParts) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"only Chinese", [] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += "\xE6\xBE\x84";
         return t;
       }()},
      {"only ASCII", std::string(1000, 'q')},
      {"a cut sequence before every ASCII byte", [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "\xE6\xBE" "a\xF0\x9F\x98" "b\xC3";
         return t;
       }()},
      {"a long Chinese run between ASCII", "ab" + [] {
         std::string t;
         for (int i = 0; i < 150; ++i) t += "\xE9\xA1\xB5\xF0\x9F\x98\x80";
         return t;
       }() + "cd\xED\xA0\x80" "e"},
      {"ends inside a sequence", std::string(40, 'z') + "\xF0\x9F\x98"},
      {"empty", ""},
  };
  for (std::uint32_t seed = 1; seed <= 4; ++seed) cases.push_back({"mixed", mixed_text(300, seed)});
  for (const auto& c : cases) {
    const std::string expected = ascii_one_by_one(c.text);
    EXPECT_EQ(ascii_json(c.text), expected) << c.name;
    for (std::size_t part = 1; part <= 70; ++part) {
      ASSERT_EQ(ascii_json(c.text, part), expected) << c.name << ", parts of " << part;
    }
    for (std::size_t part : {97u, 128u, 255u, 256u, 1000u, 4096u}) {
      ASSERT_EQ(ascii_json(c.text, part), expected) << c.name << ", parts of " << part;
    }
  }
}

TEST(Pieces, ALongAnswerTakesTheSameAsciiFormAsItsBytesOneByOne) {
  // Longer than the parts a long answer is cut into by default.
  const std::string text = mixed_text(200000, 7);
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  // Compared whole, so that a failure does not print megabytes.
  const std::string expected = ascii_one_by_one(text);
  const std::string ascii = ascii_json(text);
  EXPECT_EQ(ascii.size(), expected.size());
  EXPECT_TRUE(ascii == expected);
}

}  // namespace
