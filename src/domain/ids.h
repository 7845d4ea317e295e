// Identifiers, timestamps and the default texts of the memory's records.
//
// `domain::id` makes a new record id (a random version-4 UUID); records do not
// require that form, it is only how the back end makes new ones. `domain::now`
// writes the UTC wall clock as RFC 3339 text with the offset always "+00:00"
// and the fraction cut to 0, 3, 6 or 9 digits. None of these fail; all may be
// called from several threads at once.
#pragma once

#include <string>

#include "base/clock.h"

namespace domain {

std::string id();
std::string now();
// The text `now` gives for one clock reading (the fraction rule lives here).
std::string timestamp(base::WallTime t);

inline std::string active() { return "ACTIVE"; }
// `private` is a keyword in C++; the default privacy text is spelled out here.
inline std::string private_() { return "PRIVATE"; }

}  // namespace domain
