// The desktop command table: how a named command of the page becomes one
// call of the back end.
//
// The page sends a command name and one JSON object of named arguments and
// waits for one answer: a compact JSON text (null for commands without a
// result) or an error text, which the page shows unchanged. The table holds
// the 54 commands, each synchronous or background:
//
// - A synchronous command runs at once on the calling thread (the GUI
//   thread), before `dispatch` returns.
// - A background command is handed to the shell's `Executor`: `dispatch`
//   returns at once and the answer comes later, from the worker thread.
//
// Selection compares the name byte for byte: no trimming, no case folding. A
// name of no command is answered with `not_found`, and nothing runs.
//
// Arguments are read key by key (exact, camelCase) in the order the command
// lists them; the first that is missing (and not optional) or does not decode
// ends the call with `argument_error` naming the command and the key, and the
// command does not run. Keys the command does not take are ignored; a
// missing optional argument and a null one both mean none. Integers must be
// written as JSON integers in range (-1, 4294967296 for 32 bits, 5.5 and 5e0
// are refused); records are read by their strict readers, whose message
// becomes the reason.
//
// Every call is answered exactly once.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "desktop/shell.h"
#include "domain/snapshot.h"

namespace desktop {

// A compact JSON text, or the error text the page shows.
using Reply = std::expected<std::string, std::string>;
using Respond = std::function<void(Reply)>;

enum class Kind { synchronous, background };

// The shell's own texts.
// "命令 <name> 不存在".
std::string not_found(std::string_view name);
// "命令 <command> 的参数 <key> 无效：<reason>".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The arguments of one call: the parsed JSON object, decoded key by key.
class Arguments {
 public:
  // Never fails here: a text that is no JSON object fails each `get` instead
  // (a command without arguments never looks). Empty text counts as {}.
  Arguments(std::string_view command, std::string_view json);
  // Passwords arrive as arguments: every text held is wiped when released.
  ~Arguments();
  Arguments(Arguments&&) noexcept = default;
  Arguments& operator=(Arguments&&) noexcept = default;

  // The argument `key` as a T: text (std::string), bool, std::uint32_t,
  // std::uint64_t, std::optional<T> (missing or null: none), a list of text,
  // any JSON (base::json::Value), or a record with a strict reader. Fails
  // with `argument_error`.
  template <class T>
  std::expected<T, std::string> get(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  const base::json::Value* member(std::string_view key) const;
  // Reads the text in one pass, the `snapshot` argument straight into its
  // record (domain/snapshot_args.h); false when that way gives up.
  bool read_ahead(std::string_view json);
  std::string command_;
  std::optional<base::json::Value> object_;
  std::string fault_;  // why the text is no JSON object, when it is not
  // The `snapshot` argument of a command that carries a whole memory, read
  // with the text rather than from `object_`, of which it is then no
  // member. Handed out, not copied, by the first `get` of it: some 20 MB.
  mutable std::optional<domain::Snapshot> snapshot_;
};

struct Command {
  std::string_view name;
  Kind kind;
  // Runs the command: decodes its arguments, does its work, answers. For a
  // background command this runs on a worker thread.
  Reply (*run)(Shell& shell, const Arguments& args);
  // A background command's fixed answer when its task ends without a result
  // (it threw); empty for a synchronous one.
  std::string_view interrupted;
};

// The 54 commands, in the order the page's table lists them.
std::span<const Command> command_table();

// The command named exactly `name`, or null.
const Command* find_command(std::string_view name);

// Selects, decodes and runs one call; `respond` gets the answer, at once for
// a synchronous command or an unknown name, later (from a worker thread) for
// a background one.
void dispatch(Shell& shell, std::string_view name, std::string_view args_json, Respond respond);

// Runs one call of `command` as a background task: the task owns the call's
// arguments and `respond`, decodes, checks and works on the executor's
// thread, and answers `command.interrupted` when the body throws. A lock the
// body held while it threw stays poisoned (desktop/guarded.h). `dispatch`
// uses it for every background command of the table; `command` must outlive
// the task (the table's rows live as long as the program).
void dispatch_background(Shell& shell, const Command& command, std::string_view args_json, Respond respond);

// `dispatch`, waiting for the answer (background commands included). For the
// harness and tests; the window layer uses `dispatch`.
Reply invoke(Shell& shell, std::string_view name, std::string_view args_json);

// ------------------------------------------------------------ implementation

namespace detail {
template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <class T>
std::expected<T, std::string> Arguments::get(std::string_view key) const {
  if constexpr (std::is_same_v<T, domain::Snapshot>) {
    if (snapshot_ && key == "snapshot") return std::exchange(snapshot_, std::nullopt).value();
  }
  if (!object_) return std::unexpected(argument_error(command_, key, fault_));
  const base::json::Value* value = member(key);
  if (value == nullptr) {
    if constexpr (detail::is_optional<T>) return T{};
    else return std::unexpected(argument_error(command_, key, "缺少必需的参数"));
  }
  auto decoded = base::json::from_value<T>(*value);
  if (!decoded) return std::unexpected(argument_error(command_, key, decoded.error()));
  return decoded;
}

}  // namespace desktop
