/*
 * Splits a clock reading into day, whole seconds and remainder, then writes them as text; `now`
 * only supplies the reading, and `id` stands apart.
 */
#include "domain/ids.h"

#include <chrono>
#include <cstdio>

#include "base/random.h"

namespace domain {

std::string id() { return base::uuid_v4(); }

std::string now() { return timestamp(base::wall_now()); }

std::string timestamp(base::WallTime t) {
  using namespace std::chrono;
  // Flooring rounds toward the past, so a reading before 1970 still leaves a time of day that is
  // not negative.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto secs = floor<seconds>(since_midnight);
  // Counted in the reading's own unit, so the fraction below is right only while `WallTime` ticks
  // in nanoseconds.
  long long nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // The fraction keeps the narrowest of 3, 6 or 9 digits that holds the
  // reading exactly; digits inside the chosen width are never trimmed.
  if (nanos != 0) {
    // 120000000 gives .120, 1500000 gives .001500 and 1 gives .000000001.
    if (nanos % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1000000);
    else if (nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1000);
    else n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace domain
