// The three-way merge of a sync pass, and the two views of a snapshot it
// rests on.
//
// Only the five record collections are synced: entities, relations, events,
// captures and proposal records. The revision, the model configuration and
// the cloud session belong to one machine; the portable form leaves them
// out, and the vault keeps its own when it stores a merge.
//
// Records compare as their JSON values would (deep equality telling 1 from
// 1.0), decided on the typed records member by member without building the
// values. The merge works record by record by id: the base is what both
// sides last agreed on, and a record changed on one side only takes that
// side's version.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/snapshot.h"

namespace vellamor::sync {

inline constexpr std::string_view msg_base_encode = "同步基线编码失败";
inline constexpr std::string_view msg_local_encode = "本机同步编码失败";
inline constexpr std::string_view msg_remote_encode = "远端同步编码失败";
inline constexpr std::string_view msg_merge_shape = "合并结构无效";
inline constexpr std::string_view msg_equal_encode = "同步编码失败";
// Followed by the validation message of a merged snapshot that broke the rules.
inline constexpr std::string_view validation_conflict_prefix = "关联或提案冲突：";
// A conflict label holds at most this many Unicode scalar values.
inline constexpr std::size_t max_label_chars = 80;

// Ids, one list per collection.
struct RecordIds {
  std::vector<std::string> entities;
  std::vector<std::string> relations;
  std::vector<std::string> events;
  std::vector<std::string> captures;
  std::vector<std::string> proposals;
};

// What an upload replaced on the remote: the remote's versions of the
// records the upload changed or removed, and the ids of those it added.
struct Replaced {
  domain::Snapshot records;  // revision 0, only those records
  RecordIds added;
};

struct MergeOutcome {
  domain::Snapshot snapshot;           // revision 0, no model configuration, no cloud session
  std::vector<std::string> conflicts;  // one label per conflicting record, then a failed validation
};

// A copy with revision 0, no model configuration and no cloud session: the
// form in which snapshots are compared, merged, uploaded and kept as the
// baseline.
domain::Snapshot portable(const domain::Snapshot& snapshot);

// True when the portable forms of `a` and `b` are equal JSON values: the
// order of records within a collection counts, the revision, model
// configuration and cloud session never do. Fails with "同步编码失败".
std::expected<bool, std::string> equal(const domain::Snapshot& a, const domain::Snapshot& b);

// Merges `local` and `remote` against `base`. Each collection of the result
// is in ascending byte order of ids; within one side a later record with a
// repeated id replaces the earlier. A record present on both sides and
// different, unless one side kept the base version, or deleted on one side
// and changed on the other, is a conflict: its label (the record's "name",
// else its "rawText", else its id, cut at 80 characters; the local record's
// when it has one) is listed, and the conflict resolved by `strategy`:
// "remote" keeps the remote version, anything else (none included) the
// local one, a deleted version dropping the record. A merged snapshot that
// fails validation adds "关联或提案冲突：<message>" and is replaced by a copy
// of the whole chosen side, as given. Fails with "同步基线编码失败",
// "本机同步编码失败" or "远端同步编码失败" when a side cannot be taken in
// (memory ran out); "合并结构无效", the answer for a merged result that does
// not read as a snapshot, cannot arise from typed records.
std::expected<MergeOutcome, std::string> merge(const domain::Snapshot& base, const domain::Snapshot& local,
                                               const domain::Snapshot& remote,
                                               const std::optional<std::string>& strategy);

// What uploading `uploaded` over a remote that held `remote` replaces there.
Replaced replaced(const domain::Snapshot& uploaded, const domain::Snapshot& remote);

// The base to merge against after uploading `uploaded` over what `before`
// records, when the server was not seen to keep the upload: record by
// record, the uploaded version where the remote now agrees with it (it holds
// the upload, or descends from it), else the version the remote held before
// the upload. An upload that another machine's write replaced is thus merged
// again as this side's change, never read as the remote removing or
// reverting it. Records the upload left alone keep the uploaded version.
domain::Snapshot upload_base(const domain::Snapshot& uploaded, const Replaced& before,
                             const domain::Snapshot& remote);

}  // namespace vellamor::sync
