// The window under test: the program's window layer and local web server
// over the tests' own page (page/), with the page's console copied to
// standard error.
#include "assets/assets.h"
#include "desktop/gtk/app.h"
#include "http/web.h"

int main() {
  return desktop::gtk::run({.page = assets::find, .start_web_server = http::start, .page_console = true});
}
