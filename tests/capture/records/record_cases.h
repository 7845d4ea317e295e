// One table runner for the JSON forms of the capture records.
//
// Each case is read in every reading form (text, bytes without a closing NUL,
// the buffered text of an enclosing document, a parsed value borrowed and
// taken over). A case that reads must give the expected compact text in every
// form, and what it reads must come back the same through the pretty, value
// and counting writers. A case that fails must fail with the expected reader
// text: exactly on a parsed value, followed by the position on text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace capture_test {

struct Case {
  const char* name;
  std::string text;
  // The compact text read, or "ERROR " and the reader's text.
  std::string expected;
  // Where a parsed value reads otherwise (a repeated key: the later wins).
  std::optional<std::string> via_value = std::nullopt;
};

inline constexpr std::string_view error_prefix = "ERROR ";

template <class T>
std::expected<T, std::string> read_buffered(const std::string& text) {
  // The vault's record reader keeps a member's text when it comes before the
  // member that says how to read it, and reads it afterwards.
  std::string document = "[" + text + "]";
  base::json::TextSource s(document);
  std::string raw;
  if (!s.begin_array() || !s.next_element().value_or(false) || !s.take_raw(raw)) return std::unexpected(s.error());
  return base::json::from_text<T>(raw);
}

template <class T>
void expect_read(const char* name, const char* form, const std::expected<T, std::string>& got,
                 const std::string& expected, bool positioned) {
  if (expected.starts_with(error_prefix)) {
    std::string message = expected.substr(error_prefix.size());
    if (got) {
      ADD_FAILURE() << name << " [" << form << "]: read " << base::json::to_compact(*got) << "\n  expected: " << message;
    } else if (positioned) {
      EXPECT_TRUE(got.error().starts_with(message + " at line ")) << name << " [" << form << "]\n  got:      " << got.error()
                                                                   << "\n  expected: " << message << " at line …";
    } else {
      EXPECT_EQ(got.error(), message) << name << " [" << form << "]";
    }
    return;
  }
  if (!got) {
    ADD_FAILURE() << name << " [" << form << "]: " << got.error() << "\n  expected: " << expected;
    return;
  }
  const T& record = *got;
  EXPECT_EQ(base::json::to_compact(record), expected) << name << " [" << form << "]";
  if (!positioned) return;  // the writers are checked once, on the text form
  EXPECT_EQ(base::json::compact_size_of(record), expected.size()) << name << " [counting]";
  auto from_pretty = base::json::from_text<T>(base::json::to_pretty(record));
  EXPECT_TRUE(from_pretty && base::json::to_compact(*from_pretty) == expected) << name << " [pretty round trip]";
  base::json::Value value = base::json::to_value(record);
  auto parsed = base::json::parse(expected);
  EXPECT_TRUE(parsed && base::json::equal(value, *parsed)) << name << " [value writer]: " << base::json::compact(value);
  auto from_value = base::json::from_value<T>(value);
  EXPECT_TRUE(from_value && base::json::to_compact(*from_value) == expected) << name << " [value round trip]";
}

template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    expect_read<T>(c.name, "text", base::json::from_text<T>(c.text), c.expected, true);
    std::vector<char> bytes(c.text.begin(), c.text.end());
    expect_read<T>(c.name, "bytes", base::json::from_text<T>(std::string_view(bytes.data(), bytes.size())), c.expected,
                   true);
    expect_read<T>(c.name, "buffered", read_buffered<T>(c.text), c.expected, true);

    const std::string& expected_value = c.via_value ? *c.via_value : c.expected;
    auto value = base::json::parse(c.text);
    ASSERT_TRUE(value) << c.name << ": " << value.error();
    expect_read<T>(c.name, "value", base::json::from_value<T>(*value), expected_value, false);
    expect_read<T>(c.name, "owned value", base::json::from_value<T>(std::move(*value)), expected_value, false);
  }
}

}  // namespace capture_test
