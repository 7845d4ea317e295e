// Typed records over the JSON readers and writers.
//
// A record type declares its key table once, as a `Schema` specialisation:
// the fields in declaration order, each with its JSON key, member, presence
// rule and write rule. From that table come every reading form (text,
// bytes, a parsed value borrowed or taken over, buffered content; object and
// array forms) and every writing form (compact, pretty, counted, into a
// value), so no record spells out its own reader.
//
// Reading follows one set of rules. Object form: members in input order; an
// unknown key fails at once (listing the record's keys), a repeated key fails
// at once; after the object, the first required field that was absent fails
// ("missing field `k`") and the others are filled in declaration order.
// Array form: the values in declaration order; a missing position of a
// required or optional field fails ("invalid length N, expected struct T with
// M elements"), other missing positions take their defaults, and extra
// elements fail ("invalid length N, expected fewer elements in array").
// Nothing is converted: a number is never text, a string never trimmed.
//
// The failure texts are fixed in this file because pages and later records
// quote them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_source.h"
#include "base/json_writer.h"

namespace base::json {

// ------------------------------------------------------------ reader texts

inline std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
inline std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count);
inline std::string invalid_length(std::size_t got, std::string_view expected) {
  return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}
inline std::string struct_with(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + " elements";
}
inline constexpr std::string_view fewer_elements = "fewer elements in array";

// ------------------------------------------------------------ key tables

enum class Presence {
  required,      // absent key, null (unless free JSON) or missing position fails
  optional,      // absent key or null: none; missing position fails
  optional_none, // absent key, null or missing position: none
  defaulted,     // absent key or missing position: the default; null fails
};

enum class Emit {
  always,        // an optional that is none is written as null
  omit_none,     // left out when none
  omit_empty,    // left out when empty
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  Emit emit = Emit::always;
  M (*make_default)() = nullptr;  // defaulted fields; nullptr: an empty value
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Presence presence, Emit emit = Emit::always,
                            M (*make_default)() = nullptr) {
  return {key, member, presence, emit, make_default};
}

// Specialise for every record: `name`, `fields` (a tuple of `Field`), and
// optionally `skip_unknown = true` for a record that ignores unknown keys.
template <class R>
struct Schema;

template <class R>
concept Record = requires { Schema<R>::fields; Schema<R>::name; };

// ------------------------------------------------------------ value codecs

// Codec<T>::read(Source&, T&) -> bool and Codec<T>::write(Writer&, const T&).
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Source& s, std::string& out) { return s.take_string_as(out, "a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Source& s, bool& out) {
    auto k = s.peek();
    if (!k) return false;
    if (*k != Kind::boolean) return s.invalid_type("a boolean");
    return s.take_bool(out);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Integers of a fixed width: "u64", "u32", "u8", "i64".
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct Codec<I> {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else return "i32";
  }
  static bool read(Source& s, I& out) {
    auto k = s.peek();
    if (!k) return false;
    if (*k != Kind::number) return s.invalid_type(name());
    Number n;
    if (!s.take_number(n)) return false;
    if (n.rep == Number::Rep::floating) {
      return s.fail("invalid type: floating point `" + format_double(n.d) + "`, expected " + std::string(name()));
    }
    if (n.rep == Number::Rep::unsigned_int) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return s.fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " + std::string(name()));
      out = static_cast<I>(n.u);
      return true;
    }
    if constexpr (std::is_unsigned_v<I>) {
      return s.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(name()));
    } else {
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
        return s.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(name()));
      out = static_cast<I>(n.i);
      return true;
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.number(static_cast<std::uint64_t>(v));
    else w.number(static_cast<std::int64_t>(v));
  }
};

template <>
struct Codec<double> {
  static bool read(Source& s, double& out) {
    auto k = s.peek();
    if (!k) return false;
    if (*k != Kind::number) return s.invalid_type("f64");
    Number n;
    if (!s.take_number(n)) return false;
    out = n.rep == Number::Rep::floating ? n.d
          : n.rep == Number::Rep::unsigned_int ? static_cast<double>(n.u)
                                                : static_cast<double>(n.i);
    return true;
  }
  static void write(Writer& w, double v) { w.number(v); }
};

// Free JSON: any value, null included.
template <>
struct Codec<Value> {
  static bool read(Source& s, Value& out) { return s.take_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// An optional value: null reads as none; anything else as the inner type.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Source& s, std::optional<T>& out) {
    auto k = s.peek();
    if (!k) return false;
    if (*k == Kind::null) {
      out.reset();
      return s.take_null();
    }
    T inner{};
    if (!Codec<T>::read(s, inner)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

// A list: a JSON array read element by element; null fails.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::size_t first_room = 4;
  static bool read(Source& s, std::vector<T>& out) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (s.take_byte_array(out)) return true;
    }
    auto k = s.peek();
    if (!k) return false;
    if (*k != Kind::array) return s.invalid_type("a sequence");
    if (!s.begin_array()) return false;
    out.clear();
    while (true) {
      auto more = s.next_element();
      if (!more) return false;
      if (!*more) return true;
      // Room for a few at the first: a record's lists (an entity's fields,
      // its tags) mostly hold a handful, which growing one at a time would
      // allocate and move three times over.
      if (out.capacity() == 0) out.reserve(first_room);
      T element{};
      if (!Codec<T>::read(s, element)) return false;
      out.push_back(std::move(element));
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.byte_array(v);
    } else {
      w.begin_array();
      for (const T& e : v) Codec<T>::write(w, e);
      w.end_array();
    }
  }
};

