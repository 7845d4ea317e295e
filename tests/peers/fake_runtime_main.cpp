// fake-runtime: stands in for the local model server in tests. Installed
// (copied) at the server's path in a data directory, it is started by the
// program with "serve" and serves the fixed port 127.0.0.1:11435. It reads
// its script from "script.json" beside itself and writes what it saw there:
//
//   script.json   {"exit": true        end at once with code 1,
//                  "version_404": N    answer the first N version probes 404,
//                  "models": [names]   listed by /api/tags,
//                  "pull_status": S    the pull's status (200),
//                  "pull_body": text   the pull's body, sent in pieces of 1,000
//                                      bytes so that it streams,
//                  "pull_adds": name   listed once a pull has been answered}
//   record.json   {"argv", "cwd", "pid", "stdio": [targets of 0 to 2], "fds":
//                  [other open descriptors], "env": {OLLAMA_ variables in
//                  their order}, "withheld": [VELLAMOR_ variables present]}
//   requests.log  one line per request: method, space, path and, when it
//                 has one, a space and its body
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/json.h"
#include "peers/child_view.h"
#include "peers/http_peer.h"
#include "peers/program.h"

extern char** environ;

namespace {

std::filesystem::path here;

void write_record(int argc, char** argv, base::json::Value fds) {
  base::json::Value record = base::json::Value::object();
  record["argv"] = base::json::Value::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = static_cast<std::int64_t>(::getpid());
  record["fds"] = std::move(fds);
  record["stdio"] = peers::standard_stream_targets();
  // An array of pairs keeps the environment's order.
  record["env"] = base::json::Value::array();
  record["withheld"] = base::json::Value::array();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("OLLAMA_"))
      record["env"].push_back(base::json::Value::array({name, entry.substr(name.size() + 1)}));
    if (name.starts_with("VELLAMOR_")) record["withheld"].push_back(name);
  }
  std::ofstream(here / "record.json.tmp") << base::json::compact(record);
  std::filesystem::rename(here / "record.json.tmp", here / "record.json");
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor of its own.
  base::json::Value fds = peers::inherited_descriptors();
  here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  write_record(argc, argv, std::move(fds));
  auto parsed = base::json::parse(peers::read_whole_file(here / "script.json"));
  base::json::Value script = parsed && parsed->is_object() ? *parsed : base::json::Value::object();
  if (script.value("exit", false)) return 1;

  const sigset_t stop = peers::block_stop_signals();

  std::mutex mutex;
  int versions = 0;
  bool pulled = false;
  std::ofstream log(here / "requests.log", std::ios::app);
  peers::Server server(
      [&](const peers::Request& r) -> peers::Reply {
        std::lock_guard lock(mutex);
        log << r.method << ' ' << r.path << (r.body.empty() ? "" : " ") << r.body << '\n' << std::flush;
        if (r.path == "/api/version") {
          if (versions++ < script.value("version_404", 0)) return {.status = 404};
          return {.body = R"({"version":"0.0.0-test"})"};
        }
        if (r.path == "/api/tags") {
          base::json::Value models = base::json::Value::array();
          for (const auto& name : script.value("models", base::json::Value::array()))
            models.push_back(base::json::Value{{"name", name}});
          if (pulled && script.contains("pull_adds")) models.push_back(base::json::Value{{"name", script["pull_adds"]}});
          return {.body = base::json::compact(base::json::Value{{"models", models}})};
        }
        if (r.path == "/api/pull" && r.method == "POST") {
          pulled = true;
          return {.status = script.value("pull_status", 200),
                  .headers = {{"Content-Type", "application/x-ndjson"}},
                  .body = script.value("pull_body", std::string()),
                  .chunk = 1'000};
        }
        return {.status = 404};
      },
      11435);
  if (!server.ok()) return 2;
  peers::wait_for_stop(stop);
  return 0;
}
