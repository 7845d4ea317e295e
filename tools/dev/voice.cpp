// `vellamor-dev voice <action> ...`: the speech functions over a data
// directory, one process per call.
//
//   voice status <dir>                    VoiceStatus
//   voice check < WAV bytes               null, or the recording's message
//   voice transcript < tool result        the text as a JSON string
//   voice transcribe <dir> [--language=L] [--cancel-before] [--cancel-after-ms=N]
//                    [--limit-ms=N] < WAV bytes
//                                         the text as a JSON string
//   voice prepare <dir> --url=URL --sha256=HEX [--size=N] [--ca=PEM file]
//                                         one line per progress report, then null
//
// `--cancel-before` raises the cancellation counter before the call,
// `--cancel-after-ms` that long after it starts; `--limit-ms` replaces the
// transcription's 120 seconds; `--size` the model's size; `--ca` trusts a
// test CA for the download.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "base/http_client.h"
#include "harness.h"
#include "voice/voice.h"

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::optional<std::string> option(const dev::Args& args, std::string_view name) {
  for (const std::string& a : args)
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
  return std::nullopt;
}
bool flag(const dev::Args& args, std::string_view name) {
  for (const std::string& a : args)
    if (a == name) return true;
  return false;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

dev::Result transcribe(const dev::Args& args, std::string_view input) {
  auto counter = std::make_shared<voice::CancelCounter>(0);
  if (flag(args, "--cancel-before")) counter->fetch_add(1);
  std::optional<voice::testing::ScopedTimeLimit> limit;
  if (auto ms = option(args, "--limit-ms")) limit.emplace(std::chrono::milliseconds(std::atol(ms->c_str())));
  std::jthread canceller;
  if (auto ms = option(args, "--cancel-after-ms")) {
    auto wait = std::chrono::milliseconds(std::atol(ms->c_str()));
    canceller = std::jthread([counter, wait](std::stop_token stop) {
      auto until = std::chrono::steady_clock::now() + wait;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!stop.stop_requested()) counter->fetch_add(1);
    });
  }
  auto text = voice::transcribe(args[1], base::SecretBytes(bytes_of(input)),
                                option(args, "--language").value_or("zh"), 0, counter);
  if (!text) return fail(text.error());
  return base::json::compact(base::json::Value(*text));
}

dev::Result prepare(const dev::Args& args) {
  auto url = option(args, "--url");
  auto sha256 = option(args, "--sha256");
  if (!url || !sha256) return fail("voice prepare needs --url and --sha256");
  if (auto ca = option(args, "--ca")) {
    std::ifstream in(*ca);
    if (!in) return fail("cannot read " + *ca);
    base::http::trust_test_ca(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  std::uint64_t size = voice::model_size;
  if (auto s = option(args, "--size")) size = std::strtoull(s->c_str(), nullptr, 10);
  voice::testing::ScopedModelSource source(*url, *sha256, size);
  std::string out;
  auto done = voice::prepare(args[1], [&out](ai::ModelProgress p) { out += base::json::to_compact(p) + "\n"; });
  if (!done) return fail(done.error());
  return out + "null";
}

const dev::Command voice_cmd(
    "voice",
    "voice status|check|transcript|transcribe|prepare [<dir>] [options]  (see tools/dev/voice.cpp)",
    [](const dev::Args& args, std::string_view input) -> dev::Result {
      if (args.empty()) return fail("voice needs an action");
      const std::string& action = args[0];
      if (action == "check") {
        auto checked = voice::validate_wav(bytes_of(input));
        if (!checked) return fail(checked.error());
        return "null";
      }
      if (action == "transcript") {
        auto text = voice::transcript_from_json(input);
        if (!text) return fail(text.error());
        return base::json::compact(base::json::Value(*text));
      }
      if (args.size() < 2) return fail("voice " + action + " needs a directory");
      if (action == "status") return base::json::to_compact(voice::status(args[1]));
      if (action == "transcribe") return transcribe(args, input);
      if (action == "prepare") return prepare(args);
      return fail("unknown voice action " + action);
    });

}  // namespace
