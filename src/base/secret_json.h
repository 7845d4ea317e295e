// Secret text in JSON records: read like text, straight into a buffer that
// is wiped when released, and written like text.
#pragma once

#include "base/json_record.h"
#include "base/secret.h"

namespace base::json {

template <>
struct Codec<base::SecretString> {
  static bool read(Source& s, base::SecretString& out);
  static void write(Writer& w, const base::SecretString& v) { w.string(v.view()); }
};

}  // namespace base::json
