/*
 * Runs voice::prepare() against a local HTTPS server and checks what it requests, reports and
 * leaves on disk. FileHost serves generated bytes and records the Range header of each request; a
 * test can script single replies to cut, mislabel or refuse the transfer. The Download fixture
 * points the model source at that host for the length of one call and collects the progress
 * reports with their arrival times. The tests then compare the installed file, the partial file,
 * the request list and the exact error text. A test's script must be set before the download
 * starts, and the test CA must be trusted before the first request.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "base/http_client.h"
#include "peers/http_peer.h"
#include "support/closed_port.h"
#include "support/test_ca.h"
#include "voice/speech_fixture.h"

namespace {

using voice_test::SpeechDir;

// Each byte becomes two lowercase digits, high half first: 0xAF gives "af", so a SHA-256 digest is
// 64 characters long.
std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

// Bytes that differ at every offset, so that a resume from the wrong offset
// changes the digest.
std::string model_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A xorshift generator: the seed must not be zero, because zero would stay zero through all
  // three steps. The seed is fixed, so the same size gives the same bytes in every run.
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string file_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, since the result is compared with the served content.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Report {
  ai::ModelProgress progress;
  std::chrono::steady_clock::time_point at;
};

// An HTTPS host of one file. By default it answers like a working host: 200
// with the whole file, or 206 from the offset of a Range request. A test
// replaces the answer to the n-th request (from 0) with `script`.
class FileHost {
 public:
  // The handler captures `this`, so the host must stay where it was built. server_ is declared
  // last: it starts after the members the handler uses and is destroyed before them.
  explicit FileHost(std::string content, const test_support::TestCa& ca)
      : content_(std::move(content)),
        server_([this](const peers::Request& r) { return answer(r); }, 0, ca.server_files()) {}

  std::string url() const { return server_.url() + "/models/ggml-small-q5_1.bin"; }
  const std::string& content() const { return content_; }
  // The Range header of every request so far ("" for none).
  std::vector<std::string> ranges() const {
    // Returns a copy taken under the lock that answer() appends under, so a later request does not
    // change what the caller holds.
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  // `offset` is the start asked for, 0 without a Range header. An empty function or a returned
  // nullopt falls back to whole_from(offset). answer() reads this without the lock, so set it
  // before the first request.
  std::function<std::optional<peers::Reply>(std::size_t index, std::uint64_t offset)> script;

  // `offset` must not exceed the content size, as substr throws beyond it.
  peers::Reply whole_from(std::uint64_t offset) const {
    if (offset == 0) return {.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = content_};
    // The end of a Content-Range is inclusive, hence size - 1: offset 150,001 of 400,000 bytes
    // gives "bytes 150001-399999/400000".
    return {.status = 206,
            .headers = {{"Content-Type", "application/octet-stream"},
                        {"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                              std::to_string(content_.size() - 1) + "/" +
                                              std::to_string(content_.size())}},
            .body = content_.substr(offset)};
  }

 private:
  peers::Reply answer(const peers::Request& r) {
    std::string range = r.header("Range").value_or("");
    std::size_t index;
    {
      // The index is read and the header appended under one lock, so index n is also the position
      // of that request in ranges(). The lock is released before the script runs, which may
      // therefore call ranges() itself.
      std::lock_guard lock(mutex_);
      index = ranges_.size();
      ranges_.push_back(range);
    }
    // Skips the six characters of "bytes="; stoull stops at the dash, so "bytes=150001-" gives
    // 150001.
    std::uint64_t offset = range.starts_with("bytes=") ? std::stoull(range.substr(6)) : 0;
    if (script)
      if (auto scripted = script(index, offset)) return *scripted;
    return whole_from(offset);
  }

  std::string content_;
  mutable std::mutex mutex_;
  std::vector<std::string> ranges_;
  peers::Server server_;
};

// One CA serves the whole suite, while each test gets its own data directory with the tool
// installed and its own list of reports. Tests that bypass prepare() do so to choose another
// directory or URL.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new test_support::TestCa();
    // A CA that failed is not registered here; SetUp() then fails each test before its body runs.
    if (ca_->ok()) base::http::trust_test_ca(ca_->ca_pem());
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ca_->ok()) << "openssl could not make the test CA";
    // voice::prepare() refuses a directory without the tool, so the download tests need it in
    // place.
    dir_.install_tool();
  }

  // Runs the download of `host`'s file, expecting `sha256` (its own digest
  // when empty), with the file's size as the model size.
  std::expected<void, std::string> prepare(const FileHost& host, std::string sha256 = "") {
    if (sha256.empty()) sha256 = sha256_hex(host.content());
    // The replaced source must outlive the call below; it is a local, so it ends when this
    // function returns.
    voice::testing::ScopedModelSource source(host.url(), sha256, host.content().size());
    return voice::prepare(dir_.path(), [this](ai::ModelProgress p) {
      // Reports are appended and not cleared between calls, so a test that prepares twice sees
      // both runs in one list.
      reports_.push_back({std::move(p), std::chrono::steady_clock::now()});
    });
  }
  std::filesystem::path model() const { return voice::model_path(dir_.path()); }
  bool partial_left() const { return std::filesystem::exists(voice::partial_model_path(dir_.path())); }
  std::string last_stage() const { return reports_.empty() ? "" : reports_.back().progress.stage; }

  static test_support::TestCa* ca_;
  SpeechDir dir_;
  std::vector<Report> reports_;
};

test_support::TestCa* Download::ca_ = nullptr;

// The plain path: one request without a Range header, no partial file left, and a final report
// that counts 1 of 1 instead of bytes.
TEST_F(Download, InstallsTheFileWhoseDigestMatches) {
  FileHost host(model_bytes(300'000), *ca_);
  auto done = prepare(host);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(file_text(model()), host.content());
  EXPECT_FALSE(partial_left());
  EXPECT_EQ(host.ranges(), std::vector<std::string>{""});
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(base::json::to_compact(reports_.back().progress), R"({"stage":"语音模型已就绪","completed":1,"total":1})");
}

TEST_F(Download, AMissingToolAnswersAtOnceAndMakesOnlyTheModelDirectory) {
  SpeechDir bare;
  // No model source is replaced here, because the refusal comes before any download. The arrival
  // time is left at its default, as nothing reads it.
  auto done = voice::prepare(bare.path(), [this](ai::ModelProgress p) { reports_.push_back({p, {}}); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "一键语音目前支持 Windows x64 桌面版");
  EXPECT_TRUE(std::filesystem::is_directory(voice::model_path(bare.path()).parent_path()));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Download, AnInstalledModelIsReadyWithoutARequestAndAShorterOneIsFetchedAgain) {
  FileHost host(model_bytes(100'000), *ca_);
  dir_.install_model(100'000);  // zeros: only the size counts
  ASSERT_TRUE(prepare(host));
  EXPECT_TRUE(host.ranges().empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].progress.stage, "语音模型已就绪");

  // One byte short of the expected size. The request has no Range header, so the short file at the
  // model path is not taken as a start to resume from.
  dir_.install_model(99'999);
  ASSERT_TRUE(prepare(host));
  EXPECT_EQ(host.ranges(), std::vector<std::string>{""});
  EXPECT_EQ(file_text(model()), host.content());
}

TEST_F(Download, AConnectionCutMidFileResumesWithRangeAtTheRightOffset) {
  FileHost host(model_bytes(400'000), *ca_);
  host.script = [&host](std::size_t index, std::uint64_t offset) -> std::optional<peers::Reply> {
    // The first two replies end early: the host closes the connection after
    // part of the file, with no length announced.
    if (index > 1) return std::nullopt;
    peers::Reply r = host.whole_from(offset);
    r.until_close = true;
    // The cut counts bytes of this reply, not of the file: 150,001 arrive first, then 100,000
    // more, so the third request starts at 250,001 and the default answer sends the remaining
    // 149,999.
    r.cut_after = index == 0 ? 150'001 : 100'000;
    return r;
  };
  auto done = prepare(host);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(host.ranges(), (std::vector<std::string>{"", "bytes=150001-", "bytes=250001-"}));
  EXPECT_EQ(file_text(model()), host.content());
  EXPECT_FALSE(partial_left());
}

TEST_F(Download, FailuresLeaveNoPartialFileAndTheInstalledModelUntouched) {
  using Script = std::function<std::optional<peers::Reply>(const FileHost&, std::size_t, std::uint64_t)>;
  // Builds a reply that stops after `keep` bytes with no length announced, which the client can
  // resume from.
  auto early_end = [](const FileHost& h, std::uint64_t offset, std::size_t keep) {
    peers::Reply r = h.whole_from(offset);
    r.until_close = true;
    r.cut_after = keep;
    return r;
  };
  struct Case {
    const char* name;
    Script script;
    // The exact message; it tells which check refused the download.
    std::string expected;
    bool wrong_digest = false;
  } cases[] = {
      {"wrong digest", nullptr, "语音文件校验失败，下载内容未执行", true},
      {"200 to a Range request",
       [&](const FileHost& h, std::size_t i, std::uint64_t o) -> std::optional<peers::Reply> {
         // After 1,000 bytes the client asks for the rest; a 200 with the whole file must not be
         // appended to them.
         if (i == 0) return early_end(h, o, 1'000);
         return h.whole_from(0);
       },
       "语音文件下载失败，请稍后重试"},
      {"404", [](const FileHost&, std::size_t, std::uint64_t) -> std::optional<peers::Reply> { return peers::Reply{.status = 404}; },
       "语音文件下载失败，请稍后重试"},
      {"a length announced and cut short",
       [](const FileHost& h, std::size_t, std::uint64_t o) -> std::optional<peers::Reply> {
         peers::Reply r = h.whole_from(o);
         // Without until_close the length is announced, so the missing bytes are an error at once
         // and not a point to resume from.
         r.cut_after = 5'000;
         return r;
       },
       "语音下载中断，请重试"},
      {"more bytes announced than remain",
       [](const FileHost& h, std::size_t, std::uint64_t) -> std::optional<peers::Reply> {
         peers::Reply r = h.whole_from(0);
         // 50,001 bytes against a model size of 50,000.
         r.body += "x";
         return r;
       },
       "语音下载超过容量限制"},
      {"more bytes sent than the model holds",
       [](const FileHost& h, std::size_t, std::uint64_t) -> std::optional<peers::Reply> {
         peers::Reply r = h.whole_from(0);
         r.body += "x";
         // With no length announced, the excess shows only as the bytes arrive.
         r.until_close = true;
         return r;
       },
       "语音下载超过容量限制"},
      {"a reply that adds nothing",
       [&](const FileHost& h, std::size_t i, std::uint64_t o) -> std::optional<peers::Reply> {
         // The second reply is a valid 206 with no bytes; the download must give up when a reply
         // brings no progress.
         return early_end(h, o, i == 0 ? 1'000 : 0);
       },
       "语音下载未完成，请重试"},
      {"eight replies that do not complete the file",
       [&](const FileHost& h, std::size_t, std::uint64_t o) -> std::optional<peers::Reply> { return early_end(h, o, 100); },
       "语音下载未完成，请重试"},
      {"a redirect to plain http",
       [](const FileHost&, std::size_t, std::uint64_t) -> std::optional<peers::Reply> {
         // The expected message is the same one that an unreachable host gives.
         return peers::Reply{.status = 302, .headers = {{"Location", "http://127.0.0.1:9/model.bin"}}};
       },
       "语音下载连接失败，请重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so that request indexes start at 0 again.
    FileHost host(model_bytes(50'000), *ca_);
    // Binds the case's script to this host. Both references stay valid, since the host and the
    // download end within the same turn of the loop.
    if (c.script) host.script = [&](std::size_t i, std::uint64_t o) { return c.script(host, i, o); };
    dir_.install_model(123);  // an older model: kept by every failure
    // 64 characters have the form of a SHA-256 digest, so the case fails on the comparison and not
    // on the shape of the value.
    auto done = prepare(host, c.wrong_digest ? std::string(64, 'a') : "");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.expected);
    EXPECT_FALSE(partial_left());
    // 123 bytes differ from the expected 50,000, so the old model does not count as ready and the
    // download really runs.
    EXPECT_EQ(std::filesystem::file_size(model()), 123u);
    EXPECT_NE(last_stage(), "语音模型已就绪");
  }
}

// The eighth reply starts at 70,000 and ends at exactly 80,000. Together with the case of eight
// incomplete replies this fixes the limit from both sides.
TEST_F(Download, EightRepliesMayCompleteTheFile) {
  FileHost host(model_bytes(80'000), *ca_);
  host.script = [&host](std::size_t, std::uint64_t offset) -> std::optional<peers::Reply> {
    peers::Reply r = host.whole_from(offset);
    r.until_close = true;
    r.cut_after = 10'000;
    return r;
  };
  auto done = prepare(host);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(host.ranges().size(), 8u);
  EXPECT_EQ(file_text(model()), host.content());
}

TEST_F(Download, TheContentRangeMustStartAtTheOffset) {
  // The start must be 0 here, as nothing has been downloaded. One plus sign and a missing end are
  // accepted; a tab for the space, a second sign, another unit, a missing dash or a control
  // character is not.
  struct Case {
    std::string content_range;  // "-": none
    std::string expected;       // "ok" or the message
  } cases[] = {
      {"bytes 0-49999/50000", "ok"},
      {"bytes +0-49999/50000", "ok"},
      {"bytes 0-", "ok"},
      {"bytes\t0-49999/50000", "语音下载分段无效，请重试"},
      {"bytes ++0-49999/50000", "语音下载分段无效，请重试"},
      {"bytes 1-49999/50000", "语音下载分段无效，请重试"},
      {"bytes -49999/50000", "语音下载分段无效，请重试"},
      {"items 0-49999/50000", "语音下载分段无效，请重试"},
      {"bytes 0 49999/50000", "语音下载分段无效，请重试"},
      {"bytes 0-49999/50000\x01", "语音下载分段无效，请重试"},
      {"-", "语音下载分段无效，请重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_range);
    FileHost host(model_bytes(50'000), *ca_);
    host.script = [&](std::size_t, std::uint64_t) -> std::optional<peers::Reply> {
      // whole_from(0) sets no Content-Range, so the one added below is the only one in the reply.
      peers::Reply r = host.whole_from(0);
      r.status = 206;
      if (c.content_range != "-") r.headers.push_back({"Content-Range", c.content_range});
      return r;
    };
    // The directory is shared by all cases, and a model left by an accepted one would be ready
    // without a request.
    std::filesystem::remove(model());
    auto done = prepare(host);
    EXPECT_EQ(done ? "ok" : done.error(), c.expected);
    EXPECT_FALSE(partial_left());
  }
}

TEST_F(Download, AHostThatCannotBeReached) {
  // Only the content of this host is used, for a digest and size that agree; the URL below leads
  // to a closed port instead.
  FileHost host(model_bytes(1'000), *ca_);
  const std::string sha = sha256_hex(host.content());
  voice::testing::ScopedModelSource source("https://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/m.bin",
                                           sha, 1'000);
  auto done = voice::prepare(dir_.path(), [](ai::ModelProgress) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "语音下载连接失败，请重试");
  EXPECT_FALSE(partial_left());
}

TEST_F(Download, ProgressAtMostEveryTwoHundredMilliseconds) {
  FileHost host(model_bytes(600'000), *ca_);
  host.script = [&host](std::size_t, std::uint64_t offset) -> std::optional<peers::Reply> {
    peers::Reply r = host.whole_from(offset);
    r.chunk = 20'000;
    // 600,000 bytes in chunks of 20,000 are 30 chunks, 30 ms apart.
    r.chunk_delay = std::chrono::milliseconds(30);
    return r;
  };
  auto done = prepare(host);
  ASSERT_TRUE(done) << done.error();
  ASSERT_GE(reports_.size(), 3u);  // about 900 ms of arrivals: some reports, then the end
  std::uint64_t last = 0;
  // The last report is the ready message, so the loop stops before it, and neither the byte counts
  // nor the 200 ms gap apply to it.
  for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
    const auto& p = reports_[i].progress;
    EXPECT_EQ(p.stage, "下载本地语音模型");
    EXPECT_EQ(p.total, 600'000u);
    // `last` starts at 0, so even the first report must show some bytes, and no count may repeat.
    EXPECT_GT(p.completed, last);
    last = p.completed;
    if (i > 0) {
      EXPECT_GE(reports_[i].at - reports_[i - 1].at, std::chrono::milliseconds(200));
    }
  }
  EXPECT_EQ(last_stage(), "语音模型已就绪");
}

// The real size, the real digest rule, with a cut in the middle.
TEST_F(Download, AModelOfTheRealSizeResumedOnce) {
  FileHost host(model_bytes(voice::model_size), *ca_);
  host.script = [&host](std::size_t index, std::uint64_t offset) -> std::optional<peers::Reply> {
    if (index > 0) return std::nullopt;
    peers::Reply r = host.whole_from(offset);
    r.until_close = true;
    // model_size must be larger than this, or there would be nothing left to resume.
    r.cut_after = 95'000'000;
    return r;
  };
  auto done = prepare(host);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(host.ranges(), (std::vector<std::string>{"", "bytes=95000000-"}));
  EXPECT_EQ(std::filesystem::file_size(model()), voice::model_size);
  // status() compares with the real model size, so a model of the smaller sizes used above would
  // not be ready here.
  EXPECT_TRUE(voice::status(dir_.path()).ready);
  EXPECT_FALSE(partial_left());
}

}  // namespace
