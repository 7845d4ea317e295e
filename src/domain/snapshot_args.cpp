/*
 * Walks an argument object once, parsing `snapshot` straight into its record and every other
 * member into a dynamic value; a failed walk wipes the strings of those dynamic values.
 */
#include "domain/snapshot_args.h"

#include <string>
#include <utility>

#include "base/json_record.h"
#include "base/secret.h"

namespace domain {

namespace {

// The members read so far may hold a password: overwritten before a read
// that gives up lets them go.
void wipe_texts(base::json::Value& v) {
  if (v.is_string()) base::wipe(v.get_ref<std::string&>());
  else if (v.is_structured())
    for (auto& element : v) wipe_texts(element);
}

bool read_members(base::json::TextSource& source, ArgsAhead& out) {
  using base::json::Kind;
  if (source.peek() != Kind::object || !source.begin_object()) return false;
  std::string name;
  for (;;) {
    auto member = source.next_key(name);
    if (!member) return false;
    // No key without an error is the object's end, so `{}` succeeds with no snapshot.
    if (!*member) return true;
    if (name == "snapshot") {
      if (out.snapshot) return false;
      Snapshot snapshot;
      if (!base::json::Codec<Snapshot>::read(source, snapshot)) return false;
      out.snapshot = std::move(snapshot);
      continue;
    }
    base::json::Value value;
    // A failed read may leave part of a string in `value`, which the caller's wipe of `out.value`
    // would not reach.
    const bool read = source.take_value(value);
    if (read) out.value[name] = std::move(value);
    else wipe_texts(value);
    if (!read) return false;
  }
}

}  // namespace

bool read_args_ahead(base::json::TextSource& source, ArgsAhead& out) {
  out.value = base::json::Value::object();
  // A snapshot left from earlier use would be taken for a duplicate.
  out.snapshot.reset();
  if (read_members(source, out)) return true;
  wipe_texts(out.value);
  return false;
}

}  // namespace domain
