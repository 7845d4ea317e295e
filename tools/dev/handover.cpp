// `vellamor-dev handover <action> <dir> ...`: the vault's sync hand-over,
// cloud session, device unlock and website account capture over the
// database "nivar.sqlite" in a directory, one process per call.
//
// A process starts locked; the actions that need an unlocked vault unlock
// it first with the password read from standard input.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "domain/capture_request.h"
#include "harness.h"
#include "vault/service.h"

namespace {

// Runs one vault operation per call and returns its result as text. The handler `run` builds the
// service on the given directory's database and picks a function by action name. Most of these
// functions parse standard input into one of the records below, unlock the service with its
// password, make one service call and turn the answer into output. Unlocking and the operation
// must share the same service object, because the unlocked state is not carried over to the next
// process. Errors travel back as plain messages through `fail`.
struct PasswordOnly {
  std::string password;
};

// Input of both `sync_backup` and `apply_sync`, which work on a snapshot supplied by the caller.
struct WithSnapshot {
  std::string password;
  domain::Snapshot snapshot;
};

// The session may be left out of the input, and `set_cloud_session` then passes an empty optional
// on to the service.
struct WithSession {
  std::string password;
  std::optional<cloud::CloudSession> session;
};

struct WithRequest {
  std::string password;
  domain::CaptureRequest request;
};

}  // namespace

namespace base::json {
// These specializations stand outside the unnamed namespace because a template can only be
// specialized in a namespace that encloses it. They must also come before the handlers, whose
// `from_text` calls need them.
template <>
struct Schema<PasswordOnly> {
  static constexpr std::string_view name = "PasswordOnly";
  static constexpr auto fields = std::tuple{field("password", &PasswordOnly::password, Presence::required)};
};
template <>
struct Schema<WithSnapshot> {
  static constexpr std::string_view name = "WithSnapshot";
  static constexpr auto fields = std::tuple{field("password", &WithSnapshot::password, Presence::required),
                                            field("snapshot", &WithSnapshot::snapshot, Presence::required)};
};
template <>
struct Schema<WithSession> {
  static constexpr std::string_view name = "WithSession";
  static constexpr auto fields = std::tuple{field("password", &WithSession::password, Presence::required),
                                            field("session", &WithSession::session, Presence::optional)};
};
template <>
struct Schema<WithRequest> {
  static constexpr std::string_view name = "WithRequest";
  static constexpr auto fields = std::tuple{field("password", &WithRequest::password, Presence::required),
                                            field("request", &WithRequest::request, Presence::required)};
};
}  // namespace base::json

namespace {

constexpr const char* usage =
    "handover sync-backup|decode-sync|preserve-sync|apply-sync|set-cloud-session|cloud-session|"
    "device-unlock-enabled|set-device-unlock|unlock-device|forget-device|capture <dir> "
    "[<payload file> [--locked] | on|off]  (stdin: {password} and, by action, snapshot, session or request)";

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Reads the action's input and unlocks the vault with its password.
template <class T>
std::expected<T, std::string> unlocked_with(vault::VaultService& service, std::string_view input) {
  // The password is part of the record, so parsing comes first, and malformed input fails before
  // any unlock is tried.
  auto in = base::json::from_text<T>(input);
  if (!in) return fail(in.error());
  auto opened = service.unlock(in->password);
  if (!opened) return fail(opened.error());
  // The caller gets the whole record for its other fields; the unlock itself remains as state in
  // `service`, which is passed by reference.
  return in;
}

std::expected<std::string, std::string> file_text(const std::string& path) {
  // Binary mode keeps the payload's bytes as they are, without line-ending translation on Windows.
  // An empty file yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

dev::Result sync_backup(vault::VaultService& service, std::string_view input) {
  auto in = unlocked_with<WithSnapshot>(service, input);
  if (!in) return fail(in.error());
  return service.sync_backup(in->snapshot);
}

dev::Result decode_sync(vault::VaultService& service, const dev::Args& rest, std::string_view input) {
  // The file must come first: `p.json --locked` passes, `--locked p.json` is refused, and a lone
  // `--locked` is taken as the file's name.
  if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1] != "--locked"))
    return fail("expected the payload file and, optionally, --locked");
  // The file is read before the vault is unlocked, so an unreadable path is reported ahead of bad
  // input or a wrong password.
  auto text = file_text(rest[0]);
  if (!text) return fail(text.error());
  // --locked: decode on the locked vault a process starts with.
  if (rest.size() == 1) {
    // Only the unlock matters here, so the record is dropped at the end of the block. With
    // --locked, standard input is ignored.
    auto in = unlocked_with<PasswordOnly>(service, input);
    if (!in) return fail(in.error());
  }
  auto snapshot = service.decode_sync(*text);
  if (!snapshot) return fail(snapshot.error());
  return base::json::to_compact(*snapshot);
}

