#include "desktop/gtk/webview.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/secret.h"
#include "desktop/app_address.h"
#include "desktop/commands.h"
#include "desktop/gtk/bridge_script.h"
#include "desktop/gtk/main_thread.h"
#include "desktop/gtk/pieces.h"
#include "desktop/gtk/recipe.h"
#include "desktop/manifest.h"

namespace desktop::gtk {

// One call of the page, waiting for its turn on the command thread. Nothing
// of the engine's is held: the result goes back by the call's id.
struct WebView::Call {
  std::string command;
  std::string args;
  std::string id;
};

// One page call waiting its turn: a piece of a long answer, or an answer.
struct WebView::Delivery {
  Delivery(std::string_view body, std::string id, std::string command, std::shared_ptr<const std::string> whole,
           std::string_view text, std::string_view kind, std::uint64_t era = 0)
      : body(body),
        id(std::move(id)),
        command(std::move(command)),
        whole(std::move(whole)),
        text(text),
        kind(kind),
        era(era) {}
  std::string_view body;
  std::string id;
  std::string command;
  // The answer's ASCII JSON, or the error text, shared by its pieces.
  std::shared_ptr<const std::string> whole;
  std::string_view text;
  // "json" or "string" for a piece (the bridge's `piece`), "delta" for a
  // piece of changes, empty for the answer.
  std::string_view kind;
  // The view's `forgotten_` when the call came.
  std::uint64_t era = 0;
  // A long JSON answer still to be cut (`plan`), its chunks, and whether
  // the page asked for it whole.
  bool planned = true;
  bool whole_only = false;
  // The first call of its answer.
  bool first = true;
  std::shared_ptr<const Chunks> chunks;
  // Changes: what they are and the call id of the answer they go against.
  std::shared_ptr<const Changes> changes;
  std::string base;
  std::string runs;
};

namespace {

constexpr std::string_view msg_bad_call = "命令调用格式无效";
constexpr std::string_view msg_foreign_page = "此页面不能调用命令";
// The bridge's ids are a 16-digit prefix and a counter; anything much longer
// is no call of the bridge.
constexpr std::size_t max_id_bytes = 64;
// Arguments sent in pieces are joined up to this size; a call that sends
// more is refused. The longest the page sends is a backup of at most 128 MiB
// written as a JSON string.
constexpr std::size_t max_joined_bytes = 512u * 1024 * 1024;

// One string argument of a call of the page; `ascii` when it is known to
// be ASCII (an answer's text), which then needs no check of its characters.
struct Argument {
  const char* name;
  std::string_view value;
  bool ascii = false;
};

// Calls `body` in the page with the string arguments `args`, as arguments
// rather than script text. The engine builds the values in its script
// context of the moment. Text that is not UTF-8 arrives with its bad bytes
// replaced.
void call_page(WebKitWebView* view, std::string_view body, std::initializer_list<Argument> args,
               GAsyncReadyCallback done = nullptr, gpointer done_data = nullptr) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value, ascii] : args) {
    GVariant* string;
    if (ascii && std::memchr(value.data(), 0, value.size()) == nullptr) {
      // Megabytes of an answer: copied once as they are, where a check
      // would read them twice more and copy them again.
      auto* copy = static_cast<char*>(g_malloc(value.size() + 1));
      std::memcpy(copy, value.data(), value.size());
      copy[value.size()] = '\0';
      GBytes* bytes = g_bytes_new_take(copy, value.size() + 1);
      string = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
      g_bytes_unref(bytes);
    } else {
      string = g_variant_new_take_string(g_utf8_make_valid(value.data(), static_cast<gssize>(value.size())));
    }
    g_variant_builder_add(&builder, "{sv}", name, string);
  }
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr, done,
                                                 done_data);
}

void refuse(WebKitScriptMessageReply* reply, std::string_view message) {
  webkit_script_message_reply_return_error_message(reply, std::string(message).c_str());
}

// A string member of the message object, or none.
std::optional<std::string> member(JSCValue* message, const char* name) {
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::optional<std::string> out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out.emplace(text);
    // The arguments may carry a password.
    base::wipe(text, std::strlen(text));
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

bool shows_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_app_address(uri);
}

