// `vellamor-dev web` and `vellamor-dev invoke --web`: the local web server
// and its command dispatcher over a real vault in a data directory.
//
//   web --data-dir D --token T [--port N] [--cheap]
//       Serves as the program does (Host "localhost:5011", Origin
//       "http://localhost:5011"), on 127.0.0.1 and ::1 port N (default 0: a
//       free port), and prints {"port":N} once it listens. Runs until killed.
//   invoke --web --data-dir D [--cheap]
//       Reads one envelope body per line of standard input and prints the
//       reply body exactly as the server would send it, one line each; the
//       vault stays unlocked from line to line.
//   asset PATH
//       An embedded page file as stored ("/index.html").
// --cheap creates vaults with a small key-derivation cost, for tests.
#include <iostream>
#include <optional>
#include <string>

#include "assets/assets.h"
#include "harness.h"
#include "http/web.h"
#include "vault/crypto.h"

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

struct Options {
  std::string data_dir;
  std::string token = std::string(64, '0');
  std::string port = "0";
  bool cheap = false;
  bool web = false;
};

std::expected<Options, std::string> options(const dev::Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--cheap") o.cheap = true;
    else if (a == "--web") o.web = true;
    else if (a == "--data-dir" && (v = value())) o.data_dir = *v;
    else if (a == "--token" && (v = value())) o.token = *v;
    else if (a == "--port" && (v = value())) o.port = *v;
    else return fail("unknown or incomplete option " + a);
  }
  if (o.data_dir.empty()) return fail("--data-dir is required");
  return o;
}

desktop::SharedVault vault_in(const std::string& dir) {
  desktop::AppState state;
  state.vault->lock().value()->set_path(std::filesystem::path(dir) / "nivar.sqlite");
  return state.vault;
}

dev::Result web(const dev::Args& args, std::string_view) {
  auto o = options(args);
  if (!o) return fail(o.error());
  std::optional<vault::ScopedCreationKdfParams> cheap;
  if (o->cheap) cheap.emplace(vault::KdfParams{8192, 1, 1});
  auto server = http::Server::listen("127.0.0.1:" + o->port);
  if (!server) return fail(server.error());
  if (auto ok = http::check_token(o->token); !ok) return fail(ok.error());
  const http::Router router = http::web_router(vault_in(o->data_dir), o->token, "http://localhost:5011", commands::sync_services());
  std::cout << "{\"port\":" << server->port() << "}" << std::endl;
  server->run(router);
  return fail("the server stopped");
}

}  // namespace

dev::Result dev::invoke_web(const dev::Args& args, std::string_view input) {
  auto o = options(args);
  if (!o) return fail(o.error());
  if (!o->web) return fail("usage: invoke --web --data-dir D [--cheap]");
  std::optional<vault::ScopedCreationKdfParams> cheap;
  if (o->cheap) cheap.emplace(vault::KdfParams{8192, 1, 1});
  const http::Router router = http::web_router(vault_in(o->data_dir), o->token, "http://localhost:5011", commands::sync_services());
  std::string out;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += router.invoke(line).body;
  }
  return out;
}

namespace {

dev::Result asset(const dev::Args& args, std::string_view) {
  if (args.size() != 1) return fail("usage: asset <path>");
  auto file = assets::find(args[0]);
  if (!file) return fail("no embedded file " + args[0]);
  return std::string(file->text());
}

const dev::Command asset_cmd("asset", "asset <path>: an embedded page file as stored  (no input)", asset);
const dev::Command web_cmd("web", "web --data-dir D --token T [--port N] [--cheap]  (no input)", web);

}  // namespace
