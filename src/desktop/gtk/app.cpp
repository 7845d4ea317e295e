#include "desktop/gtk/app.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "base/allocator.h"
#include "base/files.h"
#include "desktop/gtk/icon.h"
#include "desktop/gtk/locale.h"
#include "desktop/gtk/main_thread.h"
#include "desktop/gtk/platform.h"
#include "desktop/manifest.h"
#include "desktop/pool.h"
#include "desktop/quick_capture.h"
#include "desktop/startup.h"

namespace desktop::gtk {

namespace {

constexpr int exit_failed = 101;

[[noreturn]] void stop(std::string_view line) {
  std::cerr << line << std::endl;
  std::fflush(stdout);
  std::_Exit(exit_failed);
}

[[noreturn]] void stop_running(std::string_view message) {
  stop("error while running Vellamor: " + std::string(message));
}

// What is built before the main loop: checked page files and the icon.
struct Context {
  PageLookup page;
  std::array<std::uint8_t, icon_size * icon_size * 4> icon{};
  std::string failure;
};

void* build_context(void* data) {
  auto* context = static_cast<Context*>(data);
  // The first lookup unpacks the embedded files.
  if (!context->page || !context->page("/index.html")) {
    context->failure = "the page files hold no /index.html";
    return nullptr;
  }
  context->icon = icon_pixels();
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it.
void build_on_context_thread(Context& context) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, &build_context, &context);
  pthread_attr_destroy(&attr);
  if (error != 0) stop("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)));
  pthread_setname_np(thread, "vellamor-context");
  pthread_join(thread, nullptr);
  if (!context.failure.empty()) stop("failed to build the application context: " + context.failure);
}

GtkWindow* open_window(const Context& context, WebView& view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, manifest::window_label.data());
  gtk_window_set_title(GTK_WINDOW(window), manifest::window_title.data());
  gtk_window_set_default_size(GTK_WINDOW(window), manifest::window_width, manifest::window_height);
  GdkGeometry limits{};
  limits.min_width = manifest::window_min_width;
  limits.min_height = manifest::window_min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);

  GBytes* pixels = g_bytes_new(context.icon.data(), context.icon.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size, icon_size * 4);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  g_bytes_unref(pixels);

  gtk_container_add(GTK_CONTAINER(window), view.widget());
  // Closing the window ends the main loop; `run` then exits at once.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  return GTK_WINDOW(window);
}

}  // namespace

int run(Options options) {
  // Before any thread and before GTK reads the locale.
  use_utf8_without_a_locale();
  base::give_back_large_buffers();
  // Before any thread or helper process exists: everything the program and
  // the web engine write is private (directories 0700, files 0600).
  base::keep_files_private();
  Context context;
  context.page = options.page;
  build_on_context_thread(context);

  if (!gtk_init_check(nullptr, nullptr)) stop_running("无法连接图形显示（请检查 DISPLAY）");
  mark_main_thread();

  // The shared state and the desktop live until the process ends; nothing
  // is torn down at exit.
  auto* platform = new GtkPlatform();
  auto* executor = new BlockingPool();
  auto* shell = new Shell(*platform, *executor);
  shell->hooks.initialize_quick_capture = quick_capture::initialize;
  shell->hooks.start_web_server = options.start_web_server;
  platform->set_shortcut_handler([shell](const Shortcut& shortcut) { quick_capture::handle(*shell, shortcut); });

  CommandThread* commands = nullptr;
  try {
    commands = new CommandThread();
  } catch (const std::system_error& e) {
    stop_running(e.what());
  }
  // The web engine keeps its storage and caches inside the data directory,
  // which is made now, under its rules, before the first view exists.
  std::optional<std::filesystem::path> engine_directory;
  if (auto dir = platform->data_directory(); dir && create_data_directory(*dir)) engine_directory = *dir / "webkit";
  auto* view = new WebView(*shell, *commands, options.page, options.page_console, engine_directory, options.probe,
                           options.piece_bytes, options.pieces_ahead);
  GtkWindow* window = open_window(context, *view);
  platform->attach(window, view);

  // The start-up hook runs once the loop is ready and the window exists;
  // the page loads after it, so no command can come before it.
  post_to_main([shell, view] {
    if (auto ready = setup(*shell); !ready) stop_running(ready.error());
    view->load_start_page();
  });

  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace desktop::gtk
