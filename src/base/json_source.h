// Pull readers of JSON: one over text (strict, streaming, no DOM) and one
// over an already parsed dynamic value. Typed records are read through the
// `Source` interface, so every reading form of a record accepts the same
// inputs and builds the same record.
//
// A source keeps its first failure: once a call returns false (or an empty
// optional) the source has failed, `error()` holds the description and every
// later call fails too. Text sources add "at line L column C" to it.
//
// A source is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace base::json {

enum class Kind { null, boolean, number, string, array, object };

struct Number {
  enum class Rep { unsigned_int, signed_int, floating };
  Rep rep = Rep::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value, without taking it.
  virtual std::optional<Kind> peek() = 0;
  virtual bool take_null() = 0;
  virtual bool take_bool(bool& out) = 0;
  virtual bool take_number(Number& out) = 0;
  virtual bool take_string(std::string& out) = 0;
  // The next value when it is a string; any other value is taken and fails
  // with "invalid type: <what it is>, expected <expected>" (`invalid_type`).
  virtual bool take_string_as(std::string& out, std::string_view expected) {
    auto k = peek();
    if (!k) return false;
    if (*k != Kind::string) return invalid_type(expected);
    return take_string(out);
  }
  // The next value as a dynamic value (a repeated key: the last one wins).
  virtual bool take_value(Value& out) = 0;
  // The compact text of the next value, for readers that buffer content and
  // read it later; a text source hands over the value's own text.
  virtual bool take_raw(std::string& out) = 0;
  virtual bool skip() = 0;

  virtual bool begin_array() = 0;
  // After begin_array: true when another element follows (read it next),
  // false when the array has ended (it is then closed).
  virtual std::optional<bool> next_element() = 0;
  virtual bool begin_object() = 0;
  // After begin_object: true with the member's key when a member follows
  // (read its value next), false when the object has ended.
  virtual std::optional<bool> next_key(std::string& key) = 0;

  // A short road for the commonest array of the stored formats, a byte
  // string written as decimal numbers from 0 to 255: takes the whole array
  // into `out` and answers true when the next value is exactly that.
  // Otherwise it takes nothing, records no failure and answers false, and
  // the caller reads the value element by element, which finds and names
  // any fault as it always does. `out` may have been changed either way.
  virtual bool take_byte_array(std::vector<std::uint8_t>& /*out*/) { return false; }

  // Records a failure (the first one wins) and returns false.
  bool fail(std::string message);
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

  // Takes the next value and fails with "invalid type: <what it is>,
  // expected <expected>".
  bool invalid_type(std::string_view expected);

 protected:
  virtual std::string where() const { return {}; }
  std::optional<std::string> error_;
};

// Reads a complete document from text or bytes; `finish` checks that only
// white space follows the value.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  std::optional<Kind> peek() override;
  bool take_null() override;
  bool take_bool(bool& out) override;
  bool take_number(Number& out) override;
  bool take_string(std::string& out) override;
  // Reads the string with one look at what comes next, where the base looks
  // twice: a record's texts are most of what a load reads.
  bool take_string_as(std::string& out, std::string_view expected) override;
  bool take_value(Value& out) override;
  bool take_raw(std::string& out) override;
  bool skip() override;
  bool begin_array() override;
  std::optional<bool> next_element() override;
  bool begin_object() override;
  std::optional<bool> next_key(std::string& key) override;
  bool take_byte_array(std::vector<std::uint8_t>& out) override;

  bool finish();

 protected:
  std::string where() const override;

 private:
  void skip_ws();
  bool expect_literal(std::string_view word);
  bool read_string(std::string& out);
  bool read_hex4(unsigned& out);
  bool enter();
  bool value_into(Value& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  struct Level {
    bool object = false;
    bool first = true;
  };
  // The open arrays and objects, innermost last. Never deeper than
  // `max_depth`, so held in place: a document read costs no allocation for
  // them (a vault's load reads tens of thousands).
  class Levels {
   public:
    std::size_t size() const { return size_; }
    void push_back(Level level) { levels_[size_++] = level; }
    void pop_back() { --size_; }
    Level& back() { return levels_[size_ - 1]; }

   private:
    std::array<Level, static_cast<std::size_t>(max_depth)> levels_;
    std::size_t size_ = 0;
  };
  Levels levels_;
};

// Walks a dynamic value that the caller keeps alive.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : next_(&root) {}

  std::optional<Kind> peek() override;
  bool take_null() override;
  bool take_bool(bool& out) override;
  bool take_number(Number& out) override;
  bool take_string(std::string& out) override;
  bool take_value(Value& out) override;
  bool take_raw(std::string& out) override;
  bool skip() override;
  bool begin_array() override;
  std::optional<bool> next_element() override;
  bool begin_object() override;
  std::optional<bool> next_key(std::string& key) override;

 private:
  const Value* take();
  const Value* next_;
  struct Level {
    const Value* container;
    std::size_t index = 0;
    Value::const_iterator it;
  };
  std::vector<Level> levels_;
};

// How an unexpected value is named in "invalid type: ..." descriptions.
std::string describe(const Value& v);

}  // namespace base::json
