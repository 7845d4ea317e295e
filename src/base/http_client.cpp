/*
 * Sends one HTTP request through libcurl and lets the caller pull the response at its own pace.
 * `Client::send` checks the headers, builds a `Transfer` with its own easy and multi handle, and
 * drives it just until the response head is complete; the `Response` then owns it. Data moves only
 * inside `drive`, or when a paused transfer is resumed: libcurl calls `on_header` and `on_body`,
 * which fill `headers` and `buffer`, and the read methods take from that buffer. Reading therefore
 * happens on the caller's thread, and one `Response` must not be read from two threads at once.
 * The first read failure is kept and answered by every later read.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/secret.h"

namespace base::http {

namespace detail {
// The CA bundle the build embedded (generated from the system's bundle file).
extern const char ca_bundle[];
extern const std::size_t ca_bundle_size;
}  // namespace detail

namespace {

// Bodies are held back from libcurl (paused) once this much lies unread, so
// a stream read piece by piece never piles up in memory.
constexpr std::size_t pause_threshold = 256 * 1024;

// The static is initialised once even when several threads arrive together, so libcurl's global
// setup runs a single time. A failure is remembered too and not tried again.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::mutex trust_mutex;
// The string is const and shared: a change puts a new string in its place, so a transfer holding
// the old one keeps valid bytes.
std::shared_ptr<const std::string> trusted;  // guarded by trust_mutex

// Built from the embedded bundle on first use. It takes `trust_mutex` itself, so a caller must not
// already hold that lock.
std::shared_ptr<const std::string> trusted_pem() {
  std::lock_guard lock(trust_mutex);
  if (!trusted) trusted = std::make_shared<const std::string>(detail::ca_bundle, detail::ca_bundle_size);
  return trusted;
}

bool token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A header that libcurl would send as more than one line, or not at all,
// is refused before anything goes out.
bool sendable(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return token_char(c); }))
    return false;
  // A CR or LF in a value would begin another header line. Tab is allowed, and the unsigned type
  // lets bytes from 0x80 up pass instead of comparing as negative.
  for (unsigned char c : h.value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Header names compare without regard to case. The size test comes first because `std::equal`
// reads as many bytes of `b` as `a` has; the casts matter because `tolower` is undefined for
// negative values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Answers a view into `s`, so it must not outlive the text. Line breaks go only from the end,
// which is enough to turn the bare "\r\n" that closes a response head into an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string base64(std::string_view in) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for an input shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
  }
  // One byte is left: its 8 bits fill two digits, the low 4 bits of the second being zero. For "a"
  // (97) the digits are 24 and 16, giving "YQ==".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ request

Request::~Request() {
  // Values may carry credentials (see `bearer` and `basic`), so they are overwritten before their
  // memory is released.
  for (Header& h : headers) wipe(h.value);
}

// Appends without looking for an earlier header of the same name, so setting a name twice sends
// both.
Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::json(std::string content) { return text(std::move(content), "application/json"); }

// Sets the body and appends its Content-Type; a caller should not add that header separately as
// well.
Request& Request::text(std::string content, std::string content_type) {
  body = std::move(content);
  return header("Content-Type", std::move(content_type));
}

Request& Request::bearer(std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  return header("Authorization", std::move(value));
}

// `user` must hold no colon, since the receiver splits the pair at the first one. "user" and
// "pass" become "Basic dXNlcjpwYXNz". The joined plain text is wiped once encoded.
Request& Request::basic(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair.append(password);
  std::string value = "Basic " + base64(pair);
  wipe(pair);
  return header("Authorization", std::move(value));
}

// ------------------------------------------------------------ transfer

struct Response::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;  // the request body, alive for the whole transfer
  // Keeps the certificates alive, because libcurl is given their address and not a copy.
  std::shared_ptr<const std::string> trust;
  char error_text[CURL_ERROR_SIZE] = {};
  bool follow = false;

  int status = 0;
  std::vector<Header> headers;
  bool location_seen = false;
  // Set when the final response's head is complete; `send` waits for it, and header lines arriving
  // later are ignored.
  bool head_done = false;

  std::string buffer;   // received body bytes; those before `pos` are taken
  std::size_t pos = 0;
  std::optional<std::size_t> limit;  // read_all: the most the unread body may hold
  // `read_line` raises this when a line may be longer than the usual threshold; `read_some` puts
  // it back.
  std::size_t pause_at = pause_threshold;
  // Tells a stop ordered by `on_body` from a genuine write error, as libcurl reports both alike.
  bool over_limit = false;
  bool paused = false;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failed;  // the first read failure, answered again

  // The order matters: the easy handle leaves the multi handle before either is destroyed, and the
  // header list and body go last because libcurl refers to them without copying. Null handles are
  // allowed for, so `send` can give up at any point of its setup.
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    for (curl_slist* item = header_list; item; item = item->next) wipe(item->data, std::strlen(item->data));
    curl_slist_free_all(header_list);
    wipe(body);
  }

  std::size_t unread() const { return buffer.size() - pos; }

  // Removes and answers the next `n` unread bytes; `n` must not exceed `unread()`.
  std::string take(std::size_t n) {
    if (pos == 0 && n == buffer.size()) {
      // All of it: handed over as it stands, not copied (a body of tens of
      // megabytes costs a copy as long as its download otherwise).
      std::string out = std::move(buffer);
      // A moved-from string has unspecified content, so it is reset for `unread()` to be right.
      buffer = std::string();
      return out;
    }
    std::string out = buffer.substr(pos, n);
    pos += n;
    if (pos == buffer.size()) {
      buffer.clear();
      // The taken front is dropped only once it is more than half of the buffer, so many small
      // reads don't each shift the rest. With 100 bytes, taking 30 only moves `pos`; taking 30
      // more makes it 60, and the remaining 40 move to the front.
      pos = 0;
    } else if (pos > buffer.size() / 2) {
      buffer.erase(0, pos);
      pos = 0;
    }
    return out;
  }

  // libcurl's own text for this transfer when it wrote one, otherwise the general text for the
  // result code.
  std::string detail() const {
    return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result));
  }

  // Called once for each header line. Answering anything but `n` would make libcurl abort the
  // transfer, so lines without a colon are skipped and still counted as handled.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->head_done) return n;  // trailers of a chunked body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {  // a new response begins (after 1xx or a followed redirect)
      t->headers.clear();
      t->location_seen = false;
      return n;
    }
    line = trim(line);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // A redirect libcurl will follow is not the final response. A 304, or a 302 without
      // Location, leads nowhere and does end the head; so does any redirect when following is off.
      const bool redirect_followed = t->follow && code >= 300 && code < 400 && t->location_seen;
      if (code >= 200 && !redirect_followed) t->head_done = true;
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    Header h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
    if (same_name(h.name, "location")) t->location_seen = true;
    t->headers.push_back(std::move(h));
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Body bytes prove that the head is over, whatever the status line and headers said.
    t->head_done = true;
    if (t->limit) {
      // The piece is refused whole before it is stored, so the buffer never passes the limit. With
      // a limit of 1000 and 900 unread, a piece of 100 fits and one of 101 ends the transfer.
      if (t->unread() + n > *t->limit) {
        t->over_limit = true;
        return 0;  // libcurl ends the transfer with a write error
      }
    } else if (t->unread() >= t->pause_at) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece and hands it over again later
    }
    t->buffer.append(data, n);
    return n;
  }

  // Drives the transfer until `done` holds or the transfer has ended.
  void drive(const std::function<bool()>& done) {
    if (paused && !limit && unread() < pause_at) {
      // Cleared before resuming, since `curl_easy_pause` may call `on_body` at once and that may
      // pause again; clearing it afterwards would lose the new pause and stall the transfer.
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    while (!finished && !done()) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      // The multi handle itself failed, so no completion message can be expected; ending here
      // keeps the loop from running forever.
      if (code != CURLM_OK && !finished) {
        finished = true;
        result = CURLE_FAILED_INIT;
      }
      if (finished || done()) break;
      // Sleeps until there is network activity or a second has passed. `done` is tested first, so
      // no wait is spent on data already received.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // The failure of a body read, kept for every later read.
  std::optional<Error> read_failure() {
    if (failed) return failed;
    if (!finished || result == CURLE_OK) return std::nullopt;
    // Tested first because `result` then holds only libcurl's write error, which would otherwise
    // pass for a failed read.
    if (over_limit) failed = Error{Failure::too_large, "body over the limit"};
    else if (result == CURLE_OPERATION_TIMEDOUT) failed = Error{Failure::timed_out, detail()};
    else failed = Error{Failure::read_failed, detail()};
    return failed;
  }
};

// ------------------------------------------------------------ client

std::expected<Client, std::string> Client::make(Options options) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
  return Client(options);
}

// Answers as soon as the head is there; the body may still be arriving. An HTTP error status such
// as 404 is a `Response`, not an `Error`. The `Transfer` stays at one heap address while the
// `Response` owning it moves, so the pointers given to libcurl remain valid.
std::expected<Response, Error> Client::send(Request request) const {
  if (!curl_ready()) return std::unexpected(Error{Failure::not_sent, "libcurl could not be initialised"});
  for (const Header& h : request.headers)
    if (!sendable(h)) return std::unexpected(Error{Failure::not_sent, "header not sendable: " + h.name});

  auto t = std::make_unique<Response::Transfer>();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return std::unexpected(Error{Failure::not_sent, "libcurl handle unavailable"});
  t->trust = trusted_pem();
  t->follow = options_.max_redirects > 0;

  bool has_content_type = false;
  for (const Header& h : request.headers) {
    if (same_name(h.name, "content-type")) has_content_type = true;
    std::string line = h.name + ": " + h.value;
    // An empty value is sent as "Name;", which libcurl writes as "Name:".
    if (h.value.empty()) line = h.name + ";";
    // `curl_slist_append` copies the text, so `line` can be wiped at once. On failure it answers
    // null and leaves the list intact, hence the separate `next`.
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    wipe(line);
    if (!next) return std::unexpected(Error{Failure::not_sent, "out of memory"});
    t->header_list = next;
  }
  if (request.body) {
    // libcurl would otherwise wait for "100 Continue" and label the body
    // as a form.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->body = std::move(*request.body);
  }

  CURL* e = t->easy;
  // The same list governs redirects, so with `https_only` an https address cannot lead on to plain
  // http.
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_blob blob{const_cast<char*>(t->trust->data()), t->trust->size(), CURL_BLOB_NOCOPY};
  // The chain stops at the first option refused. The overall time limit covers the whole transfer,
  // including the body and the time the caller lets pass between reads. The callbacks get the
  // `Transfer` itself as their user pointer.
  bool ok = curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_limit.count())) ==
                CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.overall_limit.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_USERAGENT, "Vellamor") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list) == CURLE_OK;
  if (ok) {
    if (request.method == "HEAD") {
      // Without this libcurl would wait for the body that a HEAD response announces but does not
      // carry.
      ok = curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (request.method == "GET" && !request.body) {
      ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
      // POST without a body still comes here and sends a length of zero. The size is given
      // explicitly, so a body may contain zero bytes; the data is not copied and must stay in
      // `t->body`.
      if (request.body || request.method == "POST") {
        ok = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data()) == CURLE_OK;
      }
      // Giving libcurl a body makes the request a POST, so other methods, GET with a body
      // included, replace the method word.
      if (ok && request.method != "POST")
        ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
  }
  if (!ok) return std::unexpected(Error{Failure::not_sent, "libcurl refused an option"});
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return std::unexpected(Error{Failure::not_sent, "libcurl refused the transfer"});

  Response::Transfer& tr = *t;
  tr.drive([&tr] { return tr.head_done; });
  // A failure after the head is complete is not reported here: the caller gets the status and
  // headers, and the body read answers the failure.
  if (tr.finished && tr.result != CURLE_OK && !tr.head_done) {
    Failure f = tr.result == CURLE_OPERATION_TIMEDOUT ? Failure::timed_out : Failure::not_sent;
    return std::unexpected(Error{f, tr.detail()});
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code <= 0) return std::unexpected(Error{Failure::not_sent, "no status received"});
  tr.status = static_cast<int>(code);
  return Response(std::move(t));
}

// ------------------------------------------------------------ response

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defined here, where `Transfer` is a complete type, as `unique_ptr` needs to destroy it. A
// moved-from `Response` has no transfer, and its other methods must not be called.
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

int Response::status() const { return transfer_->status; }

const std::vector<Header>& Response::headers() const { return transfer_->headers; }

// The first match wins when a name occurs more than once. The view points into the stored header
// and lasts only as long as the transfer.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : transfer_->headers)
    if (same_name(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Answers everything not yet read; `limit` counts just that part, not what earlier reads took.
std::expected<std::string, Error> Response::read_all(std::size_t limit) {
  Transfer& t = *transfer_;
  if (t.failed) return std::unexpected(*t.failed);
  // Bytes that came along with the head, or were left by earlier reads, never pass the limit test
  // in `on_body`, so they are checked here.
  if (t.unread() > limit) {
    t.failed = Error{Failure::too_large, "body over the limit"};
    return std::unexpected(*t.failed);
  }
  t.limit = limit;
  // A body that states its length (and is not compressed, which would make
  // its decoded length another) is received into room made for it once, not
  // into a string that grows, copying what it holds, as pieces arrive. A
  // stated length beyond the limit makes no room: that body fails anyway.
  if (!header("Content-Encoding")) {
    if (auto stated = header("Content-Length")) {
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(stated->data(), stated->data() + stated->size(), length);
      // The whole value must be a number. With a limit of 1000, "400" reserves 400 bytes, while
      // "5000" or "400, 400" reserves nothing and the body is simply received under the limit.
      if (ec == std::errc() && end == stated->data() + stated->size() && length <= limit) {
        if (t.pos > 0) {
          t.buffer.erase(0, t.pos);
          t.pos = 0;
        }
        t.buffer.reserve(length);
      }
    }
  }
  // `drive` does not resume a transfer that has a limit, so it is done here, after `limit` is set:
  // the piece held back then meets the limit instead of pausing again.
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  t.drive([] { return false; });
  if (auto failure = t.read_failure()) return std::unexpected(*failure);
  return t.take(t.unread());
}

// Waits for at least one byte and answers at most `max`. An empty string means the body has ended,
// so `max` must be above zero. Bytes received before a failure are handed out first, and the
// failure follows once they are used up.
std::expected<std::string, Error> Response::read_some(std::size_t max) {
  Transfer& t = *transfer_;
  if (t.failed) return std::unexpected(*t.failed);
  t.limit.reset();
  t.pause_at = pause_threshold;
  t.drive([&t] { return t.unread() > 0; });
  if (t.unread() > 0) return t.take(std::min(max, t.unread()));
  if (auto failure = t.read_failure()) return std::unexpected(*failure);
  return std::string();
}

// Answers the next line without its "\n" or "\r\n", or none at the end of the body. A last line
// without a break still counts when the transfer ended well; after a failure the error is answered
// instead of the fragment.
std::expected<std::optional<std::string>, Error> Response::read_line(std::size_t max) {
  Transfer& t = *transfer_;
  if (t.failed) return std::unexpected(*t.failed);
  t.limit.reset();
  // Room for `max` bytes and "\r\n". A lower mark could pause the transfer before a permitted line
  // is complete, and `drive` would wait for data that never comes.
  t.pause_at = std::max(pause_threshold, max + 2);
  std::size_t searched = 0;  // unread bytes already known to hold no line break
  auto line_end = [&t, &searched]() -> std::size_t {
    std::string_view unread(t.buffer.data() + t.pos, t.unread());
    std::size_t at = unread.find('\n', searched);
    // The next search starts behind the bytes already seen, so a long line arriving in small
    // pieces is not scanned from its start each time.
    searched = unread.size();
    return at;
  };
  std::size_t at = std::string_view::npos;
  t.drive([&] {
    at = line_end();
    // With `max` 5, "hello\r" is 6 bytes and may still become a valid line, so waiting stops only
    // at 7.
    return at != std::string_view::npos || t.unread() > max + 1;
  });
  // `drive` doesn't ask the condition again once the transfer has finished, so the last bytes
  // received are searched here.
  if (at == std::string_view::npos) at = line_end();
  if (at == std::string_view::npos) {
    if (t.unread() > max) {
      t.failed = Error{Failure::too_large, "line over the limit"};
      return std::unexpected(*t.failed);
    }
    if (auto failure = t.read_failure()) return std::unexpected(*failure);
    if (t.unread() == 0) return std::optional<std::string>();
    return std::optional<std::string>(t.take(t.unread()));
  }
  std::string line = t.take(at + 1);
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line whose break came in the same piece can be too long without tripping the earlier test:
  // with `max` 5, "abcdef\n" is caught here.
  if (line.size() > max) {
    t.failed = Error{Failure::too_large, "line over the limit"};
    return std::unexpected(*t.failed);
  }
  return std::optional<std::string>(std::move(line));
}

void trust_test_ca(std::string_view pem) {
  // Called for its effect, filling `trusted` before it is dereferenced below, and outside the lock
  // because it takes the same mutex.
  auto current = trusted_pem();
  std::lock_guard lock(trust_mutex);
  auto next = std::make_shared<std::string>(*trusted);
  // Keeps the added certificate on a line of its own even if the bundle does not end with a line
  // break.
  next->append("\n");
  next->append(pem);
  // Later requests use the extended list; transfers already set up keep theirs.
  trusted = std::move(next);
}

}  // namespace base::http
