// `vellamor-dev vault <action> <dir> ...`: the vault service over the
// database "nivar.sqlite" in a directory, so that its every path can be
// driven from outside, one process per call.
//
// Every action reads a JSON object with the password on standard input.
// A process starts locked, so the actions that need an unlocked vault
// (load, save, backup, set-idle) unlock it first with that password.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "vault/crypto.h"
#include "vault/service.h"

namespace {

// Drives a vault service through one action per process, with the password taken from a JSON
// object on standard input. The run function builds the service for the given directory, picks the
// action by name and hands over the service, the input and, where the action takes them, the
// remaining arguments. Each action parses its input before it touches the vault, and those that
// need an unlocked vault unlock that same service object first, since the unlocked state lives in
// it. Every failure travels back as an error string through fail, and success becomes one line of
// JSON or text.
struct PasswordOnly {
  std::string password;
};

struct SaveRequest {
  std::string password;
  domain::Snapshot snapshot;
  std::vector<std::string> unlink_ids;
};

}  // namespace

namespace base::json {
// The specialisations must stand in base::json and come before the first from_text call on these
// types, which is why the unnamed namespace is closed above and opened again below.
template <>
struct Schema<PasswordOnly> {
  static constexpr std::string_view name = "PasswordOnly";
  static constexpr auto fields = std::tuple{field("password", &PasswordOnly::password, Presence::required)};
};
template <>
struct Schema<SaveRequest> {
  static constexpr std::string_view name = "SaveRequest";
  // The list is the one field not marked required: a save that unlinks nothing can leave out
  // unlinkIds.
  static constexpr auto fields = std::tuple{field("password", &SaveRequest::password, Presence::required),
                                            field("snapshot", &SaveRequest::snapshot, Presence::required),
                                            field("unlinkIds", &SaveRequest::unlink_ids, Presence::defaulted)};
};
}  // namespace base::json

namespace {

constexpr const char* usage =
    "vault create|unlock|load|save|backup|restore|set-idle <dir> [--cheap | <backup file> | <minutes>]  "
    "(stdin: {password} or, for save, {password, snapshot, unlinkIds})";

// Returning the bare unexpected lets one helper serve functions with different value types, such
// as dev::Result and the expected<void> kind.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::expected<std::string, std::string> password_of(std::string_view input) {
  auto in = base::json::from_text<PasswordOnly>(input);
  if (!in) return fail(in.error());
  return std::move(in->password);
}

// A service for the vault in `dir`, unlocked with the password.
std::expected<void, std::string> open(vault::VaultService& service, std::string_view password) {
  auto unlocked = service.unlock_borrowed(password);
  // On success the snapshot that came with the unlock is dropped; callers only need the service
  // left unlocked for their next call.
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  return {};
}

dev::Result create(vault::VaultService& service, const dev::Args& rest, std::string_view input) {
  // Declared outside the loop so that the cheaper parameters are still in force when initialize
  // runs; an object local to the loop body would be gone by then.
  std::optional<vault::ScopedCreationKdfParams> cheap;
  for (const std::string& a : rest) {
    if (a == "--cheap") cheap.emplace(vault::KdfParams{8192, 1, 1});
    else return fail("unknown option " + a);
  }
  auto password = password_of(input);
  if (!password) return fail(password.error());
  if (auto made = service.initialize(*password); !made) return fail(made.error());
  return std::string("null");
}

dev::Result unlock(vault::VaultService& service, std::string_view input) {
  auto password = password_of(input);
  if (!password) return fail(password.error());
  auto snapshot = service.unlock_borrowed(*password);
  if (!snapshot) return fail(snapshot.error());
  // Integer division drops the remainder, so a count of 900 prints 15 and one of 90 prints 1. With
  // no timeout set the answer is 0.
  std::uint64_t minutes = service.idle_timeout() ? static_cast<std::uint64_t>(service.idle_timeout()->count() / 60) : 0;
  // The object is put together as text because the snapshot is already serialised by to_compact;
  // the only other value is a number, which needs no escaping. The first star opens the expected,
  // the second follows what it borrows.
  return "{\"idleMinutes\":" + std::to_string(minutes) + ",\"snapshot\":" + base::json::to_compact(**snapshot) + "}";
}

