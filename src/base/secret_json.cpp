#include "base/secret_json.h"

namespace base::json {

bool Codec<base::SecretString>::read(Source& s, base::SecretString& out) {
  auto k = s.peek();
  if (!k) return false;
  if (*k != Kind::string) return s.invalid_type("a string");
  // Room for the longest valid secret up front, so that reading does not
  // leave partial copies behind in reallocated memory.
  std::string text;
  text.reserve(8256);
  bool ok = s.take_string(text);
  if (ok) out = base::SecretString(text);
  base::wipe(text);
  return ok;
}

}  // namespace base::json
