/*
 * Reads JSON through one pull interface, either straight from text or by walking a value that is
 * already parsed, so the same calling code can read both. A caller peeks at or takes the next
 * value; for a container it calls begin, then alternates next_element or next_key with a read of
 * the value that follows, until the answer is false and the level is closed. The open containers
 * form a stack limited by max_depth. The first failure stays in error_, and peek and the next
 * calls test it before going on, which stops the reads built on them. parse runs a text source
 * over a whole document and then asks finish whether anything is left.
 */
#include "base/json_source.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json_writer.h"

namespace base::json {

namespace {

// Escapes only the quotation mark and the backslash; a line break or other control character goes
// into the message as it is.
std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Scalars are named with their content, containers by kind alone, so a large array does not end up
// in a message. Types outside the JSON set read as "null", in line with ValueSource::peek, which
// answers Kind::null for them.
std::string describe(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // format_double gives a whole double a fraction, so 3.0 shows as `3.0` and cannot be mistaken
    // for the integer `3`.
    case T::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case T::string: return "string " + quoted_for_message(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "null";
  }
}

// Returns false in both cases so that callers can write `return fail(...)`. The position is worked
// out here, at the first failure only, which is why parsing code moves pos_ past an offending byte
// before calling.
bool Source::fail(std::string message) {
  if (!error_) error_ = message + where();
  return false;
}

// A container is named from its kind without being read. A scalar has to be taken first, because
// its content is part of the message; if it is itself malformed, that error is already recorded
// and stands instead of the type mismatch.
bool Source::invalid_type(std::string_view expected) {
  if (failed()) return false;
  auto kind = peek();
  if (!kind) return false;
  std::string what;
  switch (*kind) {
    case Kind::array: what = "sequence"; break;
    case Kind::object: what = "map"; break;
    default: {
      Value v;
      if (!take_value(v)) return false;
      what = describe(v);
    }
  }
  return fail("invalid type: " + what + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------- text

std::string TextSource::where() const {
  std::size_t line = 1, column = 0;
  std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void TextSource::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// On success pos_ rests on the first byte of the value. take_bool, take_raw and read_string depend
// on that. Peeking again changes nothing, since only white space is ever skipped.
std::optional<Kind> TextSource::peek() {
  if (failed()) return std::nullopt;
  skip_ws();
  if (pos_ >= text_.size()) {
    fail("EOF while parsing a value");
    return std::nullopt;
  }
  // The first byte alone settles the kind. `nul` therefore peeks as null and fails only when it is
  // taken.
  switch (text_[pos_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::number;
    default:
      ++pos_;
      fail("expected value");
      return std::nullopt;
  }
}

// Needs pos_ inside the text, which a successful peek ensures. What follows the word is not looked
// at: in `nullx` the x is left for the next separator check or for finish to refuse.
bool TextSource::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // One byte is consumed whichever letter was wrong, so the reported column marks the start of
    // the word.
    ++pos_;
    return fail("expected ident");
  }
  pos_ += word.size();
  return true;
}

bool TextSource::take_null() {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::null) return fail("expected null");
  return expect_literal("null");
}

bool TextSource::take_bool(bool& out) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::boolean) return fail("expected a boolean");
  // `out` is written before the rest of the word is checked, so it may have changed even when the
  // call fails.
  out = text_[pos_] == 't';
  return expect_literal(out ? "true" : "false");
}

// Checks the JSON grammar by hand and only then converts with from_chars, which by itself would
// accept forms such as `01` or `inf`. Non-negative integers come out unsigned, negative ones
// signed, everything else floating: 5 is unsigned, -5 signed, and 5.0, 5e0 and -0 are doubles. The
// byte after the number is left for the caller.
bool TextSource::take_number(Number& out) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::number) return fail("expected a number");
  const std::size_t start = pos_;
  const char* s = text_.data();
  const std::size_t n = text_.size();
  bool negative = false;
  if (s[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // Carries the bounds test for the scans below; the text is a view and need not end in a
  // terminator.
  auto digit = [&](std::size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
  if (!digit(pos_)) return fail("invalid number");
  const std::size_t int_start = pos_;
  // A leading zero must be the whole integer part: `0` and `0.5` pass, `01` does not.
  if (s[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return fail("invalid number");
  } else {
    while (digit(pos_)) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool integral = true;
  if (pos_ < n && s[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digit(pos_)) return fail("invalid number");
    while (digit(pos_)) ++pos_;
  }
  long long exp_value = 0;
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    integral = false;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) exp_negative = s[pos_++] == '-';
    if (!digit(pos_)) return fail("invalid number");
    while (digit(pos_)) {
      // Stops accumulating once the value reaches nine digits, so it stays at or below 999999999
      // and cannot overflow, while the remaining digits are still consumed. The capped value
      // serves only the magnitude estimate below; the conversion reads the text itself.
      if (exp_value < 100000000) exp_value = exp_value * 10 + (s[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exp_value = -exp_value;
  }
  // An integer that does not fit falls through to the double conversion instead of failing:
  // 18446744073709551615 stays unsigned, 18446744073709551616 becomes a double.
  if (integral && !negative) {
    std::uint64_t u;
    auto r = std::from_chars(s + int_start, s + int_end, u);
    if (r.ec == std::errc()) {
      out.rep = Number::Rep::unsigned_int;
      out.u = u;
      return true;
    }
  } else if (integral && negative && !(int_end - int_start == 1 && s[int_start] == '0')) {
    std::int64_t i;
    // Starts at the minus sign, not at int_start, so that -9223372036854775808 fits although its
    // digits alone would not.
    auto r = std::from_chars(s + start, s + int_end, i);
    if (r.ec == std::errc()) {
      out.rep = Number::Rep::signed_int;
      out.i = i;
      return true;
    }
  }
  // Every other number is a double; "-0" is the double -0.0.
  double d = 0;
  auto r = std::from_chars(s + start, s + pos_, d);
  // from_chars reports the same code for a number too large and one too close to zero, and leaves
  // d untouched, so the two must be told apart here.
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude:
    // the position of the first significant digit plus the exponent.
    long long magnitude = exp_value;
    std::size_t i = int_start;
    long long digits_before_point = static_cast<long long>(int_end - int_start);
    long long leading = 0;
    bool found = false;
    for (; i < pos_ && (digit(i) || s[i] == '.'); ++i) {
      if (s[i] == '.') continue;
      if (s[i] != '0') {
        found = true;
        break;
      }
      ++leading;
    }
    // 1e400 gives 400 + 1 - 0 = 401 and is refused. 0.001e-400 gives -400 + 1 - 3 = -402 and
    // becomes zero.
    magnitude += digits_before_point - leading;
    if (found && magnitude > 0) return fail("number out of range");
    // Underflow keeps the sign, so -1e-400 reads as -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail("number out of range");
  }
  out.rep = Number::Rep::floating;
  out.d = d;
  return true;
}

bool TextSource::read_hex4(unsigned& out) {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    char c = text_[pos_++];
    unsigned v;
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
    else return fail("invalid escape");
    out = out * 16 + v;
  }
  return true;
}

namespace {

// Expects a code point up to 0x10FFFF that is not a surrogate; read_string sees to both before
// calling. 0xE9 takes the two-byte form and becomes C3 A9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Past the end this answers 0, which is not a continuation byte, so a sequence cut off by the
  // end of the text is refused without further bounds tests.
  auto byte = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  unsigned c = byte(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  // Left over are stray continuation bytes 80 to BF, the leads C0 and C1, which could only start
  // overlong forms, and F5 and above, which would exceed U+10FFFF.
  return 0;
}

}  // namespace

// Callers must have seen the quotation mark, since the first byte is skipped unchecked. Each turn
// of the loop appends a plain run, then deals with the byte that stopped it. On failure `out`
// holds the part decoded so far.
bool TextSource::read_string(std::string& out) {
  // pos_ is at the opening quotation mark.
  ++pos_;
  out.clear();
  const std::size_t n = text_.size();
  while (true) {
    // A run of characters taken as they stand, valid UTF-8 sequences
    // included, appended at once: a text in Chinese then grows its string
    // once instead of three bytes at a time.
    std::size_t run = pos_;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0) break;
      pos_ += len;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= n) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0) return fail("invalid UTF-8 in string");
      out.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // An escape.
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Near the end of the text substr yields fewer than two characters, so a high surrogate
          // that is cut off there is also reported as lone.
          if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          unsigned low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

bool TextSource::take_string(std::string& out) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::string) return fail("expected a string");
  return read_string(out);
}

