// A JSON value of arrays nested `levels` deep around `leaf`: nested(2, 1)
// is [[1]]. For the tests of how deep a stored value may go.
#pragma once

#include <cstddef>
#include <utility>

#include "base/json.h"

namespace test_support {

inline base::json::Value nested(std::size_t levels, base::json::Value leaf = 1) {
  base::json::Value v = std::move(leaf);
  for (std::size_t i = 0; i < levels; ++i) {
    base::json::Value outer = base::json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

}  // namespace test_support