// A map keyed by text: a JSON object; null fails. Members are read in input
// order and a key met again replaces the earlier value without an error (a
// map is data, not a record, so a repeated key is not a fault of its shape).
// Written in the map's key order, which for std::string is byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Source& s, std::map<std::string, T>& out) {
    auto k = s.peek();
    if (!k) return false;
    if (*k != Kind::object) return s.invalid_type("a map");
    if (!s.begin_object()) return false;
    out.clear();
    std::string key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return false;
      if (!*more) return true;
      T element{};
      if (!Codec<T>::read(s, element)) return false;
      out.insert_or_assign(key, std::move(element));
    }
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, element] : v) {
      w.key(key);
      Codec<T>::write(w, element);
    }
    w.end_object();
  }
};

// ------------------------------------------------------------ records

namespace detail {

template <class M>
struct inner_type {
  using type = M;
};
template <class T>
struct inner_type<std::optional<T>> {
  using type = T;
};

template <class M>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;

template <class R>
constexpr auto field_keys() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Schema<R>::fields).key...};
  }(std::make_index_sequence<field_count<R>>{});
}

// The positions of a record's fields in ascending byte order of their keys:
// the order a sorted writer wants them in, so that it never has to move
// members already written.
template <class R>
constexpr auto sorted_field_order() {
  constexpr auto keys = field_keys<R>();
  std::array<std::size_t, keys.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

template <class R>
constexpr bool skips_unknown() {
  if constexpr (requires { Schema<R>::skip_unknown; }) return Schema<R>::skip_unknown;
  else return false;
}

// Fills an absent field; false when its presence rule does not allow that.
template <class R, class M>
bool fill_absent(const Field<R, M>& f, R& out, bool array_form) {
  switch (f.presence) {
    case Presence::required: return false;
    case Presence::optional:
      if (array_form) return false;
      out.*(f.member) = M{};
      return true;
    case Presence::optional_none: out.*(f.member) = M{}; return true;
    case Presence::defaulted:
      out.*(f.member) = f.make_default ? f.make_default() : M{};
      return true;
  }
  return false;
}

template <class R, class M>
bool read_field(Source& s, const Field<R, M>& f, R& out) {
  return Codec<M>::read(s, out.*(f.member));
}

template <class R, class M>
void write_field(Writer& w, const Field<R, M>& f, const R& in) {
  const M& v = in.*(f.member);
  if constexpr (is_optional<M>) {
    if (f.emit == Emit::omit_none && !v) return;
  }
  if constexpr (requires { v.empty(); }) {
    if (f.emit == Emit::omit_empty && v.empty()) return;
  }
  w.key(f.key);
  Codec<M>::write(w, v);
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static constexpr std::size_t count = detail::field_count<R>;

  static bool read(Source& s, R& out) {
    auto k = s.peek();
    if (!k) return false;
    if (*k == Kind::object) return read_object(s, out);
    if (*k == Kind::array) return read_array(s, out);
    return s.invalid_type("struct " + std::string(Schema<R>::name));
  }

  static void write(Writer& w, const R& in) {
    w.begin_object();
    if (w.sorts_keys()) {
      static constexpr auto order = detail::sorted_field_order<R>();
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (detail::write_field(w, std::get<order[I]>(Schema<R>::fields), in), ...);
      }(std::make_index_sequence<count>{});
    } else {
      std::apply([&](const auto&... f) { (detail::write_field(w, f, in), ...); }, Schema<R>::fields);
    }
    w.end_object();
  }

 private:
  // `next` is where the key is looked for first: the field after the one
  // read last, since the writers put a record's keys in declaration order
  // and most texts read are theirs.
  static int index_of(std::string_view key, std::size_t next) {
    static constexpr auto keys = detail::field_keys<R>();
    if (next < keys.size() && keys[next] == key) return static_cast<int>(next);
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return static_cast<int>(i);
    return -1;
  }

  template <std::size_t... I>
  static bool read_at(Source& s, std::size_t index, R& out, std::index_sequence<I...>) {
    bool ok = false;
    ((index == I ? (ok = detail::read_field(s, std::get<I>(Schema<R>::fields), out), true) : false) || ...);
    return ok;
  }

  static bool read_object(Source& s, R& out) {
    if (!s.begin_object()) return false;
    std::array<bool, count> seen{};
    std::size_t next = 0;
    std::string key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return false;
      if (!*more) break;
      int index = index_of(key, next);
      if (index < 0) {
        if constexpr (detail::skips_unknown<R>()) {
          if (!s.skip()) return false;
          continue;
        } else {
          static constexpr auto keys = detail::field_keys<R>();
          return s.fail(unknown_field(key, keys.data(), keys.size()));
        }
      }
      if (seen[static_cast<std::size_t>(index)]) return s.fail(duplicate_field(key));
      seen[static_cast<std::size_t>(index)] = true;
      next = static_cast<std::size_t>(index) + 1;
      if (!read_at(s, static_cast<std::size_t>(index), out, std::make_index_sequence<count>{})) return false;
    }
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((ok = ok && (seen[i++] || detail::fill_absent(f, out, false) || s.fail(missing_field(f.key)))), ...);
        },
        Schema<R>::fields);
    return ok;
  }

  static bool read_array(Source& s, R& out) {
    if (!s.begin_array()) return false;
    bool ended = false;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          auto one = [&](const auto& field) {
            if (!ok) return;
            if (!ended) {
              auto more = s.next_element();
              if (!more) {
                ok = false;
                return;
              }
              if (*more) {
                ok = detail::read_field(s, field, out);
                ++i;
                return;
              }
              ended = true;
            }
            if (!detail::fill_absent(field, out, true)) {
              ok = s.fail(invalid_length(i, struct_with(Schema<R>::name, count)));
            }
            ++i;
          };
          (one(f), ...);
        },
        Schema<R>::fields);
    if (!ok) return false;
    if (ended) return true;
    auto more = s.next_element();
    if (!more) return false;
    if (!*more) return true;
    std::size_t total = count;
    while (*more) {
      ++total;
      if (!s.skip()) return false;
      more = s.next_element();
      if (!more) return false;
    }
    return s.fail(invalid_length(total, fewer_elements));
  }
};

