// Captures and proposals: each storing command is the vault frame
// (frame::store) around one capture operation (capture/operations.h).
#include <optional>
#include <string>

#include "base/text.h"
#include "capture/operations.h"
#include "desktop/bodies.h"
#include "desktop/frame.h"
#include "domain/checks.h"

namespace desktop::bodies {

using frame::fail;

namespace {
inline constexpr std::string_view msg_clipboard_unreadable = "无法读取剪贴板文字，请手动粘贴";
// The range is written out as text, while the test below uses `capture::max_raw_text_chars`; a
// change of that limit must be carried over here.
inline constexpr std::string_view msg_clipboard_text = "剪贴板需要 1–10000 字的文字";
}  // namespace

Reply begin_text_capture(Shell& shell, const Arguments& args) {
  auto text = args.get<std::string>("text");
  if (!text) return fail(text.error());
  // Two layers: the outer one fails when the argument cannot be read, the inner one is empty when
  // the page gave no type.
  auto input_type = args.get<std::optional<std::string>>("inputType");
  if (!input_type) return fail(input_type.error());
  std::optional<std::string_view> type;
  // `type` only views the string held by `input_type`, which must therefore stay alive and
  // unchanged until the store call is done.
  if (*input_type) type = **input_type;
  // The checks that need no stored data come before the lock.
  if (auto ok = capture::check_text_capture(*text, type); !ok) return fail(ok.error());
  return frame::store_ledger(shell, [&](capture::Valid snapshot) {
    return capture::begin_text_capture(snapshot, *text, type);
  });
}

Reply stage_proposal(Shell& shell, const Arguments& args) {
  auto capture_id = args.get<std::string>("captureId");
  if (!capture_id) return fail(capture_id.error());
  auto content = args.get<capture::Proposal>("content");
  if (!content) return fail(content.error());
  auto provider = args.get<std::string>("provider");
  if (!provider) return fail(provider.error());
  // The lambda moves `content` and `provider` out of the locals it refers to, so it can be run
  // only once; a second run would stage emptied values.
  return frame::store_ledger(shell, [&](capture::Valid snapshot) {
    return capture::stage_proposal(snapshot, *capture_id, std::move(*content), std::move(*provider));
  });
}

Reply confirm_proposal(Shell& shell, const Arguments& args) {
  auto proposal_id = args.get<std::string>("proposalId");
  if (!proposal_id) return fail(proposal_id.error());
  auto content = args.get<capture::Proposal>("content");
  if (!content) return fail(content.error());
  // The content is passed on without a move here, so it is still whole after the call.
  return frame::store(shell, [&](capture::Valid snapshot) {
    return capture::confirm_proposal(snapshot, *proposal_id, *content);
  });
}

Reply undo_proposal(Shell& shell, const Arguments& args) {
  auto proposal_id = args.get<std::string>("proposalId");
  if (!proposal_id) return fail(proposal_id.error());
  return frame::store(shell, [&](capture::Valid snapshot) {
    return capture::undo_proposal(snapshot, *proposal_id);
  });
}

Reply revise_proposal(Shell& shell, const Arguments& args) {
  auto proposal_id = args.get<std::string>("proposalId");
  if (!proposal_id) return fail(proposal_id.error());
  auto content = args.get<capture::Proposal>("content");
  if (!content) return fail(content.error());
  return frame::store_ledger(shell, [&](capture::Valid snapshot) {
    return capture::revise_proposal(snapshot, *proposal_id, std::move(*content));
  });
}

Reply dismiss_capture(Shell& shell, const Arguments& args) {
  auto capture_id = args.get<std::string>("captureId");
  if (!capture_id) return fail(capture_id.error());
  return frame::store_ledger(shell, [&](capture::Valid snapshot) {
    return capture::dismiss_capture(snapshot, *capture_id);
  });
}

Reply save_ai_config(Shell& shell, const Arguments& args) {
  auto config = args.get<ai::AiConfig>("config");
  if (!config) return fail(config.error());
  // Checked before the lock, so a bad configuration is refused even while
  // the vault is locked; it is stored exactly as given.
  if (auto ok = ai::AiConfig::validate(*config); !ok) return fail(ok.error());
  // The return type is spelled out because the body returns a bare Outcome; deduced, it would be
  // that type and not the expected, which can also carry an error.
  return frame::store(shell, [&](capture::Valid stored) -> std::expected<capture::Outcome, std::string> {
    // The change is made on a copy of the stored snapshot, in which only the AI configuration is
    // replaced; the rest goes back as it was loaded.
    domain::Snapshot snapshot = stored.snapshot;
    snapshot.ai_config = std::move(*config);
    return capture::Outcome{std::move(snapshot), {}, true};
  });
}

// Works in three steps: record activity in the vault, read the clipboard with the lock released,
// then check the text. Nothing is stored; the page gets the trimmed text back.
Reply read_capture_clipboard(Shell& shell, const Arguments&) {
  {
    // Comes first so that a failing lock or touch ends the command before the clipboard is read.
    // The braces around it release the lock.
    auto vault = shell.state.vault->lock();
    if (!vault) return fail(vault.error());
    if (auto touched = (*vault)->touch(); !touched) return fail(touched.error());
  }
  // The clipboard is read without the vault lock: the desktop may take its
  // time to answer.
  auto text = shell.platform.read_clipboard_text();
  if (!text) return fail(std::string(msg_clipboard_unreadable));
  // The length is taken before trimming, so blanks around the text count toward the limit although
  // the answer drops them.
  if (base::text::blank(*text) || base::text::length(*text) > capture::max_raw_text_chars)
    return fail(std::string(msg_clipboard_text));
  // Runs before the answer is built: text this check refuses is not handed to the page, which gets
  // the error instead.
  if (auto ok = domain::reject_credential(*text); !ok) return fail(ok.error());
  return frame::json(std::string(base::text::trim(*text)));
}

}  // namespace desktop::bodies
