/*
 * Builds the failure text for a key outside a record's table, worded by how many keys the table
 * holds.
 */
#include "base/json_record.h"

namespace base::json {

std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  // Returns before `keys` is touched, so an empty table may pass any pointer.
  if (count == 0) return out + "there are no fields";
  if (count == 1) return out + "expected `" + std::string(keys[0]) + "`";
  if (count == 2) return out + "expected `" + std::string(keys[0]) + "` or `" + std::string(keys[1]) + "`";
  out += "expected one of ";
  // Keys a, b, c give "expected one of `a`, `b`, `c`", in table order.
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "`";
    out += keys[i];
    out += "`";
  }
  return out;
}

}  // namespace base::json
