#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace base::json {

std::string format_double(double d) {
  // Non-finite doubles never enter: every reader refuses them. Should code
  // ever produce one, null is written rather than text no reader accepts.
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".e") != std::string::npos) return s;
  // A whole value in plain digits. Past 2^53 the plain form spells out the
  // double's exact value (2^64 as 18446744073709551616), digits that are not
  // the shortest ones: then the shortest digits are written with an exponent.
  char sci[64];
  auto [sci_end, sci_ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::string_view mantissa(sci, static_cast<std::size_t>(std::find(sci, sci_end, 'e') - sci));
  const std::size_t shortest = mantissa.size() - (mantissa.find('.') == std::string_view::npos ? 0 : 1) -
                               (mantissa.front() == '-' ? 1 : 0);
  const std::size_t plain = s.find_last_not_of('0') + 1 - (s.front() == '-' ? 1 : 0);
  if (plain > shortest) return std::string(sci, sci_end);
  s += ".0";
  return s;
}

namespace {

// The length of the leading run of `s` that a JSON string holds as it is:
// no quotation mark, reverse solidus or control character. Eight bytes at a
// time; nearly every text of a record is such a run from end to end.
std::size_t plain_prefix(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // A byte below 0x20, or equal to '"' or '\\', sets its high bit here.
  const auto escaped = [&](std::uint64_t v) {
    return ((v - ones * 0x20) & ~v & highs) | has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\'));
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    if (escaped(v)) break;
  }
  // The last bytes of a text of eight or more, as the eight that end it,
  // when every block before them was plain.
  if (i < s.size() && i + 8 > s.size() && s.size() >= 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + s.size() - 8, 8);
    if (!escaped(v)) return s.size();
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

Writer::Writer(Mode mode, std::string* text, Value* value) : mode_(mode), text_(text), root_(value) {}

void Writer::newline_indent(std::size_t level) {
  put('\n');
  for (std::size_t i = 0; i < level; ++i) put("  ");
}

void Writer::before_value() {
  if (mode_ == Mode::value || levels_.empty()) return;
  if (after_key_) {
    after_key_ = false;
    return;
  }
  Level& top = levels_.back();  // an array element
  if (top.members++ > 0) put(',');
  if (mode_ == Mode::pretty) newline_indent(levels_.size());
}

Value& Writer::slot() {
  if (levels_.empty()) return *root_;
  Level& top = levels_.back();
  ++top.members;
  if (top.object) return (*top.target)[pending_key_];
  top.target->push_back(nullptr);
  return top.target->back();
}

void Writer::key(std::string_view k) {
  if (mode_ == Mode::value) {
    pending_key_.assign(k);
    return;
  }
  Level& top = levels_.back();
  if (top.members++ > 0) put(',');
  if (mode_ == Mode::pretty) newline_indent(levels_.size());
  if (mode_ == Mode::sorted) keys_.push_back({text_->size(), k});
  after_key_ = true;
  if (mode_ != Mode::pretty && plain_prefix(k) == k.size()) {
    emit(k.size() + 3, [k](char* p) {
      *p = '"';
      std::memcpy(p + 1, k.data(), k.size());
      p[k.size() + 1] = '"';
      p[k.size() + 2] = ':';
    });
    return;
  }
  put_string(k);
  put(mode_ == Mode::pretty ? std::string_view(": ") : std::string_view(":"));
}

void Writer::open(bool object, Value* target) {
  levels_.push_back({object, 0, target, keys_.size()});
  deepest_ = std::max(deepest_, levels_.size());
}

void Writer::begin_object() {
  if (mode_ == Mode::value) {
    Value& v = slot();
    v = Value::object();
    open(true, &v);
    return;
  }
  before_value();
  put('{');
  open(true, nullptr);
}

void Writer::begin_array() {
  if (mode_ == Mode::value) {
    Value& v = slot();
    v = Value::array();
    open(false, &v);
    return;
  }
  before_value();
  put('[');
  open(false, nullptr);
}

void Writer::end_object() {
  Level top = levels_.back();
  levels_.pop_back();
  if (mode_ == Mode::value) return;
  if (mode_ == Mode::pretty && top.members > 0) newline_indent(levels_.size());
  if (mode_ == Mode::sorted) sort_members(top.mark);
  put('}');
}

void Writer::sort_members(std::size_t mark) {
  const auto from = keys_.begin() + static_cast<std::ptrdiff_t>(mark);
  auto by_key = [](const KeyAt& a, const KeyAt& b) { return a.key < b.key; };
  if (keys_.size() - mark < 2 || std::is_sorted(from, keys_.end(), by_key)) {
    keys_.resize(mark);
    return;
  }
  // Each member runs from its key to the comma before the next one (the
  // last to the end of the text so far); nested objects are in order
  // already, so whole members move.
  const std::size_t first = keys_[mark].at, end = text_->size();
  auto stop = [&](std::size_t i) { return i + 1 < keys_.size() ? keys_[i + 1].at - 1 : end; };
  order_.clear();
  for (std::size_t i = mark; i < keys_.size(); ++i) order_.push_back(i);
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return keys_[a].key < keys_[b].key; });
  scratch_.clear();
  for (std::size_t i : order_) {
    if (!scratch_.empty()) scratch_.push_back(',');
    scratch_.append(*text_, keys_[i].at, stop(i) - keys_[i].at);
  }
  text_->replace(first, end - first, scratch_);
  keys_.resize(mark);
}

