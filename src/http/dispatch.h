// The web command dispatcher: the 32 commands a page in the browser may run,
// each with an implementation of its own over the shared vault service.
//
// `commands::dispatch` runs on the local web server's thread, one call at a
// time. Every name but the two model commands first takes the vault lock
// ("Vault 状态不可用" when it is poisoned) and holds it until the answer is a
// JSON value; then an unknown name (any name outside the 32, letter case
// counting) is answered "当前入口不支持此操作". The model commands take the
// lock only to record activity (`VaultService::touch`, "Vault 已锁定，请重新解锁")
// and call the model with no lock held.
//
// Arguments are read lazily, in the order each command needs them, so a
// command that loads first fails on a locked vault before it looks at a bad
// argument. `args` that is not an object behaves as an object without
// members. A bad argument is "参数 {name} 无效"; three are read leniently:
// `unlinkIds` (its string elements, else none), `strategy` (a string, else
// none), `inputType` (a string, else "text").
//
// Answers are dynamic JSON values, or records written as text in the same
// form, so every object's keys come out in ascending byte order (a
// `Snapshot` too, unlike on the desktop).
//
// Creating, unlocking or restoring a vault here then configures self-hosted
// sync from `VELLAMOR_SELF_SYNC_URL` and `VELLAMOR_ACCESS_TOKEN`; its failure
// is the answer although the vault operation has taken effect.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "desktop/state.h"
#include "domain/snapshot.h"
#include "http/reply.h"

namespace commands {

namespace msg {
inline constexpr std::string_view unsupported = "当前入口不支持此操作";
inline constexpr std::string_view capture_done = "原文已处理";
inline constexpr std::string_view proposal_done = "提案已处理";
inline constexpr std::string_view export_failed = "导出失败";
}  // namespace msg

using Value = base::json::Value;
using Answer = std::expected<http::Data, std::string>;

// A record's answer, written as text in the form its dynamic value has.
template <class T>
http::Data written(const T& record) {
  return http::Data::written(base::json::to_sorted_compact(record));
}

// The whole memory's answer: `sorted_snapshot_text`.
http::Data written(const domain::Snapshot& snapshot);

// `base::json::to_sorted_compact(snapshot)`, byte for byte, with the long
// lists (entities, relations, events) written on several threads, each list
// cut into parts of at least `min_part` records, and room left in the text
// for the reply envelope around it, so that framing it moves the text
// rather than copying it. Every buffer a part was written in is wiped when
// released: it holds the decrypted memory.
std::string sorted_snapshot_text(const domain::Snapshot& snapshot, std::size_t min_part = 2048);

// The sync operations that go over the network (the pass, adopt and the
// server's device login), handed in by whoever starts the server
// (`sync_services` below) so that the dispatcher's own tests can stand in
// for them. Each gets the command's arguments as received and reads them
// with `arg`, and runs with the vault lock held. A command whose operation
// is empty is answered "当前入口不支持此操作".
struct Services {
  // `strategy` already read leniently: a JSON string, else none.
  std::function<Answer(vault::VaultService&, std::optional<std::string> strategy)> sync_run;
  std::function<Answer(vault::VaultService&, const Value& args)> sync_adopt;
  std::function<Answer(vault::VaultService&, const Value& args)> sync_server_start;
  std::function<Answer(vault::VaultService&, const Value& args)> sync_server_poll;
};

// The sync area's pass, adoption and device login in the slots above, for
// the web servers of the program and the harness. `sync_adopt` reads
// `password`; `sync_server_start` reads `url`; `sync_server_poll` reads `url`,
// `deviceCode` and `automatic`, in that order, each strictly.
Services sync_services();

// Runs one command; its JSON answer or the finished message. `snapshot`,
// when given, is the `snapshot` argument already read from the request body
// (http/router.h): `save_snapshot` takes it instead of reading the member
// of `args`.
Answer dispatch(const std::string& command, const Value& args, const desktop::SharedVault& vault,
                const Services& services = {}, std::optional<domain::Snapshot> snapshot = std::nullopt);

// The member `name` of `args` (null when absent or when `args` is no object)
// read as T with T's strict rules; "参数 {name} 无效" on any failure.
template <class T>
std::expected<T, std::string> arg(const Value& args, std::string_view name) {
  static const Value none;
  const Value* member = &none;
  if (args.is_object()) {
    if (auto it = args.find(std::string(name)); it != args.end()) member = &*it;
  }
  auto read = base::json::from_value<T>(*member);
  if (!read) return std::unexpected("参数 " + std::string(name) + " 无效");
  return std::move(*read);
}

}  // namespace commands