// A web context of the program's own, made before any view exists, so
// that WebKit's default one (which keeps its storage, caches and HSTS list
// in folders of its own choosing, outside the data directory) never comes
// into being.
WebKitWebContext* engine_context(const std::optional<std::filesystem::path>& directory) {
  if (!directory || !base::make_private_directories(*directory / "data") ||
      !base::make_private_directories(*directory / "cache")) {
    return webkit_web_context_new_ephemeral();
  }
  const std::string data = (*directory / "data").string();
  const std::string cache = (*directory / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

WebView::WebView(Shell& shell, CommandThread& commands, PageLookup lookup, bool page_console,
                 const std::optional<std::filesystem::path>& engine_directory, ViewProbe probe,
                 std::size_t piece_bytes, std::size_t pieces_ahead)
    : shell_(shell),
      commands_(commands),
      lookup_(std::move(lookup)),
      probe_(std::move(probe)),
      piece_bytes_(piece_bytes),
      pieces_ahead_(std::max<std::size_t>(pieces_ahead, 1)) {
  // Kept for the life of the process: the view does not own its context.
  static WebKitWebContext* const context = engine_context(engine_directory);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context, as the page's audio worklet and crypto need; module
  // scripts requested in cross-origin mode need the scheme CORS-enabled.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.data());
  webkit_web_context_register_uri_scheme(context, app_scheme.data(), &WebView::serve, this, nullptr);
  // The page sends the slices of long arguments to the command channel's
  // scheme, across origins from its own, in its secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, channel_scheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, channel_scheme.data());
  webkit_web_context_register_uri_scheme(context, channel_scheme.data(), &WebView::serve_channel, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler.data(), nullptr);
  std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&WebView::receive), this);
  std::string pattern = std::string(app_origin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  std::string bridge(bridge_script);
  bridge.replace(bridge.find(piece_marker), piece_marker.size(), std::to_string(piece_bytes_));
  bridge.replace(bridge.find(ahead_marker), ahead_marker.size(), std::to_string(pieces_ahead_));
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!probe_.script.empty()) {
    WebKitUserScript* driver =
        webkit_user_script_new(probe_.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, driver);
    webkit_user_script_unref(driver);
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, page_console);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebView::decide), this);
  // A page that goes away leaves its unfinished calls behind.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event != WEBKIT_LOAD_STARTED) return;
                     auto* view = static_cast<WebView*>(self);
                     for (auto& [id, partial] : view->partial_) partial.wipe();
                     view->partial_.clear();
                     view->dropped_.clear();
                     view->held_ = {};
                   }),
                   this);
  // No new windows: a page cannot open one, and a link with a blank target
  // opens nothing.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
}

void WebView::load_start_page() { webkit_web_view_load_uri(view_, app_start_address.data()); }