bool TextSource::take_string_as(std::string& out, std::string_view expected) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::string) return invalid_type(expected);
  return read_string(out);
}

// Must pass before each push onto levels_, which is a fixed array whose push_back checks no
// bounds. It also limits how deep value_into recurses.
bool TextSource::enter() {
  if (levels_.size() + 1 > static_cast<std::size_t>(max_depth)) return fail("recursion limit exceeded");
  return true;
}

bool TextSource::begin_array() {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::array) return fail("expected an array");
  ++pos_;
  if (!enter()) return false;
  // Sets only `object`; `first` keeps its default of true, so no comma is demanded before the
  // first element.
  levels_.push_back({false});
  return true;
}

bool TextSource::begin_object() {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::object) return fail("expected an object");
  ++pos_;
  if (!enter()) return false;
  levels_.push_back({true});
  return true;
}

// Needs an open array, because back() on an empty stack would index before the first level. After
// true the caller has to read the element, or the next call finds it where a comma should be.
std::optional<bool> TextSource::next_element() {
  if (failed()) return std::nullopt;
  Level& top = levels_.back();
  skip_ws();
  if (pos_ >= text_.size()) {
    fail("EOF while parsing a list");
    return std::nullopt;
  }
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    levels_.pop_back();
    return false;
  }
  // The closing bracket was tested above, so a `]` seen after the comma, as in `[1,]`, is a fault
  // of its own. `[,1]` passes here and fails in the following peek with "expected value".
  if (!top.first) {
    if (c != ',') {
      ++pos_;
      fail("expected `,` or `]`");
      return std::nullopt;
    }
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      fail("trailing comma");
      return std::nullopt;
    }
  }
  top.first = false;
  return true;
}

