// The shell's `Platform` and `Executor` over GTK, GIO and the X11 key
// grabber.
//
// Every member may be called from any thread (desktop/platform.h): GTK work
// hops to the GUI thread, the blocking calls (clipboard, shortcuts, dialogs)
// wait for it there. Global shortcuts are grabbed on an X11 display only; on
// any other display every grab is refused. The key grabber calls the
// shortcut handler on the GUI thread, on key press only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform.h"

namespace desktop::gtk {

class WebView;

class GtkPlatform final : public Platform {
 public:
  // After gtk_init, on the GUI thread.
  GtkPlatform();

  // The window "main" and its view, once they exist (GUI thread).
  void attach(GtkWindow* window, WebView* view);

  std::expected<std::filesystem::path, std::string> data_directory() override;
  std::expected<void, std::string> open_url(std::string_view url, bool wait) override;
  std::expected<std::string, std::string> read_clipboard_text() override;
  void set_shortcut_handler(std::function<void(const Shortcut&)> on_press) override;
  bool register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_all_shortcuts() override;
  void show_main_window() override;
  void emit(std::string_view name, std::string_view payload_json) override;
  std::optional<std::filesystem::path> open_file_dialog() override;
  std::optional<std::filesystem::path> save_file_dialog(std::string_view suggested_name) override;

 private:
  struct Binding;
  static void pressed(const char* keystring, void* binding);
  std::optional<std::filesystem::path> file_dialog(bool save, std::string_view suggested_name);

  // GUI thread only, from here on.
  bool grabs_keys_ = false;
  GtkWindow* window_ = nullptr;
  WebView* view_ = nullptr;
  std::function<void(const Shortcut&)> on_press_;
  std::vector<std::string> bound_;  // accelerators held
};

}  // namespace desktop::gtk