void WebView::serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<WebView*>(self_ptr);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto key = page_key(webkit_uri_scheme_request_get_uri(request));
  std::optional<assets::File> file;
  if (key && (method == nullptr || std::strcmp(method, "GET") == 0)) file = self->lookup_(*key);
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The embedded bytes live as long as the process: the stream need not copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  std::string type(file->content_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // These headers replace every header of the response, the type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(manifest::content_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void WebView::serve_channel(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<WebView*>(self_ptr);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view name = path != nullptr ? path : "";
  if (method == nullptr || std::strcmp(method, "POST") != 0 || !name.starts_with(slice_path)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  self->take_slice(request, name.substr(slice_path.size()));
}

void WebView::take_slice(WebKitURISchemeRequest* request, std::string_view name) {
  // "<call id>/<index>"
  auto cut = name.rfind('/');
  std::string_view id = cut == std::string_view::npos ? std::string_view{} : name.substr(0, cut);
  std::string_view digits = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
  std::size_t index = 0;
  bool ok = webkit_uri_scheme_request_get_web_view(request) == view_ && shows_app_page(view_) && !id.empty() &&
            id.size() <= max_id_bytes && !digits.empty() && digits.size() <= 9 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            !dropped_.contains(id);
  if (ok) index = std::stoul(std::string(digits));
  std::string slice;
  if (ok) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    char buffer[64 * 1024];
    auto joined = partial_.find(id);
    std::size_t before = joined == partial_.end() ? 0 : joined->second.bytes;
    for (;;) {
      gssize got = body == nullptr ? 0 : g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      if (before + slice.size() + static_cast<std::size_t>(got) > max_joined_bytes) {
        ok = false;
        break;
      }
      slice.append(buffer, static_cast<std::size_t>(got));
    }
    base::wipe(buffer, sizeof buffer);
    if (body != nullptr) g_object_unref(body);
    // Each slice is whole characters of UTF-8 text.
    ok = ok && g_utf8_validate_len(slice.data(), slice.size(), nullptr);
    if (ok) {
      if (joined == partial_.end()) joined = partial_.emplace(std::string(id), Partial{}).first;
      Partial& partial = joined->second;
      partial.bytes += slice.size();
      if (index == partial.next) {
        partial.joined += slice;
        ++partial.next;
        // Slices that came early join once the one before them is in.
        for (auto early = partial.early.find(partial.next); early != partial.early.end();
             early = partial.early.find(partial.next)) {
          partial.joined += early->second;
          base::wipe(early->second);
          partial.early.erase(early);
          ++partial.next;
        }
      } else {
        ok = index > partial.next && partial.early.emplace(index, std::move(slice)).second;
      }
    }
    if (!ok) {
      // The rest of the call's slices are refused too, and the call.
      if (joined != partial_.end()) {
        joined->second.wipe();
        partial_.erase(joined);
      }
      dropped_.emplace(id);
    }
    base::wipe(slice);
  }
  GInputStream* stream;
  if (ok) {
    stream = g_memory_input_stream_new();
  } else {
    stream = g_memory_input_stream_new_from_data(msg_bad_call.data(), static_cast<gssize>(msg_bad_call.size()), nullptr);
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, ok ? 0 : static_cast<gint64>(msg_bad_call.size()));
  webkit_uri_scheme_response_set_status(response, ok ? 200 : 400, ok ? "OK" : "Bad Request");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean WebView::decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_address(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean WebView::receive(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer self_ptr) {
  auto* self = static_cast<WebView*>(self_ptr);
  self->note("arrived", {}, {}, 0);
  if (!shows_app_page(self->view_)) {
    refuse(reply, msg_foreign_page);
    return TRUE;
  }
  // The page has forgotten its last long answer (a lock): so does the view.
  if (jsc_value_is_object(message) && jsc_value_object_has_property(message, "forget")) {
    self->held_ = {};
    ++self->forgotten_;
    JSCValue* done = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
    return TRUE;
  }
  std::optional<std::string> command;
  std::optional<std::string> args;
  if (jsc_value_is_object(message)) {
    command = member(message, "command");
    args = member(message, "args");
  }
  std::optional<std::string> id;
  if (command && args) id = member(message, "id");
  // Arguments given as a recipe over the answer the page holds
  // (desktop/gtk/recipe.h) name that answer by its call id.
  std::optional<std::string> held;
  bool bad_held = false;
  if (id && jsc_value_object_has_property(message, "held")) {
    held = member(message, "held");
    bad_held = !held;
  }
  // The slices sent before the call, which must all be in.
  std::size_t sliced = 0;
  if (id) {
    JSCValue* count = jsc_value_object_get_property(message, "slices");
    if (count != nullptr && jsc_value_is_number(count)) {
      double value = jsc_value_to_double(count);
      sliced = value >= 1 && value <= static_cast<double>(max_joined_bytes) ? static_cast<std::size_t>(value) : 0;
      if (static_cast<double>(sliced) != value) id.reset();
    }
    if (count != nullptr) g_object_unref(count);
  }
  if (id && sliced > 0) {
    auto joined = self->partial_.find(*id);
    bool whole = joined != self->partial_.end() && joined->second.next == sliced && joined->second.early.empty();
    if (whole && joined->second.bytes + args->size() <= max_joined_bytes) {
      joined->second.joined += *args;
      base::wipe(*args);
      *args = std::move(joined->second.joined);
    } else {
      id.reset();
    }
    if (joined != self->partial_.end()) {
      joined->second.wipe();
      self->partial_.erase(joined);
    }
  }
  if (id) self->dropped_.erase(*id);
  if (!command || !id || id->empty() || id->size() > max_id_bytes || !args || bad_held) {
    if (args) base::wipe(*args);
    refuse(reply, msg_bad_call);
    return TRUE;
  }
  if (held) {
    // An answer the view no longer holds (the page was reloaded, or a newer
    // answer came between) runs nothing: the page sends the arguments whole.
    if (!self->held_.text || self->held_.id != *held) {
      base::wipe(*args);
      JSCValue* resend = jsc_value_new_boolean(jsc_value_get_context(message), FALSE);
      webkit_script_message_reply_return_value(reply, resend);
      g_object_unref(resend);
      return TRUE;
    }
    std::optional<std::string> rebuilt = rebuild_from_held(*args, *self->held_.text, max_joined_bytes);
    base::wipe(*args);
    if (!rebuilt) {
      refuse(reply, msg_bad_call);
      return TRUE;
    }
    *args = std::move(*rebuilt);
  }
  // Taken: answered now, while the message's script context is the engine's
  // current one. The result follows by `settle`.
  JSCValue* taken = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, taken);
  g_object_unref(taken);
  self->note("read", *id, *command, args->size());
  auto call = std::make_shared<Call>(Call{std::move(*command), std::move(*args), std::move(*id)});
  self->commands_.post([self, call, era = self->forgotten_] {
    // The result is sent on the GUI thread, like every WebKit call; the hops
    // keep their order, so synchronous results arrive in call order.
    dispatch(self->shell_, call->command, call->args, [self, id = call->id, command = call->command, era](Reply result) {
      self->note("answered", id, command, result ? result->size() : result.error().size());
      // Non-ASCII only ever stands inside the strings of an answer, whose
      // values an escape keeps; written here, off the GUI thread.
      auto text = std::make_shared<const std::string>(result ? ascii_json(*result) : std::move(result.error()));
      self->note("written", id, command, text->size());
      // A long JSON answer's chunks, found here too, so that the GUI thread
      // only looks them up when it goes against the held answer.
      std::shared_ptr<const Chunks> chunks;
      if (result && text->size() > self->piece_bytes_ && text->front() != '"') {
        chunks = std::make_shared<const Chunks>(cut_chunks(*text));
      }
      if (on_main_thread()) {
        self->settle(id, command, result.has_value(), std::move(text), era, std::move(chunks));
        return;
      }
      post_to_main(
          [self, id, command, ok = result.has_value(), text = std::move(text), era, chunks = std::move(chunks)] {
            self->settle(id, command, ok, text, era, chunks);
      });
    });
    base::wipe(call->args);
  });
  return TRUE;
}

void WebView::settle(const std::string& id, const std::string& command, bool ok,
                     std::shared_ptr<const std::string> text, std::uint64_t era,
                     std::shared_ptr<const Chunks> chunks) {
  if (!shows_app_page(view_)) return;
  if (!ok) {
    waiting_.push_back(std::make_shared<Delivery>(Delivery{reject_call, id, command, text, *text, {}, era}));
  } else {
    if (text->size() <= piece_bytes_) {
      waiting_.push_back(std::make_shared<Delivery>(Delivery{resolve_call, id, command, text, *text, {}, era}));
    } else {
      // The inside of an answer that is one JSON string goes in pieces the
      // page reads one by one; any other answer is joined before it is read,
      // and cut when its turn comes, against what the page holds then.
      std::string_view inside = *text;
      bool one_string = inside.front() == '"' && inside.back() == '"';
      if (one_string) {
        inside = inside.substr(1, inside.size() - 2);
        auto pieces = split_pieces(inside, piece_bytes_);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          std::string_view body = i + 1 < pieces.size() ? piece_call : last_piece_call;
          auto call = std::make_shared<Delivery>(Delivery{body, id, command, text, pieces[i], "string", era});
          call->first = i == 0;
          waiting_.push_back(std::move(call));
        }
      } else {
        auto answer = std::make_shared<Delivery>(Delivery{{}, id, command, text, *text, "json", era});
        answer->planned = false;
        answer->chunks = std::move(chunks);
        waiting_.push_back(std::move(answer));
      }
    }
  }
  pump();
}

