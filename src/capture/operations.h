// The capture operations: what each capture and proposal command does to the
// memory between loading it and saving it.
//
// Each takes the snapshot the command loaded and answers an `Outcome`
// (capture/confirm.h): the snapshot to store, the `unlinkIds` for the save,
// and whether to save at all. The shell only adds the vault lock, the load
// before and the save after; it saves nothing when an operation fails. The
// checks run in a fixed order and the first failure answers its message.
//
// Each comes in two forms. Given a plain snapshot (by value: a caller may
// move it in), the stored-record rules (a non-blank provider of at most 200
// characters, content of at most 100000 bytes, …) are not repeated here: the
// save validates the whole snapshot before it writes, and refuses with their
// messages; `confirm_proposal` and `undo_proposal` validate already, as
// confirming and undoing always do. Given the vault's loaded memory as
// `Valid` (the shell's form), the snapshot is borrowed and copied once into
// the outcome, and every operation ends with the snapshot rules, checked
// only over what it changed: the outcome is `validated`, and a snapshot that
// breaks a rule is refused with the message the save would give, before the
// save.
//
// Pure apart from the clock and the id source; may be called from several
// threads at once on different values.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "capture/confirm.h"
#include "capture/patch.h"
#include "capture/records/proposal.h"
#include "domain/snapshot.h"

namespace capture {

namespace msg {
inline constexpr std::string_view capture_text = "请输入 1–10000 字的记忆";
inline constexpr std::string_view input_type = "输入来源无效";
inline constexpr std::string_view stage_capture_missing = "原始输入不存在或已处理";
inline constexpr std::string_view revise_record_missing = "提案不存在或已处理";
inline constexpr std::string_view dismiss_capture_missing = "原文不存在或已处理";
}  // namespace msg

// The checks of a new text capture that need no stored data, in this order:
// "请输入 1–10000 字的记忆" (blank, or over 10000 characters as received),
// the credential message, "输入来源无效" (`input_type` given and not exactly
// "text", "voice" or "clipboard"). The shell runs them before it takes the
// vault lock; `begin_text_capture` runs them again.
std::expected<void, std::string> check_text_capture(std::string_view text,
                                                    std::optional<std::string_view> input_type);

// Appends a pending capture of the trimmed text (id from `new_id`, the time
// of `domain::now`, input type "text" when none is given). Fails with the
// messages of `check_text_capture`.
std::expected<Outcome, std::string> begin_text_capture(domain::Snapshot snapshot, std::string_view text,
                                                       std::optional<std::string_view> input_type,
                                                       const NewId& new_id = domain::id);
std::expected<Outcome, std::string> begin_text_capture(Valid snapshot, std::string_view text,
                                                       std::optional<std::string_view> input_type,
                                                       const NewId& new_id = domain::id);

// Stamps `content` (`stage_versions`), proves that it applies now (a trial
// `apply_proposal` whose result is dropped), dismisses the capture's earlier
// pending records and appends a pending record of the stamped content whose
// `baseRevision` is the revision the save will give. Fails with
// "原始输入不存在或已处理" (no pending capture `capture_id`), then the messages
// of `stage_versions` and `apply_proposal`. The trial and the new record take
// their ids from `new_id`.
std::expected<Outcome, std::string> stage_proposal(domain::Snapshot snapshot, std::string_view capture_id,
                                                   Proposal content, std::string provider,
                                                   const NewId& new_id = domain::id);
std::expected<Outcome, std::string> stage_proposal(Valid snapshot, std::string_view capture_id, Proposal content,
                                                   std::string provider, const NewId& new_id = domain::id);

// Replaces the content of the pending record `proposal_id` with `content`, as
// it comes, and its `baseRevision` with the revision the save will give.
// Fails with "提案不存在或已处理" (no pending record with that id), "原文已处理"
// (its capture is gone or no longer pending), then the messages of
// `guard_staged` and of the trial `apply_proposal`.
std::expected<Outcome, std::string> revise_proposal(domain::Snapshot snapshot, std::string_view proposal_id,
                                                    Proposal content);
std::expected<Outcome, std::string> revise_proposal(Valid snapshot, std::string_view proposal_id, Proposal content);

// Dismisses the pending capture `capture_id` and each of its pending records;
// "原文不存在或已处理" when there is no such capture.
std::expected<Outcome, std::string> dismiss_capture(domain::Snapshot snapshot, std::string_view capture_id);
std::expected<Outcome, std::string> dismiss_capture(Valid snapshot, std::string_view capture_id);

// The loaded snapshot with `save` false when the record `proposal_id` is
// already confirmed; otherwise `confirm`, whose `unlink_ids` are the entities
// the proposal removes.
std::expected<Outcome, std::string> confirm_proposal(domain::Snapshot snapshot, std::string_view proposal_id,
                                                     const Proposal& content, const NewId& new_id = domain::id);
std::expected<Outcome, std::string> confirm_proposal(Valid snapshot, std::string_view proposal_id,
                                                     const Proposal& content, const NewId& new_id = domain::id);

// `undo`, whose `unlink_ids` are the entities the confirm had created.
std::expected<Outcome, std::string> undo_proposal(domain::Snapshot snapshot, std::string_view proposal_id);
std::expected<Outcome, std::string> undo_proposal(Valid snapshot, std::string_view proposal_id);

}  // namespace capture
