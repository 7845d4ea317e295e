/*
 * Checks where voice places its files and when voice::status() calls a data directory ready. The
 * tests build a directory step by step and ask again after each change.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "voice/speech_fixture.h"

namespace {

using voice_test::SpeechDir;

// Compares paths only; nothing is read from or written to /data.
TEST(VoiceStatus, PathsUnderTheDataDirectory) {
  const std::filesystem::path d = "/data";
  EXPECT_EQ(voice::runtime_path(d), "/data/runtime-whisper-b5130/Release/whisper-cli");
  EXPECT_EQ(voice::model_path(d), "/data/voice-models/ggml-small-q5_1.bin");
  EXPECT_EQ(voice::partial_model_path(d), "/data/voice-models/ggml-small-q5_1.part");
}

TEST(VoiceStatus, ReadyNeedsTheToolAndAModelOfTheExactSize) {
  SpeechDir d;
  EXPECT_EQ(base::json::to_compact(voice::status(d.path())),
            R"({"supported":false,"ready":false,"model":"Whisper Small Q5_1","prerequisite":null})");
  // The tool alone is not enough, and a model one byte too short or too long is refused as well.
  d.install_tool();
  EXPECT_FALSE(voice::status(d.path()).ready);
  d.install_model(voice::model_size - 1);
  EXPECT_FALSE(voice::status(d.path()).ready);
  d.install_model(voice::model_size);
  EXPECT_TRUE(voice::status(d.path()).ready);
  EXPECT_EQ(base::json::to_compact(voice::status(d.path())),
            R"({"supported":false,"ready":true,"model":"Whisper Small Q5_1","prerequisite":null})");
  d.install_model(voice::model_size + 1);
  EXPECT_FALSE(voice::status(d.path()).ready);
}

TEST(VoiceStatus, TheToolMustBeARegularFileAndLinksAreFollowed) {
  SpeechDir d;
  d.install_model();
  std::filesystem::create_directories(voice::runtime_path(d.path()));  // a directory in its place
  EXPECT_FALSE(voice::status(d.path()).ready);
  // The empty directory must go first, as the tool is copied to the same path.
  std::filesystem::remove(voice::runtime_path(d.path()));
  d.install_tool();
  // The model reached through a link counts by the size of its target.
  auto model = voice::model_path(d.path());
  std::filesystem::rename(model, d.path() / "elsewhere.bin");
  // A link's own size is not that of the model, so status() must follow it.
  std::filesystem::create_symlink(d.path() / "elsewhere.bin", model);
  EXPECT_TRUE(voice::status(d.path()).ready);
}

}  // namespace
