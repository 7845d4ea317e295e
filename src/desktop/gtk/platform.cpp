/*
 * Implements the shell's desktop services by pushing GTK and key-grabber work through
 * `run_on_main` when the caller needs a result, and through `post_to_main` when it does not. The
 * window, the view, the press handler and the list of held accelerators are read and written
 * inside those hops, so they need no lock. A key press travels from the grabber through a
 * `Binding` to the handler. Opening an address stays off this path and runs on the caller's thread
 * or a detached one.
 */
#include "desktop/gtk/platform.h"

#include <sys/stat.h>

#include <gdk/gdkx.h>
#include <keybinder.h>

#include <system_error>
#include <thread>

#include "base/files.h"
#include "desktop/gtk/accelerator.h"
#include "desktop/gtk/main_thread.h"
#include "desktop/gtk/webview.h"
#include "desktop/startup.h"

namespace desktop::gtk {

// The grabber's callback is a plain function, so the platform and the shortcut reach `pressed`
// through its data pointer. The grabber holds the object while the key is bound and deletes it
// through the notify given at binding.
struct GtkPlatform::Binding {
  GtkPlatform* platform;
  Shortcut shortcut;
};

GtkPlatform::GtkPlatform() {
  // The key grabber speaks X11 only; elsewhere no shortcut is ever grabbed.
  grabs_keys_ = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  if (grabs_keys_) keybinder_init();
}

// Until this runs, dialogs open without a parent window, and showing the window or emitting an
// event does nothing.
void GtkPlatform::attach(GtkWindow* window, WebView* view) {
  window_ = window;
  view_ = view;
}

std::expected<std::filesystem::path, std::string> GtkPlatform::data_directory() { return xdg_data_directory(); }

std::expected<void, std::string> GtkPlatform::open_url(std::string_view url, bool wait) {
  std::string target(url);
  auto launch = [](const std::string& uri) -> std::expected<void, std::string> {
    GError* error = nullptr;
    // A browser this starts is the user's program: it gets the user's
    // file-creation mask, not the program's private one.
    const mode_t ours = ::umask(static_cast<mode_t>(base::user_umask()));
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    ::umask(ours);
    // The desktop's default handler gets the address as one argument.
    if (launched) return {};
    std::string reason = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected(reason);
  };
  // With `wait` the caller learns how the launch went. Without it, success means only that a
  // thread was started, and a failed launch goes unreported.
  if (wait) return launch(target);
  try {
    // Both captures are copies because the thread may outlive this call and the text behind `url`.
    std::thread([launch, target] { (void)launch(target); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<std::string, std::string> GtkPlatform::read_clipboard_text() {
  std::optional<std::string> text;
  run_on_main([&] {
    // GTK runs the main loop while it waits for the clipboard's owner, so other posted work may
    // run before this returns. Null means no text, while an empty string still counts as text.
    gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (held != nullptr) {
      text.emplace(held);
      g_free(held);
    }
  });
  if (!text) return std::unexpected(std::string("the clipboard holds no text"));
  return std::move(*text);
}

void GtkPlatform::set_shortcut_handler(std::function<void(const Shortcut&)> on_press) {
  // Swapped on the GUI thread, where `pressed` runs, so a press never meets a half-replaced
  // handler.
  run_on_main([&] { on_press_ = std::move(on_press); });
}

void GtkPlatform::pressed(const char*, void* binding) {
  auto* b = static_cast<Binding*>(binding);
  if (b->platform->on_press_) b->platform->on_press_(b->shortcut);
}

bool GtkPlatform::register_shortcut(const Shortcut& shortcut) {
  bool grabbed = false;
  run_on_main([&] {
    auto keys = accelerator(shortcut);
    // Off X11, or for a shortcut with no accelerator form, `grabbed` stays false and nothing is
    // recorded.
    if (!grabs_keys_ || !keys) return;
    auto* binding = new Binding{this, shortcut};
    grabbed = keybinder_bind_full(keys->c_str(), &GtkPlatform::pressed, binding,
                                  [](void* b) { delete static_cast<Binding*>(b); });
    if (grabbed) bound_.push_back(*keys);
  });
  return grabbed;
}

std::expected<void, std::string> GtkPlatform::unregister_all_shortcuts() {
  run_on_main([&] {
    // Goes by accelerator text, the same strings that `register_shortcut` stored on success.
    for (const std::string& keys : bound_) keybinder_unbind_all(keys.c_str());
    bound_.clear();
  });
  return {};
}

void GtkPlatform::show_main_window() {
  post_to_main([this] {
    // Tested when the work runs, not when it is posted, so a call made just before `attach` can
    // still take effect.
    if (window_ == nullptr) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  });
}

void GtkPlatform::emit(std::string_view name, std::string_view payload_json) {
  // Name and payload are copied, since the caller's views may be gone by the time the loop gets
  // here.
  post_to_main([this, name = std::string(name), payload = std::string(payload_json)] {
    if (view_ != nullptr) view_->emit(name, payload);
  });
}

std::optional<std::filesystem::path> GtkPlatform::file_dialog(bool save, std::string_view suggested_name) {
  std::optional<std::filesystem::path> chosen;
  run_on_main([&] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, window_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
        GTK_RESPONSE_CANCEL, save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "JSON");
    gtk_file_filter_add_pattern(filter, "*.json");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), std::string(suggested_name).c_str());
    }
    // Runs a nested main loop until the user answers, so posted work goes on while the dialog is
    // open. Cancelling or closing it leaves `chosen` empty.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      // Null when the choice has no local file path; the caller then sees the same result as a
      // cancel.
      if (name != nullptr) {
        chosen.emplace(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
  });
  return chosen;
}

std::optional<std::filesystem::path> GtkPlatform::open_file_dialog() { return file_dialog(false, {}); }

std::optional<std::filesystem::path> GtkPlatform::save_file_dialog(std::string_view suggested_name) {
  return file_dialog(true, suggested_name);
}

}  // namespace desktop::gtk
