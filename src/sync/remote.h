// The remote file protocol: every byte of sync traffic passes through these
// four calls. The remote is one file (the vault's encrypted backup document)
// on a WebDAV server or at the self-hosted sync server's "/api/sync".
//
// Concurrent writers are kept apart by strong entity tags: a download is
// accepted only with a strong ETag, and every upload is conditional, on that
// ETag or on the file not existing yet. Requests go to the serialisation of
// the parsed stored address (the address that configuring checked), never to
// the raw text.
//
// All four block, keep nothing between calls, follow no redirect and give
// each request at most 40 seconds. Failures are told apart by where they
// happened: before any status ("稍后自动重试", the next pass tries again),
// by status, or while reading the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "sync/state.h"

namespace vellamor::sync {

inline constexpr std::string_view msg_network_unavailable = "同步网络不可用";
inline constexpr std::string_view msg_connect_failed = "连接失败，稍后自动重试";
inline constexpr std::string_view msg_login_expired = "服务器登录已过期，请重新连接";
inline constexpr std::string_view msg_weak_etag = "WebDAV 未提供强 ETag，无法保护并发修改";
inline constexpr std::string_view msg_too_large = "同步文件过大";
inline constexpr std::string_view msg_download_failed = "同步下载失败";
inline constexpr std::string_view msg_not_utf8 = "远端文件编码无效";
inline constexpr std::string_view msg_upload_unconfirmed = "上传未确认，稍后自动重试";
inline constexpr std::string_view msg_remote_changed = "远端又有更新，请重试同步";
// A server that stores an upload whose condition failed: two machines
// syncing at once would overwrite each other's changes unseen.
inline constexpr std::string_view msg_conditions_ignored =
    "WebDAV 服务器不遵守 If-Match / If-None-Match 条件上传，无法保护多台设备同时修改，已停止同步。"
    "请改用遵守 If-Match 的服务器，例如 lighttpd 的 mod_webdav";

// "WebDAV 返回 <status>" and "WebDAV 上传返回 <status>".
std::string status_message(int status);
std::string upload_status_message(int status);

// The most a remote file may hold (128 MiB).
inline constexpr std::size_t max_remote_bytes = 134'217'728;
// The time limit of each request.
inline constexpr std::chrono::seconds request_limit{40};

struct RemoteCopy {
  std::string body;  // valid UTF-8
  std::string etag;  // as received, quotes included
};

// A client for one sync operation: no redirects, 40 seconds a request.
// Fails with "同步网络不可用".
std::expected<base::http::Client, std::string> client();

// GET of the remote file: its copy, none when the server answers 404, or
// "连接失败，稍后自动重试" (no status), "服务器登录已过期，请重新连接" (401
// from a "server" remote), "WebDAV 返回 <status>" (any other status outside
// 2xx), "WebDAV 未提供强 ETag，无法保护并发修改" (judged before the body is
// read), or the messages of `body`.
std::expected<std::optional<RemoteCopy>, std::string> remote(const base::http::Client& client, const Config& config);

// The whole reply body as text: "同步文件过大" (a declared length over the
// limit, unread, or more bytes than the limit), "同步下载失败" (the read
// broke or ran out of time), "远端文件编码无效" (not UTF-8).
std::expected<std::string, std::string> body(base::http::Response reply);

// Conditional PUT of `content`: If-Match with `etag` when given, else
// If-None-Match "*" (create only). Fails with "上传未确认，稍后自动重试" (no
// status), "远端又有更新，请重试同步" (412), the message that the server
// ignores the conditions (201 Created to an If-Match: a server that tested
// the condition cannot have created the file it said exists) or "WebDAV
// 上传返回 <status>"; the reply body is never read. A 423 (the file locked
// while another upload to it runs) is tried once more after a moment. With
// `stored`, a success sets it to the reply's ETag when the server sent a
// strong one (none otherwise): the version the upload made.
std::expected<void, std::string> put(const base::http::Client& client, const Config& config, std::string content,
                                     const std::optional<std::string>& etag,
                                     std::optional<std::string>* stored = nullptr);

// Whether the server honours the conditions every upload rests on, tried on
// a file of its own beside the remote file (never the remote file itself),
// deleted again afterwards: created with If-None-Match "*", then uploaded
// again with If-None-Match "*" and with an If-Match no version has; both
// must be refused with 412. Fails with the message that the server ignores
// the conditions, or `put`'s messages for the first upload.
std::expected<void, std::string> check_conditions(const base::http::Client& client, const Config& config);

// Waits before a request is tried again: `pause`, or what a test set.
void retry_pause(std::chrono::milliseconds pause);

// True for an entity tag this program will condition an upload on: non-empty,
// printable ASCII or tab only, a double quote first and last (so no "W/").
bool strong_etag(std::string_view etag);

namespace testing {

// While it lives, the pauses before a request is tried again (after a 423,
// a weak ETag or a torn download) take `pause` on this thread.
class ScopedRetryPause {
 public:
  explicit ScopedRetryPause(std::chrono::milliseconds pause);
  ~ScopedRetryPause();
  ScopedRetryPause(const ScopedRetryPause&) = delete;
  ScopedRetryPause& operator=(const ScopedRetryPause&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};

// While it lives, every sync client made on this thread uses `limit` in
// place of the 40-second request limit.
class ScopedRequestLimit {
 public:
  explicit ScopedRequestLimit(std::chrono::milliseconds limit);
  ~ScopedRequestLimit();
  ScopedRequestLimit(const ScopedRequestLimit&) = delete;
  ScopedRequestLimit& operator=(const ScopedRequestLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace testing

}  // namespace vellamor::sync
