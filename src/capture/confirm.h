// Confirming a reviewed proposal and undoing the last confirm.
//
// `confirm` applies the proposal as the user reviewed it (capture/apply.h),
// keeps on its record the undo data of what changed (the entities, relations
// and events before and after, found by `changed_records`), takes the undo
// data off every other record, and marks the record and its capture
// "CONFIRMED". `undo` puts every changed record back as it was, drops the
// records the confirm added, and makes the record and its capture "PENDING"
// again, as long as nothing has been saved since the confirm.
//
// Both are pure functions from one snapshot to the next. The caller stores
// the result with `VaultService::save`, passing `unlink_ids` on, and that
// save raises the revision by one: a confirm stamps `appliedRevision` with
// the revision that save will give, and an undo is refused once the stored
// revision has moved past it, so only the most recent confirm can be undone
// and only until the next save of any kind.
//
// The input is never changed. Pure apart from the clock and the id source of
// applying; may be called from several threads at once.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/apply.h"
#include "capture/records/ledger.h"
#include "capture/records/proposal.h"
#include "domain/snapshot.h"

namespace capture {

namespace msg {
inline constexpr std::string_view proposal_missing = "提案不存在";
inline constexpr std::string_view proposal_withdrawn = "提案已撤回";
inline constexpr std::string_view capture_done = "原文已处理";
inline constexpr std::string_view change_encoding = "变更记录编码失败";
inline constexpr std::string_view cannot_undo = "这次变更不能撤销";
inline constexpr std::string_view saved_since_confirm = "记忆库已有新的操作，不能覆盖后续变更；请用新提案修正";
inline constexpr std::string_view capture_gone = "原文缺失";
}  // namespace msg

// What a capture operation hands the shell to store: the new snapshot, the
// ids of removed entities whose relations the save may drop with them
// (`VaultService::save`'s `unlinkIds`), and whether to save at all. When
// `save` is false the snapshot is the one loaded, unchanged, and is answered
// as it is. `validated`: the operation's last step ran `Snapshot::validate`
// on the snapshot exactly as handed over, and it passed (the save need not
// run the rules again).
struct Outcome {
  domain::Snapshot snapshot;
  std::vector<std::string> unlink_ids;
  bool save = true;
  bool validated = false;
};

// A snapshot that passed `Snapshot::validate` exactly as it is: the memory
// the vault hands a command (it verified, decoded and validated the stored
// records, or validated what it wrote). An operation given one holds only
// what it changes to the snapshot rules, and answers exactly what the full
// validation would; it never changes the snapshot.
struct Valid {
  const domain::Snapshot& snapshot;
};

// The records of one kind that differ between two lists, as copies: `before`
// holds, in the first list's order, those whose id the second list lacks or
// holds with other content; `after` the same the other way round. Contents
// compare as JSON values (objects by members, whatever the key order; 1 is
// not 1.0).
template <class R>
struct ChangedRecords {
  std::vector<R> before;
  std::vector<R> after;
};

// Fails only with "变更记录编码失败", when a record cannot be turned into a JSON
// value.
std::expected<ChangedRecords<domain::Entity>, std::string> changed_records(std::span<const domain::Entity> before,
                                                                           std::span<const domain::Entity> after);
std::expected<ChangedRecords<domain::Relation>, std::string> changed_records(
    std::span<const domain::Relation> before, std::span<const domain::Relation> after);
std::expected<ChangedRecords<domain::Event>, std::string> changed_records(std::span<const domain::Event> before,
                                                                          std::span<const domain::Event> after);

// Confirms the pending record `proposal_id` with `proposal`, the version the
// user reviewed. A record already "CONFIRMED" gives a copy of the snapshot
// with `save` false and no ids. Otherwise the new snapshot and the ids of the
// proposal's `entitiesToDelete` in list order, or the first failure:
// "提案不存在", "提案已撤回" (the record is dismissed), the messages of
// `guard_staged`, "原文已处理" (its capture is gone or no longer pending), the
// messages of `apply_proposal`, "变更记录编码失败", or the message of
// `Snapshot::validate` ("变更过大，无法保留撤销记录，请拆分输入" among them,
// when the undo data passes 524288 bytes). New records take their ids from
// `new_id`.
std::expected<Outcome, std::string> confirm(const domain::Snapshot& snapshot, std::string_view proposal_id,
                                            const Proposal& proposal, const NewId& new_id = domain::id);
std::expected<Outcome, std::string> confirm(Valid snapshot, std::string_view proposal_id, const Proposal& proposal,
                                            const NewId& new_id = domain::id);

// Undoes the confirm of `proposal_id`: the new snapshot, with the restored
// records at the end of their lists, and the ids of the entities that
// confirm had created, in undo-data order. Fails with "这次变更不能撤销" (no
// confirmed record with that id, or no undo data on it),
// "记忆库已有新的操作，不能覆盖后续变更；请用新提案修正" (saved since the
// confirm), "原文缺失" (its capture is gone), or the message of
// `Snapshot::validate`.
std::expected<Outcome, std::string> undo(const domain::Snapshot& snapshot, std::string_view proposal_id);
std::expected<Outcome, std::string> undo(Valid snapshot, std::string_view proposal_id);

}  // namespace capture