// Unlocking has just read and verified every stored record: its snapshot is
// what a load right after it would return, so nothing is read twice.
dev::Result load(vault::VaultService& service, std::string_view input) {
  auto password = password_of(input);
  if (!password) return fail(password.error());
  auto snapshot = service.unlock_borrowed(*password);
  if (!snapshot) return fail(snapshot.error());
  return base::json::to_compact(**snapshot);
}

dev::Result save(vault::VaultService& service, std::string_view input) {
  auto request = base::json::from_text<SaveRequest>(input);
  if (!request) return fail(request.error());
  if (auto opened = open(service, request->password); !opened) return fail(opened.error());
  // The snapshot is moved out, so after this call request->snapshot must not be read again. What
  // gets printed is the snapshot the service hands back, not the one that came in.
  auto saved = service.save_borrowed(std::move(request->snapshot), request->unlink_ids);
  if (!saved) return fail(saved.error());
  return base::json::to_compact(**saved);
}

dev::Result backup(vault::VaultService& service, std::string_view input) {
  auto password = password_of(input);
  if (!password) return fail(password.error());
  if (auto opened = open(service, *password); !opened) return fail(opened.error());
  auto document = service.backup();
  if (!document) return fail(document.error());
  return std::move(*document);
}

// The backup document comes from the file argument and the password from standard input. No unlock
// comes first, as restore is given the password itself.
dev::Result restore(vault::VaultService& service, const dev::Args& rest, std::string_view input) {
  if (rest.size() != 1) return fail("expected the backup file");
  std::ifstream in(rest[0], std::ios::binary);
  if (!in) return fail("cannot read " + rest[0]);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto password = password_of(input);
  if (!password) return fail(password.error());
  auto snapshot = service.restore(text, *password);
  if (!snapshot) return fail(snapshot.error());
  return base::json::to_compact(*snapshot);
}

// The number is checked before the password is used, so a typing error is reported without an
// unlock. Text such as "15m" leaves end short of the text's end, and 4294967296 does not fit 32
// bits and sets ec; both give the same message.
dev::Result set_idle(vault::VaultService& service, const dev::Args& rest, std::string_view input) {
  std::uint32_t minutes = 0;
  if (rest.size() != 1) return fail("expected the minutes");
  const std::string& text = rest[0];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  if (ec != std::errc() || end != text.data() + text.size()) return fail("minutes must be a number");
  auto password = password_of(input);
  if (!password) return fail(password.error());
  if (auto opened = open(service, *password); !opened) return fail(opened.error());
  if (auto set = service.set_idle_minutes(minutes); !set) return fail(set.error());
  return std::string("null");
}

dev::Result run(const dev::Args& args, std::string_view input) {
  if (args.size() < 2) return fail(std::string("usage: ") + usage);
  const std::string& action = args[0];
  // The service lives on this stack frame, so the unlocked state ends with the call and cannot
  // carry over to another action.
  vault::VaultService service(std::filesystem::path(args[1]) / "nivar.sqlite");
  const dev::Args rest(args.begin() + 2, args.end());
  // Has to come before the check below, because create reads its own options from rest and would
  // otherwise have "--cheap" refused as an unexpected argument.
  if (action == "create") return create(service, rest, input);
  // Only restore and set-idle pass on, and each checks its own count. For the others "load dir x"
  // stops here, and so does an unknown action with an extra argument, which is therefore reported
  // as the argument's error.
  if (!rest.empty() && action != "restore" && action != "set-idle") return fail("unexpected argument " + rest[0]);
  if (action == "unlock") return unlock(service, input);
  if (action == "load") return load(service, input);
  if (action == "save") return save(service, input);
  if (action == "backup") return backup(service, input);
  if (action == "restore") return restore(service, rest, input);
  if (action == "set-idle") return set_idle(service, rest, input);
  return fail("unknown action " + action);
}

const dev::Command vault_cmd("vault", usage, run);

}  // namespace
