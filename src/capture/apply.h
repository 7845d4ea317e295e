// Applying a proposal: the memory that one reviewed change set would produce.
//
// `apply_proposal` is the one function behind staging and revising (a dry run
// whose verdict alone is kept) and confirming (which keeps the result), so a
// proposal that passed once passes again unless the memory changed. It
// collects the change to the snapshot (`proposal_change`) without copying
// it: removals first (checked by `validate_removals`, capture/intent.h), then
// creates, updates, relations and events, each item quoting its evidence
// from the capture's raw text; then builds the applied memory once, and last
// runs the whole-snapshot validation. The first failing check answers its
// finished message and nothing else happens; the input is never changed.
//
// The result keeps the input's revision, captures, proposal records, model
// configuration and cloud session; only entities, relations and events
// differ. Every record it stamps gets the one time `domain::now` gives at the
// start of the creates; new records take their ids from `new_id`
// (`domain::id` unless a test supplies its own). The input is expected to be
// a snapshot as stored, that is one that passed `Snapshot::validate`.
//
// Pure apart from the clock and `new_id`; may be called from several threads
// at once.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "capture/records/ledger.h"
#include "capture/patch.h"
#include "capture/records/proposal.h"
#include "domain/memory_change.h"
#include "domain/snapshot.h"

namespace capture {

struct Applied {
  domain::Snapshot snapshot;
  // Every entity the change created, updated, removed, linked or gave an
  // event, and both ends of every removed relation: unique, in ascending
  // byte order.
  std::vector<std::string> touched_ids;
};

// The new snapshot and its touched ids, or the first failing step's message:
// "提案过大，请拆分输入", "提案没有可保存的记忆", the messages of
// `validate_removals`, "新实体缺少 ref", the messages of `nonempty` for a ref,
// "新实体引用无效或重复", "同名同类实体已存在，请重新解析或修改名称", the messages
// of `patch_entity`, "更新缺少实体 ID", "重复或无效实体更新", "更新实体不存在",
// "记忆已变化，请重新解析后确认", "提案缺少原文依据", "关系起点不存在",
// "关系终点不存在", "重复或无效关系", "未知提案事件类型", the messages of
// `event_date`, "事件实体不存在", or the message of `Snapshot::validate`.
std::expected<Applied, std::string> apply_proposal(const domain::Snapshot& snapshot, const Capture& capture,
                                                   const Proposal& proposal, const NewId& new_id = domain::id);

// `apply_proposal` but its last step, the snapshot rules. For confirming,
// which validates the applied memory with its ledger changed: of a loaded
// (valid) snapshot the applied memory breaks a rule exactly when that
// validation finds it, with the same message, since the rules check the
// memory before the ledger and the ledger rules never look at the memory.
std::expected<Applied, std::string> apply_proposal_unvalidated(const domain::Snapshot& snapshot,
                                                               const Capture& capture, const Proposal& proposal,
                                                               const NewId& new_id);

// What applying changes, without the applied memory: the change to the
// input (`domain::changed_memory(snapshot, change)` is the applied memory of
// `apply_proposal_unvalidated`) and the touched ids.
struct AppliedChange {
  domain::MemoryChange change;
  std::vector<std::string> touched_ids;
};

// `apply_proposal_unvalidated` as a change: the same checks in the same
// order, with the same messages, and the same ids drawn from `new_id`.
std::expected<AppliedChange, std::string> proposal_change(const domain::Snapshot& snapshot, const Capture& capture,
                                                          const Proposal& proposal, const NewId& new_id);

// The verdict of `apply_proposal` alone, for a snapshot that passed
// `Snapshot::validate` as it is (the vault's loaded memory): the applied
// memory is built only when the rules must name what it breaks.
std::expected<void, std::string> proposal_applies(const domain::Snapshot& valid_snapshot, const Capture& capture,
                                                  const Proposal& proposal, const NewId& new_id = domain::id);

// The current entity type a stored category stands for: "SIM" is
// "Phone / SIM"; "Identity", "Website Account" and "AI Provider Account" are
// "Account"; every other text stands for itself (compared exactly).
std::string canonical_type(std::string_view type);

// The template id of a new entity of `type` ("Account" gives
// "website-account", "Phone / SIM" "sim", …); "generic" for any text that is
// not one of the twelve current types.
std::string type_template(std::string_view type);

}  // namespace capture
