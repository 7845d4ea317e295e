// A data directory with the speech tool (the fake transcriber of
// tests/peers, copied to the tool's path) and a model file of the exact size
// (sparse, so it costs no disk), and what the tool recorded of its start.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "support/temp_dir.h"
#include "voice/voice.h"

namespace voice_test {

class SpeechDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path tool_dir() const { return voice::runtime_path(path()).parent_path(); }

  void install_tool() {
    std::filesystem::create_directories(tool_dir());
    std::filesystem::copy_file(VELLAMOR_FAKE_TRANSCRIBER, voice::runtime_path(path()),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void install_model(std::uint64_t size = voice::model_size) {
    std::filesystem::create_directories(voice::model_path(path()).parent_path());
    { std::ofstream touch(voice::model_path(path())); }
    std::filesystem::resize_file(voice::model_path(path()), size);
  }
  // Both, ready to transcribe.
  void install() {
    install_tool();
    install_model();
  }
  // A file the fake tool reads from its directory ("behaviour", "result.json").
  void script(const std::string& name, const std::string& content) const {
    std::ofstream(tool_dir() / name, std::ios::binary) << content;
  }
  bool tool_started() const { return std::filesystem::exists(tool_dir() / "record.json"); }
  // What the tool recorded when it started.
  base::json::Value record() const {
    std::ifstream in(tool_dir() / "record.json");
    std::stringstream text;
    text << in.rdbuf();
    auto value = base::json::parse(text.str());
    return value ? *value : base::json::Value();
  }
  // Entries of D whose name starts with "voice-": scratch directories left
  // behind ("voice-models" aside).
  int scratch_entries() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("voice-") && name != "voice-models") ++n;
    }
    return n;
  }

 private:
  test_support::TempDir dir_;
};

}  // namespace voice_test
