#include "sync/remote.h"

#include <array>
#include <charconv>
#include <thread>

#include "base/random.h"

#include "base/text.h"
#include "base/url.h"

namespace vellamor::sync {

namespace {

thread_local std::chrono::milliseconds test_limit{0};  // zero: none installed
thread_local std::optional<std::chrono::milliseconds> test_pause;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// A byte that may never travel in a header value.
bool header_unsafe(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// The request with the remote's address and authorisation, none when it must
// not be sent: an address that does not parse, or a secret that would have
// to carry a control byte.
std::optional<base::http::Request> request_to(std::string method, const Config& config) {
  auto url = base::parse_url(config.url);
  if (!url || header_unsafe(config.password)) return std::nullopt;
  base::http::Request request(std::move(method), url->href());
  if (config.kind == "server") request.bearer(config.password);
  else request.basic(config.username, config.password);
  return request;
}

std::optional<std::size_t> declared_length(const base::http::Response& reply) {
  auto value = reply.header("Content-Length");
  if (!value) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec == std::errc::result_out_of_range) return SIZE_MAX;
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace

std::string status_message(int status) { return "WebDAV 返回 " + std::to_string(status); }
std::string upload_status_message(int status) { return "WebDAV 上传返回 " + std::to_string(status); }

bool strong_etag(std::string_view etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  for (unsigned char c : etag)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

std::expected<base::http::Client, std::string> client() {
  base::http::Options options;
  const auto limit = test_limit.count() > 0 ? test_limit : std::chrono::milliseconds(request_limit);
  // One limit for the whole request, connecting included.
  options.connect_limit = limit;
  options.overall_limit = limit;
  options.max_redirects = 0;
  auto made = base::http::Client::make(options);
  if (!made) return fail(msg_network_unavailable);
  return std::move(*made);
}

std::expected<std::string, std::string> body(base::http::Response reply) {
  if (auto declared = declared_length(reply); declared && *declared > max_remote_bytes) return fail(msg_too_large);
  // read_all refuses the byte past the limit, so at most limit + 1 arrive.
  auto bytes = reply.read_all(max_remote_bytes);
  if (!bytes) {
    if (bytes.error().failure == base::http::Failure::too_large) return fail(msg_too_large);
    return fail(msg_download_failed);
  }
  if (!base::text::valid_utf8(*bytes)) return fail(msg_not_utf8);
  return std::move(*bytes);
}

std::expected<std::optional<RemoteCopy>, std::string> remote(const base::http::Client& client, const Config& config) {
  auto request = request_to("GET", config);
  if (!request) return fail(msg_connect_failed);
  request->header("Accept-Encoding", "identity");
  auto reply = client.send(std::move(*request));
  if (!reply) return fail(msg_connect_failed);
  const int code = reply->status();
  if (code == 404) return std::nullopt;
  if (code == 401 && config.kind == "server") return fail(msg_login_expired);
  if (code < 200 || code > 299) return std::unexpected(status_message(code));
  auto etag = reply->header("ETag");
  if (!etag || !strong_etag(*etag)) return fail(msg_weak_etag);
  RemoteCopy copy;
  copy.etag = std::string(*etag);
  auto text = body(std::move(*reply));
  if (!text) return std::unexpected(std::move(text.error()));
  copy.body = std::move(*text);
  return std::optional<RemoteCopy>(std::move(copy));
}

std::expected<void, std::string> put(const base::http::Client& client, const Config& config, std::string content,
                                     const std::optional<std::string>& etag, std::optional<std::string>* stored) {
  if (stored) stored->reset();
  auto send = [&](std::string body) -> std::expected<base::http::Response, std::string> {
    auto request = request_to("PUT", config);
    if (!request) return fail(msg_upload_unconfirmed);
    request->json(std::move(body));
    if (etag) request->header("If-Match", *etag);
    else request->header("If-None-Match", "*");
    auto reply = client.send(std::move(*request));
    if (!reply) return fail(msg_upload_unconfirmed);
    return std::move(*reply);
  };
  auto reply = send(content);
  if (reply && reply->status() == 423) {
    // Locked while another machine's upload to the file runs: that one
    // ends in a moment, and this upload's condition still holds it apart.
    retry_pause(std::chrono::milliseconds(500));
    reply = send(std::move(content));
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  const int code = reply->status();
  if (code == 412) return fail(msg_remote_changed);
  if (code == 201 && etag) return fail(msg_conditions_ignored);
  if (code < 200 || code > 299) return std::unexpected(upload_status_message(code));
  if (stored) {
    if (auto made = reply->header("ETag"); made && strong_etag(*made)) *stored = std::string(*made);
  }
  return {};
}

std::expected<void, std::string> check_conditions(const base::http::Client& client, const Config& config) {
  // The check's file sits in the remote file's folder on the same server:
  // its name is the remote file's with a random ending, or one of its own
  // when the address names a folder.
  auto url = base::parse_url(config.url);
  std::array<std::uint8_t, 8> random{};
  if (!url || url->opaque_path || !base::fill_random(random)) return fail(msg_upload_unconfirmed);
  std::string ending = ".check-";
  for (std::uint8_t b : random) {
    constexpr const char* hex = "0123456789abcdef";
    ending += hex[b >> 4];
    ending += hex[b & 15];
  }
  if (url->path.empty()) url->path.emplace_back();
  if (url->path.back().empty()) url->path.back() = "vellamor";
  url->path.back() += ending;
  Config probe = config;
  probe.url = url->href();
  constexpr std::string_view content = "{}";
  if (auto made = put(client, probe, std::string(content), std::nullopt); !made) return made;
  // Either upload stored means the server does not test that condition.
  auto refused = [](const std::expected<void, std::string>& sent) -> std::expected<void, std::string> {
    if (sent || sent.error() == msg_conditions_ignored) return fail(msg_conditions_ignored);
    if (sent.error() == msg_remote_changed) return {};
    return std::unexpected(sent.error());
  };
  auto checked = refused(put(client, probe, std::string(content), std::nullopt));
  if (checked) checked = refused(put(client, probe, std::string(content), std::string("\"vellamor-no-such-version\"")));
  if (auto request = request_to("DELETE", probe)) (void)client.send(std::move(*request));
  return checked;
}

void retry_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(test_pause.value_or(pause)); }

namespace testing {

ScopedRetryPause::ScopedRetryPause(std::chrono::milliseconds pause) : previous_(test_pause) { test_pause = pause; }
ScopedRetryPause::~ScopedRetryPause() { test_pause = previous_; }

ScopedRequestLimit::ScopedRequestLimit(std::chrono::milliseconds limit) : previous_(test_limit) { test_limit = limit; }
ScopedRequestLimit::~ScopedRequestLimit() { test_limit = previous_; }

}  // namespace testing

}  // namespace vellamor::sync