void Writer::end_array() {
  Level top = levels_.back();
  levels_.pop_back();
  if (mode_ == Mode::value) return;
  if (mode_ == Mode::pretty && top.members > 0) newline_indent(levels_.size());
  put(']');
}

void Writer::null() {
  if (mode_ == Mode::value) {
    slot() = nullptr;
    return;
  }
  before_value();
  put("null");
}

void Writer::boolean(bool b) {
  if (mode_ == Mode::value) {
    slot() = b;
    return;
  }
  before_value();
  put(b ? std::string_view("true") : std::string_view("false"));
}

void Writer::number(std::uint64_t n) {
  if (mode_ == Mode::value) {
    slot() = n;
    return;
  }
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
  if (mode_ != Mode::compact && mode_ != Mode::sorted) {
    begin_array();
    for (std::uint8_t b : bytes) number(static_cast<std::uint64_t>(b));
    end_array();
    return;
  }
  before_value();
  deepest_ = std::max(deepest_, levels_.size() + 1);
  // Each byte's decimal digits, as many as it has, then a comma.
  static constexpr auto digits = [] {
    std::array<std::array<char, 4>, 256> out{};
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) out[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) out[b][n++] = static_cast<char>('0' + b / 10 % 10);
      out[b][n++] = static_cast<char>('0' + b % 10);
      out[b][3] = static_cast<char>(n);
    }
    return out;
  }();
  // The brackets, a comma between bytes and one digit for each, then one
  // more for each byte from 10 and one more from 100: counted without a
  // table, so that the loop runs many bytes at a time (a backup's size is
  // counted over every ciphertext byte of the vault).
  std::size_t length = 2 + (bytes.empty() ? 0 : 2 * bytes.size() - 1);
  for (std::size_t i = 0; i < bytes.size();) {
    // Sums of at most 2 * 65536 fit the 32-bit lanes the loop runs in.
    const std::size_t stop = std::min(bytes.size(), i + 65536);
    std::uint32_t part = 0;
    for (; i < stop; ++i) part += static_cast<std::uint32_t>(bytes[i] >= 10) + static_cast<std::uint32_t>(bytes[i] >= 100);
    length += part;
  }
  emit(length, [&](char* p) {
    *p++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) *p++ = ',';
      const auto& d = digits[bytes[i]];
      for (int k = 0; k < d[3]; ++k) *p++ = d[k];
    }
    *p = ']';
  });
}

void Writer::number(std::int64_t n) {
  if (n >= 0) return number(static_cast<std::uint64_t>(n));
  if (mode_ == Mode::value) {
    slot() = n;
    return;
  }
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void Writer::number(double d) {
  if (mode_ == Mode::value) {
    slot() = d;
    return;
  }
  before_value();
  put(format_double(d));
}

void Writer::string(std::string_view s) {
  if (mode_ == Mode::value) {
    slot() = std::string(s);
    return;
  }
  before_value();
  put_string(s);
}


void Writer::put_string(std::string_view s) {
  const std::size_t run = plain_prefix(s);
  if (run != s.size()) return put_escaped(s, run);
  emit(s.size() + 2, [s](char* p) {
    *p = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
  });
}

void Writer::put_escaped(std::string_view s, std::size_t run) {
  static constexpr char hex[] = "0123456789abcdef";
  put('"');
  put(s.substr(0, run));
  for (std::size_t i = run; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\t': put("\\t"); break;
      case '\n': put("\\n"); break;
      case '\f': put("\\f"); break;
      case '\r': put("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        put(std::string_view(esc, 6));
      }
    }
  }
  put(s.substr(run));
  put('"');
}

void Writer::value(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: null(); return;
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_unsigned: number(v.get<std::uint64_t>()); return;
    case T::number_integer: number(v.get<std::int64_t>()); return;
    case T::number_float: number(v.get<double>()); return;
    case T::string: string(v.get_ref<const std::string&>()); return;
    case T::binary: null(); return;  // never produced by our readers
    case T::array:
      begin_array();
      for (const Value& e : v) value(e);
      end_array();
      return;
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      return;
  }
}

std::string compact(const Value& v) {
  std::string out;
  Writer::compact(out).value(v);
  return out;
}

std::string pretty(const Value& v) {
  std::string out;
  Writer::pretty(out).value(v);
  return out;
}

void append_compact(std::string& out, const Value& v) { Writer::compact(out).value(v); }

std::size_t compact_size(const Value& v) {
  Writer w = Writer::counting();
  w.value(v);
  return w.size();
}

}  // namespace base::json
