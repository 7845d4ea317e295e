// The program: the window over the shell library, the embedded page and the
// local web server.
#include "assets/assets.h"
#include "base/allocator.h"
#include "desktop/gtk/app.h"
#include "http/web.h"

int main(int, char** argv) {
  base::heap_on_huge_pages(argv);
  return desktop::gtk::run({.page = assets::find, .start_web_server = http::start});
}
