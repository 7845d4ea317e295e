// A web command's answer on its way into the reply envelope: a dynamic JSON
// value, or the compact text of one, already written.
//
// The answers that carry the whole memory (a `Snapshot` of some 20 MB at
// 10,000 records) are written straight from the records as text with every
// object's keys in byte order, the form a dynamic value gives: building that
// value, copying it into the envelope and writing it out took several times
// longer than the command itself.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace http {

class Data {
 public:
  // Any dynamic value, or what makes one (null, a bool, a number, a text).
  template <class T>
    requires std::constructible_from<base::json::Value, T&&>
  Data(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit on purpose

  // `text` must be what `base::json::compact` gives for some value: compact,
  // keys in ascending byte order at every level.
  static Data written(std::string text) {
    Data d(nullptr);
    d.value_.reset();
    d.text_ = std::move(text);
    return d;
  }

  // The compact text, appended to `out`.
  void append_compact(std::string& out) const;
  std::string compact() const {
    std::string out;
    append_compact(out);
    return out;
  }
  // The compact text, taken out of an answer written as text (which is left
  // empty); none for a dynamic value.
  std::optional<std::string> take_written() && {
    if (value_) return std::nullopt;
    return std::move(text_);
  }
  // The answer as a dynamic value (read back from the text when it was
  // written as text).
  base::json::Value value() const;

 private:
  std::optional<base::json::Value> value_;
  std::string text_;
};

}  // namespace http
