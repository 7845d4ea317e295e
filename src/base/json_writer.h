// The one JSON writer behind every record and value writer.
//
// A `Writer` receives a stream of events (begin an object, a key, a string,
// end the object, ...) and turns them into compact text, pretty text, a byte
// count (the size of the compact text without building it) or a dynamic
// value. Records are written member by member in declaration order; a
// dynamic value's members come out in its own key order.
//
// Strings: the quotation mark and the reverse solidus are escaped, a control
// character below U+0020 is \b, \t, \n, \f, \r or \u00xx (lower-case hex);
// everything else, the solidus and non-ASCII included, is written as is.
// Numbers: integers in decimal; a double in the shortest digits that read
// back to the same double, keeping ".0" on a whole value without exponent.
//
// A writer is used by one thread at a time; writing never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace base::json {

class Writer {
 public:
  // Appends compact text to `out`.
  static Writer compact(std::string& out) { return Writer(Mode::compact, &out, nullptr); }
  // Appends pretty text (two-space indentation, no final line break) to `out`.
  static Writer pretty(std::string& out) { return Writer(Mode::pretty, &out, nullptr); }
  // Counts the bytes of the compact text and keeps nothing.
  static Writer counting() { return Writer(Mode::compact, nullptr, nullptr); }
  // Appends compact text to `out` only as far as its capacity reaches, so
  // that `out` is never reallocated (a buffer holding secrets must not leave
  // an unwiped copy behind); past that it only counts, and `fits()` is false.
  static Writer within(std::string& out) {
    Writer w(Mode::compact, &out, nullptr);
    w.bounded_ = true;
    return w;
  }
  // Appends compact text to `out` with the members of every object in
  // ascending byte order of their keys, whatever order they were written
  // in: the text that building a dynamic value and writing it compactly
  // gives, without building the value. A key's text must stay alive until
  // its object has ended.
  static Writer sorted(std::string& out) { return Writer(Mode::sorted, &out, nullptr); }
  // Builds a dynamic value in `out`.
  static Writer into(Value& out) { return Writer(Mode::value, nullptr, &out); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the object being written.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);
  // An array of small numbers, one per byte: what `begin_array`, `number`
  // for each byte and `end_array` write, in one pass. Byte strings (nonces,
  // ciphertexts) are written this way, and there are megabytes of them.
  void byte_array(std::span<const std::uint8_t> bytes);

  // Whether objects come out with their keys in byte order (`sorted`): a
  // writer of several members that hands them in that order spares the
  // writer moving them.
  bool sorts_keys() const { return mode_ == Mode::sorted; }

  // Bytes written so far (or counted).
  std::size_t size() const { return count_; }
  // False once a writer made by `within` has run out of room.
  bool fits() const { return !bounded_ || text_ != nullptr; }
  // The deepest nesting of arrays and objects written so far, the outermost
  // counting as one: what a reader's depth limit is held against.
  std::size_t deepest() const { return deepest_; }

 private:
  enum class Mode { compact, pretty, value, sorted };
  Writer(Mode mode, std::string* text, Value* value);

  // A bounded writer that has no room for `n` more bytes stops writing.
  bool room_for(std::size_t n) {
    if (bounded_ && text_->size() + n > text_->capacity()) text_ = nullptr;
    return text_ != nullptr;
  }
  // Every byte of a text passes here: kept inline even in a large unit of
  // compilation, where the compiler's own choice would call it. `fill`
  // writes exactly `n` bytes at the pointer it is given, straight into the
  // text's room (the library's own append is a call per piece).
  template <class Fill>
  [[gnu::always_inline]] void emit(std::size_t n, Fill&& fill) {
    count_ += n;
    if (!text_ || !room_for(n)) return;
    const std::size_t at = text_->size();
    text_->resize_and_overwrite(at + n, [&](char* p, std::size_t) {
      fill(p + at);
      return at + n;
    });
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    emit(s.size(), [s](char* p) { std::memcpy(p, s.data(), s.size()); });
  }
  [[gnu::always_inline]] void put(char c) {
    emit(1, [c](char* p) { *p = c; });
  }
  void before_value();
  void newline_indent(std::size_t level);
  void put_string(std::string_view s);
  // `put_string` of a text whose first `run` bytes need no escape and whose
  // next byte does.
  [[gnu::noinline]] void put_escaped(std::string_view s, std::size_t run);
  Value& slot();  // value mode: where the next value goes
  void open(bool object, Value* target);

  // Sorted mode: puts the members of the object just written, the last
  // `keys_` from `mark` on, in key order within the text.
  void sort_members(std::size_t mark);

  struct Level {
    bool object;
    std::size_t members = 0;
    Value* target = nullptr;  // value mode
    std::size_t mark = 0;     // sorted mode: the object's first entry in `keys_`
  };
  // Sorted mode: where each member of the open objects starts in the text
  // (its key's quotation mark), with the key as given. The key's text is the
  // caller's: the record and value writers hand in keys that live in their
  // tables or in the value being written, so they outlast their object.
  struct KeyAt {
    std::size_t at;
    std::string_view key;
  };

  Mode mode_;
  std::string* text_;
  Value* root_;
  std::size_t count_ = 0;
  std::size_t deepest_ = 0;
  bool after_key_ = false;
  bool bounded_ = false;
  std::string pending_key_;
  std::vector<Level> levels_;
  std::vector<KeyAt> keys_;
  std::vector<std::size_t> order_;
  std::string scratch_;
};

// Shortest text of a double that reads back to the same double, with ".0"
// kept on a whole value written without exponent.
std::string format_double(double d);

}  // namespace base::json
