// The speech-model download: one https GET, resumed with Range requests
// where a reply ends early, streamed through a fixed buffer into the partial
// file and the digest at once, installed only after the digest matched.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "base/files.h"
#include "base/http_client.h"
#include "voice/source.h"
#include "voice/voice.h"

namespace voice {

namespace {

using Done = std::expected<void, std::string>;

inline constexpr std::string_view stage_downloading = "下载本地语音模型";
inline constexpr std::string_view stage_ready = "语音模型已就绪";

inline constexpr std::size_t piece_bytes = 65'536;
inline constexpr int max_replies = 8;
inline constexpr std::chrono::milliseconds report_interval{200};
inline constexpr std::chrono::seconds connect_limit{15};
// The whole run of one request, reading its body included.
inline constexpr std::chrono::seconds overall_limit{1'800};
inline constexpr int max_redirects = 10;

Done fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The partial file: open for writing while the download runs; unless the
// download was installed, it is closed and deleted on every way out.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    close();
    if (!installed_) base::remove_file(path_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  bool create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd_ >= 0;
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Flushed to the disk and closed.
  bool finish() {
    bool synced = ::fsync(fd_) == 0;
    return close() && synced;
  }
  bool close() {
    if (fd_ < 0) return true;
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }
  void installed() { installed_ = true; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool installed_ = false;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
  // 64 lower-case hexadecimal characters; empty when the digest failed, which
  // then matches no setting.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
      text += digits[out[i] >> 4];
      text += digits[out[i] & 15];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

// A decimal number with at most one leading "+", as the whole text.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A 206 reply must say it starts where the file stands: "bytes <offset>-…",
// visible ASCII (space and tab allowed); the rest is not read.
bool range_starts_at(const base::http::Response& reply, std::uint64_t offset) {
  auto value = reply.header("Content-Range");
  if (!value) return false;
  for (char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  if (!value->starts_with("bytes ")) return false;
  std::string_view rest = value->substr(6);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  auto start = decimal(rest.substr(0, dash));
  return start && *start == offset;
}

std::optional<std::uint64_t> declared_length(const base::http::Response& reply) {
  auto value = reply.header("Content-Length");
  if (!value) return std::nullopt;
  return decimal(*value);
}

bool model_installed(const std::filesystem::path& model) {
  std::error_code error;
  auto size = std::filesystem::file_size(model, error);
  return !error && size == detail::expected_model_size();
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Steps 6 and 7: the bytes of the model into `partial` and `digest`, over at
// most `max_replies` replies.
Done download(const base::http::Client& client, PartialFile& partial, Sha256& digest,
              const ai::ProgressCallback& progress) {
  const std::uint64_t size = detail::expected_model_size();
  std::uint64_t offset = 0;
  int replies = 0;
  auto last_report = std::chrono::steady_clock::now();
  for (;;) {
    base::http::Request request("GET", std::string(detail::model_url()));
    // Byte offsets only hold for the bytes as stored.
    request.header("Accept-Encoding", "identity");
    if (offset > 0) request.header("Range", "bytes=" + std::to_string(offset) + "-");
    auto reply = client.send(std::move(request));
    if (!reply) return fail("语音下载连接失败，请重试");
    const int status = reply->status();
    if (!(status == 206 || (status == 200 && offset == 0))) return fail("语音文件下载失败，请稍后重试");
    if (status == 206 && !range_starts_at(*reply, offset)) return fail("语音下载分段无效，请重试");
    if (auto declared = declared_length(*reply); declared && *declared > size - offset)
      return fail("语音下载超过容量限制");
    ++replies;
    const std::uint64_t before = offset;
    for (;;) {
      auto piece = reply->read_some(piece_bytes);
      if (!piece) return fail("语音下载中断，请重试");
      if (piece->empty()) break;
      offset += piece->size();
      if (offset > size) return fail("语音下载超过容量限制");
      if (!partial.write(*piece)) return fail("语音文件写入失败");
      digest.update(*piece);
      auto now = std::chrono::steady_clock::now();
      if (now - last_report >= report_interval) {
        progress(ai::ModelProgress{std::string(stage_downloading), offset, size});
        last_report = now;
      }
    }
    if (offset == size) return {};
    if (offset == before || replies >= max_replies) return fail("语音下载未完成，请重试");
  }
}

}  // namespace

Done prepare(const std::filesystem::path& data_dir, const ai::ProgressCallback& progress) {
  const std::filesystem::path model = model_path(data_dir);
  if (!base::make_private_directories(model.parent_path())) return fail("无法创建语音模型目录");
  if (!regular_file(runtime_path(data_dir))) return fail("一键语音目前支持 Windows x64 桌面版");
  if (model_installed(model)) {
    progress(ai::ModelProgress{std::string(stage_ready), 1, 1});
    return {};
  }

  // From here on every failure deletes the partial file.
  PartialFile partial(partial_model_path(data_dir));
  base::http::Options options;
  options.connect_limit = connect_limit;
  options.overall_limit = overall_limit;
  options.max_redirects = max_redirects;
  options.https_only = true;
  auto client = base::http::Client::make(options);
  if (!client) return fail("无法创建语音下载连接");
  if (!partial.create()) return fail("无法写入语音下载文件");
  Sha256 digest;
  if (auto fetched = download(*client, partial, digest, progress); !fetched) return fetched;

  if (!partial.finish()) return fail("语音文件保存失败");
  if (digest.hex() != detail::model_sha256()) return fail("语音文件校验失败，下载内容未执行");
  if (!base::remove_file(model)) return fail("无法替换语音文件");
  std::error_code error;
  std::filesystem::rename(partial.path(), model, error);
  if (error) return fail("语音文件安装失败");
  partial.installed();
  progress(ai::ModelProgress{std::string(stage_ready), 1, 1});
  return {};
}

}  // namespace voice
