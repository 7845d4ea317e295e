#include "desktop/gtk/locale.h"

#include <clocale>
#include <cstdlib>
#include <string_view>

namespace desktop::gtk {

namespace {

constexpr const char* utf8_locale = "C.UTF-8";

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

bool chooses_plain_c(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* chosen = is_set(lc_all) ? lc_all : is_set(lc_ctype) ? lc_ctype : lang;
  if (!is_set(chosen)) return true;
  std::string_view name = chosen;
  return name == "C" || name == "POSIX";
}

void use_utf8_without_a_locale() {
  const char* lc_all = std::getenv("LC_ALL");
  if (!chooses_plain_c(lc_all, std::getenv("LC_CTYPE"), std::getenv("LANG"))) return;
  // Only a locale the C library has: GTK would otherwise fall back to C
  // anyway and warn about it.
  if (std::setlocale(LC_CTYPE, utf8_locale) == nullptr) return;
  // A set LC_ALL outranks LC_CTYPE, so it is the one that must change.
  setenv(is_set(lc_all) ? "LC_ALL" : "LC_CTYPE", utf8_locale, 1);
}

}  // namespace desktop::gtk