// ------------------------------------------------------------ entry points

// Reads a value of type T (a record, a list of records, ...) from a complete
// JSON document given as text or bytes.
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  TextSource s(text);
  T out{};
  if (!Codec<T>::read(s, out) || !s.finish()) return std::unexpected(s.error());
  return out;
}

// Reads from a parsed value that the caller keeps.
template <class T>
std::expected<T, std::string> from_value(const Value& value) {
  ValueSource s(value);
  T out{};
  if (!Codec<T>::read(s, out)) return std::unexpected(s.error());
  return out;
}

// Reads from a parsed value that the caller gives up.
template <class T>
std::expected<T, std::string> from_value(Value&& value) {
  Value owned = std::move(value);
  return from_value<T>(static_cast<const Value&>(owned));
}

template <class T>
void append_compact(std::string& out, const T& v) {
  Writer w = Writer::compact(out);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_compact(const T& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

template <class T>
std::string to_pretty(const T& v) {
  std::string out;
  Writer w = Writer::pretty(out);
  Codec<T>::write(w, v);
  return out;
}

// The compact text of `to_value(v)`, every object's keys in ascending byte
// order, written straight from the record without building the value.
template <class T>
std::string to_sorted_compact(const T& v) {
  std::string out;
  Writer w = Writer::sorted(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  Value out;
  Writer w = Writer::into(out);
  Codec<T>::write(w, v);
  return out;
}

// The length of the compact text, without building it.
template <class T>
std::size_t compact_size_of(const T& v) {
  Writer w = Writer::counting();
  Codec<T>::write(w, v);
  return w.size();
}

// Whether every member that a record's key table writes is the same in both:
// free JSON by `equal`, nested records member by member, optionals, lists
// and maps element by element, everything else by ==.
// Records that pass have equal JSON values. One that fails may still have
// them (a member left out when empty, say), so a caller that needs equality
// of values settles a failure by comparing the values themselves.
template <class T>
bool same_members(const T& a, const T& b);

namespace detail {

template <class T>
bool same_member(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, Value>) {
    return equal(a, b);
  } else if constexpr (Record<T>) {
    return same_members(a, b);
  } else if constexpr (is_optional<T>) {
    return a.has_value() == b.has_value() && (!a || same_member(*a, *b));
  } else if constexpr (requires { a.first; a.second; }) {
    return same_member(a.first, b.first) && same_member(a.second, b.second);  // a map's entry
  } else if constexpr (!std::is_same_v<T, std::string> && requires { typename T::value_type; a.begin(); }) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return same_member(x, y); });
  } else {
    return a == b;
  }
}

}  // namespace detail

template <class T>
bool same_members(const T& a, const T& b) {
  return std::apply([&](const auto&... f) { return (detail::same_member(a.*(f.member), b.*(f.member)) && ...); },
                    Schema<T>::fields);
}

}  // namespace base::json
