/*
 * Carries closures from any thread to the GLib main loop as heap-allocated idle sources, with a
 * promise for callers that must wait.
 */
#include "desktop/gtk/main_thread.h"

#include <glib.h>

#include <future>
#include <thread>

namespace desktop::gtk {

namespace {

std::thread::id main_id;

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  delete work;
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { main_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_id; }

void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), nullptr);
}

void run_on_main(const std::function<void()>& work) {
  // Queuing and then waiting here would deadlock: the blocked loop is the one that must run the
  // work.
  if (on_main_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  post_to_main([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace desktop::gtk
