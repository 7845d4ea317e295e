// The arguments of a command that carries a whole memory (a save), read in
// one pass over their text: the `snapshot` member straight into its record,
// without a dynamic value of some 20 MB in between and without a second
// pass over it.
#pragma once

#include <optional>

#include "base/json.h"
#include "base/json_source.h"
#include "domain/snapshot.h"

namespace domain {

// An object of arguments as `read_args_ahead` gives it: every member but
// `snapshot` as a dynamic value, in `value` (an object), and `snapshot` as
// its record when there was one.
struct ArgsAhead {
  base::json::Value value = base::json::Value::object();
  std::optional<Snapshot> snapshot;
};

// Reads the object at `source` into `out`. False, with `out` unspecified,
// whenever anything is amiss: the value is no object, its text has a fault,
// or the `snapshot` member does not read as a record or is given twice
// (where a dynamic value would have let the later one win). The caller then
// reads the text as a dynamic value, the way whose messages are the
// contract, so every bad argument keeps its message. A member other than
// `snapshot` given twice keeps the later one, as in a dynamic value.
bool read_args_ahead(base::json::TextSource& source, ArgsAhead& out);

}  // namespace domain