void WebView::pump() {
  while (!awaiting_base_ && in_flight_ < pieces_ahead_ && !waiting_.empty()) {
    if (!waiting_.front()->planned) {
      // Cut against the answer the page holds once it has said which.
      if (awaiting_held_) return;
      plan();
      continue;
    }
    send_next();
  }
}

void WebView::plan() {
  std::shared_ptr<Delivery> answer = waiting_.front();
  waiting_.pop_front();
  std::optional<Changes> changes;
  if (!answer->whole_only && held_.text && held_.chunks && answer->chunks) {
    changes = describe_changes(*held_.text, *held_.chunks, *answer->whole, *answer->chunks);
  }
  std::vector<std::shared_ptr<Delivery>> calls;
  if (changes) {
    auto kept = std::make_shared<const Changes>(std::move(*changes));
    auto pieces = split_pieces(kept->added, piece_bytes_);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      bool last = i + 1 == pieces.size();
      auto call = std::make_shared<Delivery>(
          Delivery{last ? changes_call : piece_call, answer->id, answer->command, answer->whole, pieces[i], "delta",
                   answer->era});
      call->chunks = answer->chunks;
      call->changes = kept;
      call->first = i == 0;
      if (last) {
        call->base = held_.id;
        call->runs = kept->written();
      }
      calls.push_back(std::move(call));
    }
  } else {
    auto pieces = split_pieces(*answer->whole, piece_bytes_);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto call = std::make_shared<Delivery>(Delivery{i + 1 < pieces.size() ? piece_call : last_piece_call, answer->id,
                                                      answer->command, answer->whole, pieces[i], "json", answer->era});
      call->chunks = answer->chunks;
      call->first = i == 0;
      calls.push_back(std::move(call));
    }
  }
  if (changes) note("changes", answer->id, answer->command, calls.front()->changes->added.size());
  waiting_.insert(waiting_.begin(), calls.begin(), calls.end());
}

