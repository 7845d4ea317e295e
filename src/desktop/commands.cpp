/*
 * Turns a call of the page, a command name with JSON text, into a reply. The name is looked up in
 * a constant table; a synchronous command then runs on the calling thread, a background one as a
 * task of the executor. The arguments are parsed once per call into an object that also keeps a
 * parse fault for the command to meet, and that wipes its strings when it ends. `invoke` takes the
 * same path but waits for the answer.
 */
#include "desktop/commands.h"

#include <array>
#include <future>
#include <memory>
#include <utility>

#include "base/json_source.h"
#include "base/secret.h"
#include "desktop/bodies.h"
#include "domain/snapshot_args.h"

namespace desktop {

namespace {

using enum Kind;

// The table, in the page's order. 36 synchronous, 18 background.
constexpr std::array<Command, 54> table{{
    {"vault_status", synchronous, bodies::vault_status, ""},
    {"set_idle_minutes", synchronous, bodies::set_idle_minutes, ""},
    {"initialize_vault", synchronous, bodies::initialize_vault, ""},
    {"unlock_vault", synchronous, bodies::unlock_vault, ""},
    {"lock_vault", synchronous, bodies::lock_vault, ""},
    {"set_device_unlock", synchronous, bodies::set_device_unlock, ""},
    {"unlock_device", synchronous, bodies::unlock_device, ""},
    {"load_snapshot", synchronous, bodies::load_snapshot, ""},
    {"save_snapshot", synchronous, bodies::save_snapshot, ""},
    {"search_snapshot", synchronous, bodies::search_snapshot, ""},
    {"impact_lookup", synchronous, bodies::impact_lookup, ""},
    {"import_nivar_json", synchronous, bodies::import_nivar_json, ""},
    {"preview_nivar_json", synchronous, bodies::preview_nivar_json, ""},
    {"export_redacted", synchronous, bodies::export_redacted, ""},
    {"export_backup", synchronous, bodies::export_backup, ""},
    {"import_backup", synchronous, bodies::import_backup, ""},
    {"capture_website_account", synchronous, bodies::capture_website_account, ""},
    {"open_vaultwarden", synchronous, bodies::open_vaultwarden, ""},
    {"begin_text_capture", synchronous, bodies::begin_text_capture, ""},
    {"stage_proposal", synchronous, bodies::stage_proposal, ""},
    {"confirm_proposal", synchronous, bodies::confirm_proposal, ""},
    {"undo_proposal", synchronous, bodies::undo_proposal, ""},
    {"revise_proposal", synchronous, bodies::revise_proposal, ""},
    {"dismiss_capture", synchronous, bodies::dismiss_capture, ""},
    {"save_ai_config", synchronous, bodies::save_ai_config, ""},
    {"ai_health", background, bodies::ai_health, "模型检查中断"},
    {"ai_chat", background, bodies::ai_chat, "模型请求中断"},
    {"prepare_local_model", background, bodies::prepare_local_model, "模型准备中断"},
    {"warm_local_model", background, bodies::warm_local_model, "模型预热中断"},
    {"voice_status", synchronous, bodies::voice_status, ""},
    {"open_voice_prerequisite", synchronous, bodies::open_voice_prerequisite, ""},
    {"prepare_voice_model", background, bodies::prepare_voice_model, "语音准备中断"},
    {"transcribe_voice", background, bodies::transcribe_voice, "语音转写中断"},
    {"cancel_voice_transcription", synchronous, bodies::cancel_voice_transcription, ""},
    {"read_capture_clipboard", synchronous, bodies::read_capture_clipboard, ""},
    {"quick_capture_status", synchronous, bodies::quick_capture_status, ""},
    {"set_quick_capture_enabled", synchronous, bodies::set_quick_capture_enabled, ""},
    {"cloud_status", synchronous, bodies::cloud_status, ""},
    {"cloud_device_start", background, bodies::cloud_device_start, "设备登录中断"},
    {"cloud_device_poll", background, bodies::cloud_device_poll, "设备登录中断"},
    {"cloud_logout", background, bodies::cloud_logout, "云退出中断"},
    {"cloud_request", background, bodies::cloud_request, "云请求中断"},
    {"cloud_open", synchronous, bodies::cloud_open, ""},
    {"cloud_open_payment", synchronous, bodies::cloud_open_payment, ""},
    {"sync_status", background, bodies::sync_status, "同步状态中断"},
    {"sync_configure", background, bodies::sync_configure, "同步设置中断"},
    {"sync_run", background, bodies::sync_run, "同步中断"},
    {"sync_adopt", background, bodies::sync_adopt, "同步导入中断"},
    {"sync_disconnect", synchronous, bodies::sync_disconnect, ""},
    {"sync_server_start", background, bodies::sync_server_start, "服务器授权中断"},
    {"sync_server_poll", background, bodies::sync_server_poll, "服务器授权中断"},
    {"web_open", synchronous, bodies::web_open, ""},
    {"save_export_file", background, bodies::save_export_file, "导出中断"},
    {"read_import_file", background, bodies::read_import_file, "文件读取中断"},
}};

// Names are 7 to 26 bytes long; the length picks a small group, so an
// unknown name of another length costs no comparison at all.
constexpr std::size_t longest_name = 26;

// Pointers into `table`, grouped by name length: groups[8] holds "sync_run" and "web_open", so
// looking up an 8-byte name compares two entries at most. A table name longer than `longest_name`
// would index past the array, so the constant must grow with it.
struct ByLength {
  std::array<std::vector<const Command*>, longest_name + 1> groups;
  ByLength() {
    for (const Command& c : table) groups[c.name.size()].push_back(&c);
  }
};

const ByLength& by_length() {
  // Built at the first lookup; the language makes other threads arriving meanwhile wait until it
  // is complete.
  static const ByLength index;
  return index;
}

}  // namespace

std::string not_found(std::string_view name) { return "命令 " + std::string(name) + " 不存在"; }

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 无效：" + std::string(reason);
}

