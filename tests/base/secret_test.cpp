#include <gtest/gtest.h>

#include <string>

#include "base/secret.h"

namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(Wipe, ClearsTheWholeCapacityNotOnlyTheText) {
  std::string s(100, 'k');
  s.resize(10);  // 90 secret bytes now lie past the end, inside the capacity
  const char* block = s.data();
  const std::size_t capacity = s.capacity();
  base::wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), block);  // the block stays allocated and can be inspected
  EXPECT_TRUE(all_zero(block, capacity));
}

TEST(SecretString, MoveWipesTheInlineBufferLeftBehind) {
  // A short text lives inside the string object itself; a move copies it out
  // and would otherwise leave it standing in the moved-from object.
  base::SecretString a("pin 1234");
  base::SecretString b(std::move(a));
  EXPECT_EQ(b.view(), "pin 1234");
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(all_zero(a.buffer().data(), a.buffer().capacity()));

  base::SecretString c("another secret");
  c = std::move(b);
  EXPECT_EQ(c.view(), "pin 1234");
  EXPECT_TRUE(all_zero(b.buffer().data(), b.buffer().capacity()));
}

TEST(SecretString, GrowingKeepsTheTextAndReserveIsExact) {
  base::SecretString s;
  s.reserve(40);
  const char* block = s.buffer().data();
  s.append("0123456789");
  s.append("0123456789");
  EXPECT_EQ(s.buffer().data(), block);  // within the reserved capacity: no move
  for (int i = 0; i < 20; ++i) s.append("abcdefghij");
  EXPECT_EQ(s.size(), 220u);
  EXPECT_EQ(s.view().substr(0, 12), "012345678901");
  EXPECT_EQ(s.view().substr(210), "abcdefghij");
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(SecretBytes, HoldsCopiesAndClears) {
  const std::uint8_t raw[] = {1, 2, 3};
  base::SecretBytes a{std::span<const std::uint8_t>(raw)};
  base::SecretBytes b = a.clone();
  b[0] = 9;
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a.view(), std::string_view("\x01\x02\x03", 3));
  base::SecretBytes zeros(32);
  EXPECT_EQ(zeros.size(), 32u);
  EXPECT_EQ(zeros[31], 0);
  base::SecretBytes moved = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(moved.size(), 3u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