void WebView::send_next() {
  std::shared_ptr<Delivery> next = waiting_.front();
  waiting_.pop_front();
  if (!shows_app_page(view_)) {
    // The page is gone; what waited for it goes with it.
    waiting_.clear();
    return;
  }
  ++in_flight_;
  std::string_view text = next->text;
  bool last = next->body != piece_call;
  bool holds = last && (next->kind == "json" || next->kind == "delta");
  if (holds) awaiting_held_ = true;
  if (next->body == changes_call) awaiting_base_ = true;
  if (next->first) note("settling", next->id, next->command, next->whole->size());
  struct Sent {
    WebView* view;
    std::shared_ptr<Delivery> delivery;
  };
  auto done = +[](GObject* source, GAsyncResult* outcome, gpointer data) {
    std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), outcome, nullptr);
    std::string said;
    if (value != nullptr && jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      said = text;
      g_free(text);
    }
    if (value != nullptr) g_object_unref(value);
    WebView& view = *sent->view;
    const std::shared_ptr<Delivery>& delivery = sent->delivery;
    bool last = delivery->body != piece_call;
    if (last && (delivery->kind == "json" || delivery->kind == "delta")) {
      // What the page holds now: this answer, the one it held before (an
      // answer to a call made before it forgot is not kept), or nothing;
      // and not this answer if the page has forgotten it since.
      view.awaiting_held_ = false;
      view.awaiting_base_ = false;
      if (said == resend_answer) {
        view.note("resent", delivery->id, delivery->command, delivery->whole->size());
        // The page held something else than the changes went against; the
        // call waits for its whole answer, which goes before anything else.
        auto whole = std::make_shared<Delivery>(
            Delivery{{}, delivery->id, delivery->command, delivery->whole, *delivery->whole, "json", delivery->era});
        whole->planned = false;
        whole->whole_only = true;
        whole->chunks = delivery->chunks;
        view.waiting_.push_front(std::move(whole));
      } else if (said == delivery->id && delivery->era == view.forgotten_ && shows_app_page(view.view_)) {
        view.held_ = {delivery->id, delivery->whole, delivery->chunks};
      } else if (said.empty() || said != view.held_.id) {
        view.held_ = {};
      }
    }
    if (last && said != resend_answer) view.note("delivered", delivery->id, delivery->command, delivery->whole->size());
    --view.in_flight_;
    view.pump();
  };
  bool ascii = next->body != reject_call;
  if (next->body == changes_call) {
    call_page(view_, next->body,
              {{"id", next->id}, {"text", text, ascii}, {"base", next->base}, {"runs", next->runs, true}}, done,
              new Sent{this, next});
  } else {
    call_page(view_, next->body, {{"id", next->id}, {"text", text, ascii}, {"kind", next->kind}}, done,
              new Sent{this, next});
  }
  if (last) note("sent", next->id, next->command, next->whole->size());
}

void WebView::emit(std::string_view name, std::string_view payload_json) {
  if (!shows_app_page(view_)) return;
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
      !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
    return;
  }
  call_page(view_, deliver_call, {{"name", name}, {"payload", payload_json}});
}

}  // namespace desktop::gtk