bool TextSource::take_byte_array(std::vector<std::uint8_t>& out) {
  // Accepts only what the element-by-element road accepts, with the same
  // result: white space where it may stand, integers without sign,
  // fraction, exponent or leading zero, none above 255, no trailing comma.
  // Anything else leaves the position where it was for that road.
  if (failed() || levels_.size() + 1 > static_cast<std::size_t>(max_depth)) return false;
  // Works on a local cursor; pos_ is assigned only on the two successful exits.
  const char* p = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (p < end && blank(*p)) ++p;
  if (p == end || *p != '[') return false;
  ++p;
  // A byte array holds no other bracket, so its end is the first `]`; every
  // element takes two characters at least, which bounds the room needed.
  const auto* close = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
  if (close == nullptr) return false;
  out.clear();
  // For `[1,2,3]` five characters lie before the bracket, and (5 + 1) / 2 = 3 is the exact count.
  // White space or longer numbers only make the estimate too large.
  out.reserve(static_cast<std::size_t>(close - p + 1) / 2);
  while (p < close && blank(*p)) ++p;
  if (p == close) {
    pos_ = static_cast<std::size_t>(close + 1 - text_.data());
    return true;
  }
  while (true) {
    // `close` stops every scan below, so nothing reads past the text.
    if (!digit(*p)) return false;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    // At most three digits are taken, and none after a zero. In `01` and `1000` a digit is
    // therefore still waiting at the test below, which refuses both.
    if (value != 0 && digit(*p)) {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (digit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (value > 255 || digit(*p) || *p == '.' || *p == 'e' || *p == 'E') return false;
    out.push_back(static_cast<std::uint8_t>(value));
    // After a comma the loop returns to the digit test, where the `]` of `[1,]` is refused.
    if (*p == ',') {
      ++p;
    } else {
      while (p < close && blank(*p)) ++p;
      if (p == close) break;
      if (*p != ',') return false;
      ++p;
    }
    while (p < close && blank(*p)) ++p;
  }
  pos_ = static_cast<std::size_t>(close + 1 - text_.data());
  return true;
}

// Follows the separator rules of next_element, then reads the key and its colon, leaving pos_ just
// past the colon. The member's value must be read next. Repeated keys are handed out each time;
// what to do with them is up to the caller.
std::optional<bool> TextSource::next_key(std::string& key) {
  if (failed()) return std::nullopt;
  Level& top = levels_.back();
  skip_ws();
  if (pos_ >= text_.size()) {
    fail("EOF while parsing an object");
    return std::nullopt;
  }
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    levels_.pop_back();
    return false;
  }
  if (!top.first) {
    if (c != ',') {
      ++pos_;
      fail("expected `,` or `}`");
      return std::nullopt;
    }
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      fail("trailing comma");
      return std::nullopt;
    }
  }
  top.first = false;
  // Only the way through a comma can arrive here at the end of the text, as in `{"a":1,`.
  if (pos_ >= text_.size()) {
    fail("EOF while parsing an object");
    return std::nullopt;
  }
  if (text_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
    return std::nullopt;
  }
  if (!read_string(key)) return std::nullopt;
  skip_ws();
  if (pos_ >= text_.size()) {
    fail("EOF while parsing an object");
    return std::nullopt;
  }
  if (text_[pos_] != ':') {
    ++pos_;
    fail("expected `:`");
    return std::nullopt;
  }
  ++pos_;
  return true;
}

