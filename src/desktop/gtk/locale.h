// The locale the window starts in.
//
// A process started without a locale (a console, a container, a fresh root
// shell with LANG unset) runs in the C locale, where GTK takes text to be
// ASCII: the Chinese window title then reaches the window manager only as
// _NET_WM_NAME, and typed text and file names outside ASCII are mangled on
// their way through the C library. The program then takes C.UTF-8 (which
// glibc always carries) before GTK starts, so that it behaves as on a
// configured desktop. A configured locale, whatever it is, is kept.
//
// Not thread-safe: it changes the environment and the process's locale, so
// it runs first thing, before any other thread exists.
#pragma once

namespace desktop::gtk {

// Whether the variables that choose the locale for characters name the C or
// POSIX locale: the first of LC_ALL, LC_CTYPE and LANG that is set and not
// empty is "C" or "POSIX", or none is set (null or empty).
bool chooses_plain_c(const char* lc_all, const char* lc_ctype, const char* lang);

// When the environment chooses the C or POSIX locale, sets LC_CTYPE (or
// LC_ALL, when that is what chose it) to "C.UTF-8" in the environment, where
// GTK and the web view's own processes read it. Does nothing where C.UTF-8
// is missing.
void use_utf8_without_a_locale();

}  // namespace desktop::gtk
