// The dynamic JSON value and the operations every area shares on it.
//
// A `base::json::Value` is null, a boolean, a number, a string, an array or an
// object whose members are kept sorted by key in byte order. Numbers keep one
// of three representations: unsigned 64-bit (a literal without sign, fraction
// or exponent that fits), signed 64-bit (a negative literal that fits) and
// double (every other number). Integer 1 and double 1.0 are different values,
// so records are compared with `equal`, never with the value's own operator==.
//
// Text always enters through `parse`, which is strict: one value with only
// white space around it, valid UTF-8, no unpaired surrogate escape, nesting of
// at most 127 levels, no number outside the double range. Every value that
// came through it can therefore be written back without failing.
//
// Everything here is pure and may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

using Value = nlohmann::json;

// Arrays and objects may nest this deep, the outermost counting as one; one
// level more fails every reader. Recursive writers and comparisons rely on it.
inline constexpr int max_depth = 127;

// Reads one JSON document into a dynamic value; a key repeated within one
// object keeps the member read last. Fails with a description of the fault
// and where it lies.
std::expected<Value, std::string> parse(std::string_view text);

// Deep equality that tells 1 from 1.0: integers compare by value whatever
// their width, doubles by value, and an integer never equals a double.
bool equal(const Value& a, const Value& b);

// A deep copy of a value (spelled out where a copy is the point).
inline Value copy(const Value& v) { return v; }

// The writers of dynamic values. Compact: no white space. Pretty: two spaces
// per level, no final line break. Members come in key order.
std::string compact(const Value& v);
std::string pretty(const Value& v);
void append_compact(std::string& out, const Value& v);
// The length of the compact text, without building it.
std::size_t compact_size(const Value& v);

// A non-negative integer is held unsigned, as the parser holds it, so that a
// value built in code matches one read from text.
Value number(std::int64_t v);

}  // namespace base::json