dev::Result preserve_sync(vault::VaultService& service, const dev::Args& rest, std::string_view input) {
  if (rest.size() != 1) return fail("expected the remote payload file");
  auto text = file_text(rest[0]);
  if (!text) return fail(text.error());
  auto in = unlocked_with<PasswordOnly>(service, input);
  if (!in) return fail(in.error());
  if (auto kept = service.preserve_sync(*text); !kept) return fail(kept.error());
  // The call has no value to show, so success prints as JSON null.
  return std::string("null");
}

dev::Result apply_sync(vault::VaultService& service, std::string_view input) {
  auto in = unlocked_with<WithSnapshot>(service, input);
  if (!in) return fail(in.error());
  // The input snapshot is moved away here; what gets printed is the snapshot the service returns.
  auto stored = service.apply_sync(std::move(in->snapshot));
  if (!stored) return fail(stored.error());
  return base::json::to_compact(*stored);
}

dev::Result set_cloud_session(vault::VaultService& service, std::string_view input) {
  auto in = unlocked_with<WithSession>(service, input);
  if (!in) return fail(in.error());
  if (auto set = service.set_cloud_session(std::move(in->session)); !set) return fail(set.error());
  return std::string("null");
}

// The stored cloud session, which no JSON form of the snapshot shows.
dev::Result cloud_session(vault::VaultService& service, std::string_view input) {
  auto in = unlocked_with<PasswordOnly>(service, input);
  if (!in) return fail(in.error());
  auto snapshot = service.load();
  if (!snapshot) return fail(snapshot.error());
  // An absent session is a successful answer, printed as null, while a failed load is an error.
  if (!snapshot->cloud_session) return std::string("null");
  return base::json::to_compact(*snapshot->cloud_session);
}

dev::Result set_device_unlock(vault::VaultService& service, const dev::Args& rest, std::string_view input) {
  // Both words are matched exactly and before unlocking, so at the call below anything other than
  // "on" can only be "off".
  if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off")) return fail("expected on or off");
  auto in = unlocked_with<PasswordOnly>(service, input);
  if (!in) return fail(in.error());
  if (auto set = service.set_device_unlock(rest[0] == "on"); !set) return fail(set.error());
  return std::string("null");
}

// Takes neither password nor standard input: the service is asked to unlock by itself and the
// snapshot it returns is printed.
dev::Result unlock_device(vault::VaultService& service) {
  auto snapshot = service.unlock_device();
  if (!snapshot) return fail(snapshot.error());
  return base::json::to_compact(*snapshot);
}

dev::Result forget_device(vault::VaultService& service) {
  if (auto forgotten = service.forget_device(); !forgotten) return fail(forgotten.error());
  return std::string("null");
}

dev::Result capture(vault::VaultService& service, std::string_view input) {
  auto in = unlocked_with<WithRequest>(service, input);
  if (!in) return fail(in.error());
  const domain::CaptureRequest& r = in->request;
  auto captured = service.capture(r.title, r.url, r.identity_id);
  if (!captured) return fail(captured.error());
  // The object is assembled by hand around two values. The writer appends the quoted id to `out`,
  // so it must run before the rest is joined on: id e1 gives {"entityId":"e1","snapshot":...}.
  std::string out = "{\"entityId\":";
  base::json::Writer w = base::json::Writer::compact(out);
  w.string(captured->entity_id);
  return out + ",\"snapshot\":" + base::json::to_compact(captured->snapshot) + "}";
}

dev::Result run(const dev::Args& args, std::string_view input) {
  // Both the action and the directory must be present, which also keeps `args[1]` and
  // `args.begin() + 2` below in range.
  if (args.size() < 2) return fail(std::string("usage: ") + usage);
  const std::string& action = args[0];
  vault::VaultService service(std::filesystem::path(args[1]) / "nivar.sqlite");
  const dev::Args rest(args.begin() + 2, args.end());
  if (action == "decode-sync") return decode_sync(service, rest, input);
  if (action == "preserve-sync") return preserve_sync(service, rest, input);
  if (action == "set-device-unlock") return set_device_unlock(service, rest, input);
  // Actions with arguments of their own are dispatched above and check them themselves. Those
  // below take none, so a new action that needs arguments belongs before this line. An unknown
  // action with an extra argument is reported for the argument first.
  if (!rest.empty()) return fail("unexpected argument " + rest[0]);
  if (action == "sync-backup") return sync_backup(service, input);
  if (action == "apply-sync") return apply_sync(service, input);
  if (action == "set-cloud-session") return set_cloud_session(service, input);
  if (action == "cloud-session") return cloud_session(service, input);
  // Asked without unlocking or reading input; the answer is a plain bool, so this action has no
  // error path of its own.
  if (action == "device-unlock-enabled") return std::string(service.device_unlock_enabled() ? "true" : "false");
  if (action == "unlock-device") return unlock_device(service);
  if (action == "forget-device") return forget_device(service);
  if (action == "capture") return capture(service, input);
  return fail("unknown action " + action);
}

// Constructing this static object registers the subcommand before `main` runs; nothing else refers
// to it.
const dev::Command handover_cmd("handover", usage, run);

}  // namespace