// Does not report a bad text but keeps the message in `fault_` and leaves `object_` unset. The
// command still runs, so one that reads no argument, such as `read_capture_clipboard`, is not
// stopped by it.
Arguments::Arguments(std::string_view command, std::string_view json) : command_(command) {
  // Empty or blank text is not valid JSON, yet here it counts as an object without members.
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    object_ = base::json::Value::object();
    return;
  }
  // A save's whole memory (some 20 MB) is read straight into its record.
  // Any fault, any doubt, and the text is read again as below, whose
  // messages are the ones answered.
  if (command_ == "save_snapshot" && read_ahead(json)) return;
  auto parsed = base::json::parse(json);
  if (!parsed) {
    fault_ = parsed.error();
  } else if (!parsed->is_object()) {
    // Text such as "[1]" or "null" parses well but has no members to look up.
    fault_ = "参数不是 JSON 对象";
  } else {
    object_ = std::move(*parsed);
  }
}

namespace {
// Descends through arrays and objects and overwrites the string values in place; member names and
// numbers stay as they are.
void wipe_texts(base::json::Value& v) {
  if (v.is_string()) base::wipe(v.get_ref<std::string&>());
  else if (v.is_structured())
    for (auto& element : v) wipe_texts(element);
}
}  // namespace

// On false, neither `object_` nor `snapshot_` has been touched, so the constructor can start over
// from the same text.
bool Arguments::read_ahead(std::string_view json) {
  base::json::TextSource source(json);
  domain::ArgsAhead ahead;
  if (!domain::read_args_ahead(source, ahead)) return false;
  if (!source.finish()) {
    // This value will not reach `object_`, so the destructor's wipe would miss it.
    wipe_texts(ahead.value);
    return false;
  }
  object_ = std::move(ahead.value);
  snapshot_ = std::move(ahead.snapshot);
  return true;
}

Arguments::~Arguments() {
  // `object_` is unset after a parse fault, and then there is nothing to wipe.
  if (object_) wipe_texts(*object_);
}

// Needs `object_` to be set, so a fault must be ruled out first. Null means the key is absent; a
// key given as JSON null yields a pointer to a null value. The pointer is good only while this
// object lives.
const base::json::Value* Arguments::member(std::string_view key) const {
  auto it = object_->find(std::string(key));
  return it == object_->end() ? nullptr : &*it;
}

std::span<const Command> command_table() { return table; }

const Command* find_command(std::string_view name) {
  // Guards the index below: the groups run from 0 to 26, so a 27-byte name must stop here. An
  // empty name finds group 0 empty.
  if (name.size() > longest_name) return nullptr;
  for (const Command* c : by_length().groups[name.size()]) {
    if (c->name == name) return c;
  }
  return nullptr;
}

void dispatch(Shell& shell, std::string_view name, std::string_view args_json, Respond respond) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    respond(std::unexpected(not_found(name)));
    return;
  }
  if (command->kind == Kind::synchronous) {
    // The table's own name is passed, not the caller's view, as its text lasts as long as the
    // program.
    respond(command->run(shell, Arguments(command->name, args_json)));
    return;
  }
  dispatch_background(shell, *command, args_json, std::move(respond));
}

// `command` is captured by reference and must outlive the task, as the entries of the table do.
void dispatch_background(Shell& shell, const Command& command, std::string_view args_json, Respond respond) {
  // The task owns everything it reads: the call's arguments and the answer
  // channel. The shell outlives every task (it lives until the process ends).
  auto args = std::make_shared<const Arguments>(command.name, args_json);
  shell.executor.spawn([&shell, &command, args, respond = std::move(respond)] {
    // This stands as the answer when the command throws, since the assignment below then does not
    // happen: a throw in `cloud_logout` answers "云退出中断".
    Reply reply = std::unexpected(std::string(command.interrupted));
    try {
      reply = command.run(shell, *args);
    } catch (...) {
      // Ended without a result: the page cannot tell why, and need not.
    }
    // Outside the try, so the page is answered whether the command returned or threw.
    respond(std::move(reply));
  });
}

// Blocks until the answer is there, so it must not be called on a thread the command needs in
// order to finish.
Reply invoke(Shell& shell, std::string_view name, std::string_view args_json) {
  // Shared with the callback: `get` may return while another thread is still inside `set_value`,
  // and the promise must survive until that call ends.
  auto answer = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = answer->get_future();
  dispatch(shell, name, args_json, [answer](Reply r) { answer->set_value(std::move(r)); });
  return reply.get();
}

}  // namespace desktop