// Recursive builder behind take_value and skip. The begin calls apply the depth limit, so nesting
// cannot exhaust the call stack unchecked. On failure `out` may hold a partly built container.
bool TextSource::value_into(Value& out) {
  auto k = peek();
  if (!k) return false;
  switch (*k) {
    case Kind::null:
      out = nullptr;
      return take_null();
    case Kind::boolean: {
      bool b;
      if (!take_bool(b)) return false;
      out = b;
      return true;
    }
    case Kind::number: {
      Number num;
      if (!take_number(num)) return false;
      // The stored type follows the representation, so an integer is not turned into a double on
      // its way into the value.
      if (num.rep == Number::Rep::unsigned_int) out = num.u;
      else if (num.rep == Number::Rep::signed_int) out = num.i;
      else out = num.d;
      return true;
    }
    case Kind::string: {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Kind::array: {
      if (!begin_array()) return false;
      out = Value::array();
      while (true) {
        auto more = next_element();
        if (!more) return false;
        if (!*more) return true;
        Value element;
        if (!value_into(element)) return false;
        out.push_back(std::move(element));
      }
    }
    case Kind::object: {
      if (!begin_object()) return false;
      out = Value::object();
      std::string key;
      while (true) {
        auto more = next_key(key);
        if (!more) return false;
        if (!*more) return true;
        Value member;
        if (!value_into(member)) return false;
        out[key] = std::move(member);  // a repeated key keeps the later value
      }
    }
  }
  return false;
}

bool TextSource::take_value(Value& out) { return value_into(out); }

// Builds the value and drops it, so skipped text is checked as strictly as text that is kept, at
// the same cost.
bool TextSource::skip() {
  Value ignored;
  return value_into(ignored);
}

bool TextSource::take_raw(std::string& out) {
  // Peeking first moves pos_ past leading white space, which keeps it out of the copy. Spacing and
  // repeated keys inside the value are preserved: ` {"a" : 1}` yields `{"a" : 1}`.
  if (!peek()) return false;
  std::size_t start = pos_;
  if (!skip()) return false;
  out.assign(text_.substr(start, pos_ - start));
  return true;
}

// Reading a value stops at its last byte, so without this call `1 2` would pass as 1.
bool TextSource::finish() {
  if (failed()) return false;
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    return fail("trailing characters");
  }
  return true;
}

// ---------------------------------------------------------------- value

const Value* ValueSource::take() {
  // Hands out the pending value once. Until next_element or next_key sets another, peek answers
  // empty, so callers peek before they dereference the result.
  const Value* v = next_;
  next_ = nullptr;
  return v;
}

std::optional<Kind> ValueSource::peek() {
  if (failed() || !next_) return std::nullopt;
  using T = Value::value_t;
  switch (next_->type()) {
    case T::boolean: return Kind::boolean;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: return Kind::number;
    case T::string: return Kind::string;
    case T::array: return Kind::array;
    case T::object: return Kind::object;
    default: return Kind::null;
  }
}

bool ValueSource::take_null() {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::null) return fail("expected null");
  take();
  return true;
}

bool ValueSource::take_bool(bool& out) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::boolean) return fail("expected a boolean");
  out = take()->get<bool>();
  return true;
}

