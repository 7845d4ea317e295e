// Paths, the readiness check and the test seams of the speech area.
#include <sys/stat.h>

#include <string>

#include "voice/source.h"
#include "voice/voice.h"

namespace voice {

namespace detail {
namespace {

// The values a `ScopedModelSource` puts in place of the settings. The getters below look through
// `installed` on every call, so an override reaches `status` and `prepare` at once and ends as
// soon as the pointer is put back.
struct Installed {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// Not owned: it points into the innermost live `ScopedModelSource`. Being per thread, an override
// is not seen by work handed to another thread.
thread_local const Installed* installed = nullptr;  // none: the settings
thread_local std::chrono::milliseconds test_limit{0};  // zero: none installed

}  // namespace

// Under an override the view points into that override's string, so it must not be kept past the
// `ScopedModelSource`.
std::string_view model_url() { return installed ? std::string_view(installed->url) : voice_model_url; }
std::string_view model_sha256() { return installed ? std::string_view(installed->sha256) : voice_model_sha256; }
std::uint64_t expected_model_size() { return installed ? installed->size : model_size; }
std::chrono::milliseconds transcription_limit() {
  // Zero or less falls back to 120 seconds, so a `ScopedTimeLimit` of 0 does not mean "give up at
  // once".
  return test_limit.count() > 0 ? test_limit : std::chrono::milliseconds(std::chrono::seconds(120));
}

}  // namespace detail

std::filesystem::path runtime_path(const std::filesystem::path& data_dir) {
  return data_dir / "runtime-whisper-b5130" / "Release" / "whisper-cli";
}

std::filesystem::path model_path(const std::filesystem::path& data_dir) {
  return data_dir / "voice-models" / "ggml-small-q5_1.bin";
}

std::filesystem::path partial_model_path(const std::filesystem::path& data_dir) {
  // "ggml-small-q5_1.part" in the model's own directory, which lets `prepare` install it by a
  // plain rename.
  return model_path(data_dir).replace_extension("part");
}

VoiceStatus status(const std::filesystem::path& data_dir) {
  VoiceStatus s;
  s.model = std::string(model_display_name);
  struct stat tool{};
  struct stat model{};
  s.ready = ::stat(runtime_path(data_dir).c_str(), &tool) == 0 && S_ISREG(tool.st_mode) &&
            ::stat(model_path(data_dir).c_str(), &model) == 0 &&
            static_cast<std::uint64_t>(model.st_size) == detail::expected_model_size();
  return s;
}

namespace testing {

ScopedTimeLimit::ScopedTimeLimit(std::chrono::milliseconds limit) : previous_(detail::test_limit) {
  detail::test_limit = limit;
}
ScopedTimeLimit::~ScopedTimeLimit() { detail::test_limit = previous_; }

struct ScopedModelSource::Source {
  detail::Installed mine;
  // The override in force before this one, or null. Putting it back makes scopes nest, provided
  // they end in reverse order of their creation.
  const detail::Installed* outer;
};

ScopedModelSource::ScopedModelSource(std::string url, std::string sha256, std::uint64_t size)
    : state_(std::make_unique<Source>(Source{{std::move(url), std::move(sha256), size}, detail::installed})) {
  detail::installed = &state_->mine;
}
ScopedModelSource::~ScopedModelSource() { detail::installed = state_->outer; }

}  // namespace testing

}  // namespace voice
