// `vellamor-dev sync <action> <dir> ...`: the sync settings, configuring, the
// remote file, the sync pass, adoption and the self-hosted device login over
// the database "nivar.sqlite" in a directory, one process per call. Every
// action but server-start (which touches no vault) unlocks the vault first
// with the password read from standard input.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "harness.h"
#include "sync/configure.h"
#include "sync/device_login.h"
#include "sync/pass.h"
#include "sync/remote.h"
#include "vault/sealed.h"
#include "vault/service.h"

using namespace vellamor;

namespace {

// Runs one sync action per process against the vault in a directory and prints the outcome as
// JSON. Apart from server-start, control passes through the same steps: build the service, parse
// the input, unlock with its password, then match the action name. The unlocked service is the
// state that the sync calls work on, so nothing that uses it may move above the unlock. Results
// that serialise directly go through answer, while those that are empty or optional are turned
// into "null" by hand. The three actions on the remote file also need stored settings and a
// client, which they obtain in a shared block.
struct SyncInput {
  std::string password;
  std::optional<sync::Config> config;
  // adopt: the master password of the remote vault (else `password`).
  std::optional<std::string> remote_password;
};

// Holds just the two parts of a fetched copy that are printed, so that the output has a schema of
// its own.
struct CopyOut {
  std::string etag;
  std::string body;
};

}  // namespace

namespace base::json {
template <>
struct Schema<SyncInput> {
  static constexpr std::string_view name = "SyncInput";
  // Only the password is required, so one input shape serves all actions; whether a config is
  // needed is checked by configure itself.
  static constexpr auto fields = std::tuple{field("password", &SyncInput::password, Presence::required),
                                            field("config", &SyncInput::config, Presence::optional_none),
                                            field("remotePassword", &SyncInput::remote_password,
                                                  Presence::optional_none)};
};
template <>
struct Schema<CopyOut> {
  static constexpr std::string_view name = "RemoteCopy";
  static constexpr auto fields = std::tuple{field("etag", &CopyOut::etag, Presence::required),
                                            field("body", &CopyOut::body, Presence::required)};
};
}  // namespace base::json

namespace {

// Also the error text for wrong argument counts and unknown actions.
constexpr const char* usage =
    "sync status|configure|read|initialize-server|seal|remote|put|check <dir> [<file> [<etag>]]  "
    "(stdin: {password} and, for configure, config; seal stores the file's bytes as the record; "
    "put uploads the file, with If-Match <etag> or else If-None-Match *; check tries whether the "
    "server refuses uploads whose conditions fail, on a file of its own beside the remote file) | "
    "sync run <dir> [<strategy>] | sync adopt <dir> (stdin: {password, remotePassword?}) | "
    "sync server-start <address> (no stdin) | sync server-poll <dir> <address> <deviceCode> [automatic]";

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// An empty file gives an empty string, not an error; only a failure to open is reported.
std::expected<std::string, std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stored settings, for the remote actions.
std::expected<sync::Config, std::string> stored_config(const vault::VaultService& service) {
  auto state = sync::read(service);
  if (!state) return fail(state.error());
  // Two layers are tested in turn: the outer one fails when reading fails, the inner one is empty
  // when no settings are stored. Remote actions cannot go on without settings, so here the empty
  // case becomes an error, whereas the read action prints null for it.
  if (!*state) return fail("sync is not configured");
  return (*state)->config;
}

template <class T>
dev::Result answer(const std::expected<T, std::string>& result) {
  if (!result) return fail(result.error());
  return base::json::to_compact(*result);
}

dev::Result run(const dev::Args& args, std::string_view input) {
  if (args.size() < 2) return fail(usage);
  const std::string& action = args[0];
  // Handled before the service is built because args[1] is an address here, not a directory, and
  // there is no input to parse.
  if (action == "server-start") {
    if (args.size() != 2) return fail(usage);
    return answer(sync::server_start(args[1]));
  }
  vault::VaultService service(std::filesystem::path(args[1]) / "nivar.sqlite");
  auto in = base::json::from_text<SyncInput>(input);
  if (!in) return fail(in.error());
  // The action name has not been compared with the list below yet, so a misspelt action is
  // reported only once the password has opened the vault.
  if (auto opened = service.unlock(in->password); !opened) return fail(opened.error());
  const dev::Args rest(args.begin() + 2, args.end());

  if (action == "status") return answer(sync::status(service));
  if (action == "configure") {
    if (!in->config) return fail("expected a config");
    return answer(sync::configure(service, std::move(*in->config)));
  }
  if (action == "run") {
    if (rest.size() > 1) return fail(usage);
    // Left empty when no strategy is given, so sync::run can tell "none" from a word; the word
    // itself is passed on as typed.
    std::optional<std::string> strategy;
    if (!rest.empty()) strategy = rest[0];
    return answer(sync::run(service, strategy));
  }
  if (action == "adopt") {
    if (!rest.empty()) return fail(usage);
    // With {"password": "a"} alone, "a" is used for the remote vault too; adding "remotePassword":
    // "b" makes it "b", while the local unlock above still used "a".
    return answer(sync::adopt(service, in->remote_password.value_or(in->password)));
  }
  if (action == "server-poll") {
    if (rest.size() < 2 || rest.size() > 3) return fail(usage);
    const bool automatic = rest.size() == 3 && rest[2] == "automatic";
    return answer(sync::server_poll(service, rest[0], rest[1], automatic));
  }
  if (action == "read") {
    auto state = sync::read(service);
    if (!state) return fail(state.error());
    return *state ? base::json::to_compact(**state) : std::string("null");
  }
  if (action == "initialize-server") {
    if (auto done = sync::initialize_server(service); !done) return fail(done.error());
    return std::string("null");
  }
  if (action == "seal") {
    if (rest.size() != 1) return fail("expected the plaintext file");
    auto text = file_text(rest[0]);
    if (!text) return fail(text.error());
    // The bytes are passed as pointer and length without a copy, so text must stay alive until the
    // call returns. Zero bytes inside the file do not cut it short.
    auto sealed = service.seal_local(vault::sync_record,
                                     {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
    if (!sealed) return fail(sealed.error());
    return std::string("null");
  }
  if (action == "remote" || action == "put" || action == "check") {
    auto config = stored_config(service);
    if (!config) return fail(config.error());
    auto client = sync::client();
    if (!client) return fail(client.error());
    if (action == "check") {
      if (auto honoured = sync::check_conditions(*client, *config); !honoured) return fail(honoured.error());
      return std::string("null");
    }
    if (action == "remote") {
      auto copy = sync::remote(*client, *config);
      if (!copy) return fail(copy.error());
      // No remote file is a normal answer and prints null; a failed request was already returned
      // as an error above.
      if (!*copy) return std::string("null");
      return base::json::to_compact(CopyOut{(*copy)->etag, (*copy)->body});
    }
    if (rest.empty() || rest.size() > 2) return fail("expected the file to upload and, optionally, the ETag");
    auto text = file_text(rest[0]);
    if (!text) return fail(text.error());
    std::optional<std::string> etag;
    // An absent ETag and a given one select different upload conditions, so the optional stays
    // empty instead of holding an empty string.
    if (rest.size() == 2) etag = rest[1];
    if (auto done = sync::put(*client, *config, std::move(*text), etag); !done) return fail(done.error());
    return std::string("null");
  }
  return fail(usage);
}

const dev::Command command("sync", usage, run);

}  // namespace