bool ValueSource::take_number(Number& out) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::number) return fail("expected a number");
  const Value* v = take();
  if (v->is_number_unsigned()) {
    out.rep = Number::Rep::unsigned_int;
    out.u = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    std::int64_t i = v->get<std::int64_t>();
    // A non-negative integer stored as signed is reported as unsigned, the form TextSource gives
    // for the same number, so readers see 5 alike from both sources.
    if (i >= 0) {
      out.rep = Number::Rep::unsigned_int;
      out.u = static_cast<std::uint64_t>(i);
    } else {
      out.rep = Number::Rep::signed_int;
      out.i = i;
    }
  } else {
    double d = v->get<double>();
    // A value built in code can hold an infinity or NaN, which JSON text cannot express; it is
    // refused here as an overflowing literal is there.
    if (!std::isfinite(d)) return fail("number out of range");
    out.rep = Number::Rep::floating;
    out.d = d;
  }
  return true;
}

bool ValueSource::take_string(std::string& out) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::string) return fail("expected a string");
  out = take()->get_ref<const std::string&>();
  return true;
}

bool ValueSource::take_value(Value& out) {
  if (!peek()) return false;
  out = *take();
  return true;
}

bool ValueSource::take_raw(std::string& out) {
  if (!peek()) return false;
  // There is no original text to copy, so the value is written anew: spacing differs from what a
  // text source would hand over, and the result is always compact.
  out = compact(*take());
  return true;
}

bool ValueSource::skip() {
  if (!peek()) return false;
  take();
  return true;
}

bool ValueSource::begin_array() {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::array) return fail("expected an array");
  // levels_ is a vector here and could grow further; the limit is the same as for text, so both
  // sources refuse the same depth.
  if (levels_.size() + 1 > static_cast<std::size_t>(max_depth)) return fail("recursion limit exceeded");
  levels_.push_back({take(), 0, {}});
  return true;
}

bool ValueSource::begin_object() {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::object) return fail("expected an object");
  if (levels_.size() + 1 > static_cast<std::size_t>(max_depth)) return fail("recursion limit exceeded");
  const Value* v = take();
  // The stored pointer and iterator refer into the caller's value, which must stay alive and
  // unchanged while it is read.
  levels_.push_back({v, 0, v->begin()});
  return true;
}

std::optional<bool> ValueSource::next_element() {
  if (failed()) return std::nullopt;
  Level& top = levels_.back();
  if (top.index >= top.container->size()) {
    levels_.pop_back();
    return false;
  }
  // Points at the element without copying it. Asking for another element before reading this one
  // replaces it, whereas a text source would stop at the unread value.
  next_ = &(*top.container)[top.index++];
  return true;
}

std::optional<bool> ValueSource::next_key(std::string& key) {
  if (failed()) return std::nullopt;
  Level& top = levels_.back();
  if (top.it == top.container->end()) {
    levels_.pop_back();
    return false;
  }
  key = top.it.key();
  // Key and value are fetched before the iterator moves on; the pointer refers to the member
  // itself, so advancing does not disturb it.
  next_ = &top.it.value();
  ++top.it;
  return true;
}

// ---------------------------------------------------------------- value helpers

std::expected<Value, std::string> parse(std::string_view text) {
  TextSource source(text);
  Value v;
  // finish runs only when the value was read, so the message returned belongs to the first fault
  // in the text.
  if (!source.take_value(v) || !source.finish()) return std::unexpected(source.error());
  return v;
}

bool equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  auto integral = [](const Value& v) { return v.is_number_unsigned() || v.is_number_integer(); };
  if (integral(a) && integral(b)) {
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // Mixed widths are equal only for the same non-negative value.
      std::int64_t i = a.is_number_integer() ? a.get<std::int64_t>() : b.get<std::int64_t>();
      std::uint64_t u = a.is_number_unsigned() ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
      return i >= 0 && static_cast<std::uint64_t>(i) == u;
    }
    return a == b;
  }
  // Integer pairs were answered above, so an integer and a double are unequal even at the same
  // value: 1 differs from 1.0.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    // Compares as doubles do: 0.0 equals -0.0, and NaN differs from itself.
    case T::number_float: return a.get<double>() == b.get<double>();
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      // Walks both objects side by side, so members have to come in the same order. The size test
      // above is what lets ib advance without an end test of its own.
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Gives an integer the stored type that reading it from text would give: 5 becomes unsigned, -5
// stays signed.
Value number(std::int64_t v) {
  if (v >= 0) return Value(static_cast<std::uint64_t>(v));
  return Value(v);
}

}  // namespace base::json
