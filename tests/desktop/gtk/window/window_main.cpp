// The window under test: the program's window layer and local web server
// over the tests' own page (page/), with the page's console copied to
// standard error. Long texts cross the bridge in pieces of 4 KiB, so that a
// small file read or a small backup restored takes the road of a large one.
#include "assets/assets.h"
#include "desktop/gtk/app.h"
#include "http/web.h"

int main() {
  return desktop::gtk::run({.page = assets::find, .start_web_server = http::start, .page_console = true, .piece_bytes = 4096});
}
