// The web view of the window "main": the embedded page under the scheme
// "vellamor", the script bridge the page calls the back end through, and the
// events the back end sends to the page.
//
// The view stays with the program's own pages. Navigation to any address
// that is not an app page (desktop/app_address.h) is refused, whatever asks
// for it (a link, a script, a form), and so is every new window; the bridge
// script is injected into top-frame app pages only, and a call is answered
// only while the view shows an app page. Every page file is sent with the
// window's content policy. The view has a web context of its own whose
// storage, caches and HSTS list lie in one directory inside the data
// directory, never in the engine's default per-program folders.
//
// The bridge, as the page sees it: `window.vellamorBridge` (absent outside
// the window, so its presence marks desktop mode) with
//   invoke(command, args[, onSent])
//                          -> a promise of the command's JSON result, or a
//                             rejection with the error text (a string);
//                             `onSent(sent, total)` hears how much of the
//                             long string arguments the view has taken;
//   listen(event, handler) -> a promise of a function that removes the
//                             listener; `handler` gets { event, payload };
//   held()                 -> the last long answer, which the view holds
//                             too: { id, text, value }, or null;
//   invokeFrom(command, args, recipe)
//                          -> as invoke, the arguments' JSON text sent as
//                             new text and runs of that answer's text
//                             (desktop/gtk/recipe.h), or `args` whole when
//                             the view no longer holds it;
//   forget()               -> both sides drop that answer.
// Calls run on the shell's command thread (desktop/command_thread.h), one at
// a time in arrival order, so a command that waits (for the vault held by a
// sync pass, for the clipboard) never freezes the window; its answer hops
// back to the GUI thread, and synchronous answers reach the page in the
// order of the calls. Background commands answer later from their worker,
// through the same hop. An answer reaches the page as a function call with
// the call's id (desktop/gtk/bridge_script.h says why), never through a
// script value kept from the call: the view holds nothing of the engine's
// while a command runs, however long it takes.
//
// Long texts cross in pieces, so that neither side is held for the whole of
// a 100 MB backup at once. The page sends long arguments in slices of a few
// MiB, each but the last as the body of a request to the command channel's
// scheme, "ipc" (the window's content policy lets the page connect to it):
// the engine hands a body over as its bytes, where a text in a message is
// copied and converted on its way. It writes the next slice while the view
// takes the ones before (a few at most wait at once); the call's message
// comes with the last slice once all are in, and the view joins them. A
// long answer goes to the page in pieces too, the next handed over while
// the page takes the ones before (again a few at most at once), and the
// page joins them (the pieces of an answer that is one JSON string are read
// as they come). Pieces and answers reach the page in the order of the
// calls. A long JSON answer that is mostly the last one the page holds goes
// as its changes against that one (desktop/gtk/changes.h), which the page
// joins to the text it holds; a page that no longer holds it says so, and
// then gets the whole answer, still before any later one.
//
// GUI thread only, like WebKit itself.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "assets/assets.h"
#include "base/secret.h"
#include "desktop/command_thread.h"
#include "desktop/commands.h"
#include "desktop/gtk/changes.h"
#include "desktop/shell.h"

namespace desktop::gtk {

// Looks a page file up by its key ("/index.html").
using PageLookup = std::function<std::optional<assets::File>(std::string_view path)>;

// What the window benchmark (bench/window_driver.cpp) adds to a view; the
// program adds nothing.
struct ViewProbe {
  // A script injected into app pages after the bridge: the benchmark's own
  // driver of the page.
  std::string script;
  // Told on the GUI thread, or the thread that answers, when a call of the
  // bridge reaches a stage: "arrived" (its message is in), "read" (its
  // command and arguments are taken out), "answered" (the command has
  // answered), "written" (its answer is made ASCII), "settling" (the first
  // call of the answer is about to be handed to the page), "sent" (the last
  // handed to the engine) and "delivered" (the page has run it); "changes"
  // when a long answer goes as its changes against the held one (`bytes`:
  // the new bytes sent), "resent" when the page could not join them and
  // gets the whole. Else `bytes` is the size of the arguments or the answer.
  std::function<void(std::string_view stage, std::string_view id, std::string_view command, std::size_t bytes)> stage;
};

class WebView {
 public:
  // `page_console` copies the page's console messages to the process's
  // standard error (the window tests read them there).
  // Calls run on `commands`, which must outlive the view. The engine keeps
  // what it stores in `engine_directory` (made 0700 with "data" and "cache"
  // inside), or nothing on disk when there is none. The first view made
  // decides, for the whole process.
  // Answers longer than `piece_bytes` reach the page in pieces of that size
  // (tests make it small).
  // At most `pieces_ahead` pieces or answers are with the engine at once.
  WebView(Shell& shell, CommandThread& commands, PageLookup lookup, bool page_console,
          const std::optional<std::filesystem::path>& engine_directory, ViewProbe probe = {},
          std::size_t piece_bytes = default_piece_bytes, std::size_t pieces_ahead = default_pieces_ahead);

