// fake-transcriber: stands in for the speech tool in tests. Installed (copied)
// at the tool's path in a data directory, it is started by the program with
// the tool's working directory, its own directory, where the test leaves
// its script and later finds what the program handed over:
//
//   behaviour    one word: "ok" (the default: write the result, exit 0),
//                "sleep" (wait a minute, then as "ok"), "pause" (wait
//                half a second, then as "ok"), "fail" (exit 3),
//                "signal" (killed by SIGABRT), "no-result" (exit 0 without
//                writing a result)
//   result.json  the result to write at the "-of" base plus ".json"
//                (default {"transcription":[{"text":" 你好"}]})
//   record.json  written before anything else: {"argv": [...], "cwd",
//                "pid", "stdio": [targets of descriptors 0 to 2], "fds":
//                [other open descriptors], "env": [names of variables that
//                start with "VELLAMOR_" or "OLLAMA_"], "input_mode": the
//                recording's permission bits, "input": its bytes' length}
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "peers/child_view.h"

extern char** environ;

namespace {

// The value after `flag` in argv, or empty.
std::string option(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == flag) return argv[i + 1];
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  base::json::Value record = base::json::Value::object();
  record["argv"] = base::json::Value::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = static_cast<std::int64_t>(::getpid());
  record["fds"] = peers::inherited_descriptors();
  record["stdio"] = peers::standard_stream_targets();
  record["env"] = base::json::Value::array();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("VELLAMOR_") || entry.starts_with("OLLAMA_"))
      record["env"].push_back(entry.substr(0, entry.find('=')));
  }
  struct stat input{};
  std::string input_path = option(argc, argv, "-f");
  if (::stat(input_path.c_str(), &input) == 0) {
    record["input_mode"] = static_cast<std::int64_t>(input.st_mode & 07777);
    record["input"] = static_cast<std::int64_t>(input.st_size);
  }
  {
    std::ofstream out("record.json.tmp");
    out << base::json::compact(record);
  }
  std::rename("record.json.tmp", "record.json");

  std::string behaviour = peers::read_whole_file("behaviour");
  while (!behaviour.empty() && (behaviour.back() == '\n' || behaviour.back() == ' ')) behaviour.pop_back();
  if (behaviour == "sleep") std::this_thread::sleep_for(std::chrono::minutes(1));
  if (behaviour == "pause") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (behaviour == "fail") return 3;
  if (behaviour == "signal") ::raise(SIGABRT);
  if (behaviour == "no-result") return 0;
  std::string result = std::filesystem::exists("result.json") ? peers::read_whole_file("result.json")
                                                              : R"({"transcription":[{"text":" 你好"}]})";
  std::ofstream out(option(argc, argv, "-of") + ".json", std::ios::binary);
  out << result;
  return out ? 0 : 4;
}
