// `vellamor-dev invoke <dir> [options]`: the desktop command table as the
// window's page meets it, over a real data directory and a scripted desktop,
// in one process, so that the unlocked state carries from one line to the
// next.
//
// Standard input holds one JSON object per line: {"command": name, "args":
// value} (args may be left out), or the harness's own {"advanceIdleSeconds":
// n}, which moves the idle clock forward, or {"press": {"control": bool,
// "shift": bool, "alt": bool, "key": code}}, a global shortcut pressed (it
// prints its effects only). Each command prints one line for
// every side effect the desktop was asked for ("EFFECT open <url> wait",
// "EFFECT clipboard read", "EFFECT emit <name> <payload>", ...), then
// "OK <reply as the shell sends it>" or "ERR <text>".
//
// The start-up runs first, as the window would run it: data directory,
// vault path, access token and a stand-in web server (it listens nowhere)
// whose start prints "EFFECT web server <address> <origin>". A start-up
// failure is the harness's failure: its text on standard error, status 1.
//
// Options: --cheap (vaults created at the cheapest key-derivation cost),
// --clipboard=TEXT (the clipboard's text; without it the clipboard holds no
// text), --dialog=PATH or --dialog-cancel (the file dialogs' answer),
// --opener-fails (opening a URL fails), --web-fails=TEXT (the web server
// cannot start, with that message), --quick-capture (the start-up configures
// the quick-capture shortcuts too, as the window's does), --taken=ACTION
// (another program holds the shortcut of "text", "clipboard" or "voice"),
// --cloud=URL (the vendor cloud's base address, for example the cloud
// double's).
//
// `invoke --web ...` runs the web command interface instead (tools/dev/web.cpp).
#include <algorithm>
#include <chrono>
#include <sstream>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "cloud/settings.h"
#include "desktop/commands.h"
#include "desktop/quick_capture.h"
#include "desktop/scripted.h"
#include "desktop/startup.h"
#include "harness.h"
#include "vault/crypto.h"

namespace {

constexpr const char* usage =
    "invoke <dir> [--cheap] [--clipboard=TEXT] [--dialog=PATH|--dialog-cancel] [--opener-fails] "
    "[--web-fails=TEXT] [--quick-capture] [--taken=ACTION] [--cloud=URL]  (stdin: one {\"command\",\"args\"}, "
    "{\"advanceIdleSeconds\"} or {\"press\"} per line; "
    "prints EFFECT, OK and ERR lines); invoke --web --data-dir D [--cheap]  (stdin: one envelope per line; "
    "prints each reply body)";

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

void print_effects(desktop::ScriptedPlatform& platform, std::string& out) {
  for (const auto& effect : platform.take_effects()) out += "EFFECT " + effect + "\n";
}

dev::Result invoke(const dev::Args& args, std::string_view input) {
  if (std::ranges::find(args, "--web") != args.end()) return dev::invoke_web(args, input);
  std::optional<std::string> dir;
  bool cheap = false;
  std::optional<std::string> web_failure;
  bool quick_capture = false;
  std::optional<std::string> cloud_base;
  desktop::ScriptedPlatform::Script script;
  for (const std::string& a : args) {
    if (a == "--cheap") cheap = true;
    else if (a.starts_with("--clipboard=")) script.clipboard = a.substr(12);
    else if (a.starts_with("--dialog=")) script.dialog_path = a.substr(9);
    else if (a == "--dialog-cancel") script.dialog_path.reset();
    else if (a == "--opener-fails") script.opener_fails = true;
    else if (a.starts_with("--cloud=")) cloud_base = a.substr(8);
    else if (a.starts_with("--web-fails=")) web_failure = a.substr(12);
    else if (a == "--quick-capture") quick_capture = true;
    else if (a.starts_with("--taken=")) {
      const desktop::quick_capture::Row* taken = nullptr;
      for (const auto& row : desktop::quick_capture::table()) {
        if (row.action == a.substr(8)) taken = &row;
      }
      if (taken == nullptr) return fail("unknown shortcut action " + a.substr(8));
      script.taken_shortcuts.push_back(taken->shortcut());
    }
    else if (a.starts_with("--")) return fail("unknown option " + a);
    else dir = a;
  }
  if (!dir) return fail(std::string("usage: ") + usage);
  script.data_directory = *dir;

  // The idle clock starts far from zero and moves only when a line says so.
  base::IdleTime idle_now{std::chrono::hours(1000)};
  base::ScopedIdleClock idle_clock([&idle_now] { return idle_now; });
  std::optional<vault::ScopedCreationKdfParams> cheap_cost;
  if (cheap) cheap_cost.emplace(vault::KdfParams{8192, 1, 1});

  std::optional<cloud::testing::ScopedSettings> cloud_settings;
  if (cloud_base) cloud_settings.emplace(*cloud_base, cloud::payment_hosts());

  std::string out;
  desktop::ScriptedPlatform platform;
  platform.script() = script;
  desktop::InlineExecutor executor;
  desktop::Shell shell(platform, executor);
  shell.hooks.start_web_server = [&](desktop::SharedVault, std::string_view address, std::string_view token,
                                     std::string_view origin) -> std::expected<desktop::WebHandle, std::string> {
    out += "EFFECT web server " + std::string(address) + " " + std::string(origin) + "\n";
    if (web_failure) return fail(*web_failure);
    return desktop::WebHandle{base::SecretString(token), 5011};
  };
  if (quick_capture) {
    shell.hooks.initialize_quick_capture = desktop::quick_capture::initialize;
    platform.set_shortcut_handler([&shell](const desktop::Shortcut& s) { desktop::quick_capture::handle(shell, s); });
  }
  auto started = desktop::setup(shell);
  print_effects(platform, out);
  if (!started) return fail(started.error());

  std::istringstream lines{std::string(input)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = base::json::parse(line);
    if (!request || !request->is_object()) return fail("not a JSON object: " + line);
    if (auto seconds = request->find("advanceIdleSeconds"); seconds != request->end()) {
      if (!seconds->is_number_unsigned()) return fail("advanceIdleSeconds must be a whole number: " + line);
      idle_now += std::chrono::seconds(seconds->get<std::uint64_t>());
      continue;
    }
    if (auto press = request->find("press"); press != request->end()) {
      auto flag = [&](const char* name) {
        auto it = press->find(name);
        return it != press->end() && it->is_boolean() && it->get<bool>();
      };
      if (!press->is_object() || !press->contains("key") || !(*press)["key"].is_string()) {
        return fail("press needs a key: " + line);
      }
      platform.press({flag("control"), flag("shift"), flag("alt"), (*press)["key"].get<std::string>()});
      print_effects(platform, out);
      continue;
    }
    auto command = request->find("command");
    if (command == request->end() || !command->is_string()) return fail("no command: " + line);
    auto call_args = request->find("args");
    std::string args_text = call_args == request->end() ? "{}" : base::json::compact(*call_args);
    desktop::Reply reply = desktop::invoke(shell, command->get<std::string>(), args_text);
    print_effects(platform, out);
    out += reply ? "OK " + *reply : "ERR " + reply.error();
    out += "\n";
  }
  if (out.ends_with("\n")) out.pop_back();
  return out;
}

const dev::Command invoke_cmd("invoke", usage, invoke);

}  // namespace