  static constexpr std::size_t default_piece_bytes = 2 * 1024 * 1024;
  static constexpr std::size_t default_pieces_ahead = 3;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  // Loads the index page.
  void load_start_page();

  // Sends the event `name` with `payload_json` (a complete JSON text) to the
  // page's listeners. Both travel as arguments of one function call, never
  // as script text. Nothing happens while no app page is shown.
  void emit(std::string_view name, std::string_view payload_json);

 private:
  struct Call;
  struct Delivery;
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  // The command channel's scheme: takes slices of long arguments.
  static void serve_channel(WebKitURISchemeRequest* request, gpointer self);
  // Keeps a slice of a call's arguments, `name` being "<call id>/<index>".
  void take_slice(WebKitURISchemeRequest* request, std::string_view name);
  static gboolean decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer self);
  static gboolean receive(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer self);
  // Hands the result of the call `id` to the page. GUI thread.
  // `text` is the answer (ASCII JSON) when `ok`, else the error text;
  // `era` is `forgotten_` when the call came; `chunks`, a long JSON
  // answer's chunks.
  void settle(const std::string& id, const std::string& command, bool ok, std::shared_ptr<const std::string> text,
              std::uint64_t era, std::shared_ptr<const Chunks> chunks);
  // Hands waiting pieces and answers to the page, up to `pieces_ahead_` at
  // once; called again whenever the page has run one.
  void pump();
  // Cuts the long JSON answer first in line into the calls that hand it
  // over: its changes against the held answer, or the whole of it.
  void plan();
  void send_next();
  void note(std::string_view stage, std::string_view id, std::string_view command, std::size_t bytes) const {
    if (probe_.stage) probe_.stage(stage, id, command, bytes);
  }
  Shell& shell_;
  CommandThread& commands_;
  PageLookup lookup_;
  ViewProbe probe_;
  std::size_t piece_bytes_;
  std::size_t pieces_ahead_;
  WebKitWebView* view_ = nullptr;
  // The slices of the arguments of calls that have not come yet, by call id:
  // those in order joined as they come, any that come early kept aside.
  struct Partial {
    std::string joined;
    std::size_t next = 0;
    std::map<std::size_t, std::string> early;
    std::size_t bytes = 0;
    void wipe() {
      base::wipe(joined);
      for (auto& [index, slice] : early) base::wipe(slice);
    }
  };
  std::map<std::string, Partial, std::less<>> partial_;
  // Calls whose arguments were refused before their last piece came.
  std::set<std::string, std::less<>> dropped_;
  // What waits to be handed to the page, in order, and how many pieces or
  // answers are with the engine.
  std::deque<std::shared_ptr<Delivery>> waiting_;
  std::size_t in_flight_ = 0;
  // The last call of a long JSON answer is with the page, which will say
  // what it holds then: the next long JSON answer waits for that. While the
  // last call of changes is with it, nothing else goes: a page that cannot
  // join them gets the whole answer first.
  bool awaiting_held_ = false;
  bool awaiting_base_ = false;
  // The last long JSON answer the page has been handed whole: the call id it
  // came with and its ASCII text, the very bytes the page joined (empty
  // `text`: none), and its chunks. The page keeps the same answer (the
  // bridge's `lastLong`), so the two sides can name its bytes instead of
  // sending them again. Dropped when the page goes away or tells it has
  // forgotten its own, and an answer to a call that came before that is not
  // kept.
  struct Held {
    std::string id;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const Chunks> chunks;
  };
  Held held_;
  // Raised each time the page forgets its held answer.
  std::uint64_t forgotten_ = 0;
};

}  // namespace desktop::gtk
