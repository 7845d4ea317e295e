// Hops to the GUI thread, where GTK and WebKit must be called.
//
// The GUI thread is the one that called `mark_main_thread` (the thread that
// runs the GLib main loop). Work is queued with g_idle_add on the default
// main context; what a hop carries must not throw.
#pragma once

#include <functional>

namespace desktop::gtk {

// Records the calling thread as the GUI thread. Called once, before the main
// loop runs.
void mark_main_thread();
bool on_main_thread();

// Runs `work` on the GUI thread later, in order with other posted work; from
// any thread, never waits.
void post_to_main(std::function<void()> work);

// Runs `work` on the GUI thread and waits for it: at once when called there,
// else through `post_to_main`. The main loop must be running.
void run_on_main(const std::function<void()>& work);

}  // namespace desktop::gtk
