// The capture ledger: the kept inputs (`Capture`) and the stored proposals
// made from them (`ProposalRecord`, with its undo data `ProposalUndo` and
// `ChangeRecords`), the two text rules the capture workflow shares
// (`nonempty`, `evidence`) and the rules the whole ledger must meet whenever
// a snapshot is validated (`validate_records`).
//
// The records are plain values that own all their parts; a copy is deep.
// Their JSON forms come from the key tables below through
// base/json_record.h (`from_text`, `from_value`, `to_compact`, `to_pretty`,
// `to_value`, `compact_size_of`), in object and array form. The readers check
// shape only: any status word, id or time is read, and `validate_records`
// refuses what the ledger may not hold.
//
// Everything here is pure and may be called from several threads at once on
// different values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "capture/records/proposal.h"
#include "capture/records/proposal_limits.h"
#include "domain/records.h"

namespace capture {

// One kept input: the text exactly as taken in, where it came from
// ("text", "clipboard" or "voice"), when (RFC 3339), and its workflow state
// ("PENDING", "CONFIRMED" or "DISMISSED").
struct Capture {
  std::string id;
  std::string raw_text;
  std::string input_type;
  std::string timestamp;
  std::string status;
};

// Whole copies of memory records, by kind.
struct ChangeRecords {
  std::vector<domain::Entity> entities;
  std::vector<domain::Relation> relations;
  std::vector<domain::Event> events;
};

// What one confirm changed: the records as they were before it (`before`:
// changed or removed) and as it left them (`after`: changed or added), and
// the revision the snapshot carries once that confirm is saved.
struct ProposalUndo {
  std::uint64_t applied_revision = 0;
  ChangeRecords before;
  ChangeRecords after;
};

// One stored proposal for the capture `capture_id`.
struct ProposalRecord {
  std::string id;
  std::string capture_id;
  std::string status;
  Proposal content;
  std::string provider;
  std::string created_at;
  std::vector<std::string> entity_ids;
  // The revision stored by the save that last made this record pending with
  // its present content.
  std::optional<std::uint64_t> base_revision;
  // Only on the most recently confirmed record.
  std::optional<ProposalUndo> undo;
};

// ------------------------------------------------------------ limits

inline constexpr std::size_t max_captures = 20000;
inline constexpr std::size_t max_proposal_records = 20000;
inline constexpr std::size_t max_id_chars = 200;
inline constexpr std::size_t max_raw_text_chars = 10000;
inline constexpr std::size_t max_provider_chars = 200;
// Both sizes are bytes of the compact JSON text.
inline constexpr std::size_t max_content_bytes = 100000;
inline constexpr std::size_t max_undo_bytes = 524288;

namespace msg {

inline constexpr std::string_view ledger_too_large = "捕获或提案数量超过限制";
inline constexpr std::string_view bad_capture = "无效捕获记录";
inline constexpr std::string_view bad_proposal_record = "无效提案记录";
inline constexpr std::string_view content_too_long = "提案内容过长";
inline constexpr std::string_view undo_too_large = "变更过大，无法保留撤销记录，请拆分输入";
// Also answered here: `bad_date`, `text_missing_or_too_long`, `no_evidence`
// (capture/proposal_limits.h).

}  // namespace msg

// ------------------------------------------------------------ text rules

// A bounded, non-blank, credential-free text: nothing when `text` is not
// blank (empty after trimming Unicode white space), has at most `limit`
// characters untrimmed and carries no credential marker; otherwise
// "提案内容缺失或过长", or the credential message when only that check fails.
std::expected<void, std::string> nonempty(std::string_view text, std::size_t limit);

// Evidence quoted verbatim: nothing when `evidence` is not blank and occurs,
// untrimmed and case-sensitive, in `raw_text`; otherwise "提案缺少原文依据".
std::expected<void, std::string> evidence(std::string_view evidence, std::string_view raw_text);

// The rules every stored ledger meets, given the snapshot's captures and
// proposal records: nothing, or the message of the first failing rule. Counts
// first, then each capture in list order, then each proposal record (ids are
// unique across both lists; a record's `captureId` names a capture; statuses,
// input types and dates are from their fixed sets; the compact JSON of a
// record's content is at most 100000 bytes and of its undo data at most
// 524288 bytes). Changes nothing.
std::expected<void, std::string> validate_records(std::span<const Capture> captures,
                                                  std::span<const ProposalRecord> proposals);

}  // namespace capture

namespace base::json {

template <>
struct Schema<capture::Capture> {
  using R = capture::Capture;
  static constexpr std::string_view name = "Capture";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("rawText", &R::raw_text, Presence::required),
      field("inputType", &R::input_type, Presence::required),
      field("timestamp", &R::timestamp, Presence::required),
      field("status", &R::status, Presence::required),
  };
};

// No member has a default: an empty list is still written as [].
template <>
struct Schema<capture::ChangeRecords> {
  using R = capture::ChangeRecords;
  static constexpr std::string_view name = "ChangeRecords";
  static constexpr auto fields = std::tuple{
      field("entities", &R::entities, Presence::required),
      field("relations", &R::relations, Presence::required),
      field("events", &R::events, Presence::required),
  };
};

template <>
struct Schema<capture::ProposalUndo> {
  using R = capture::ProposalUndo;
  static constexpr std::string_view name = "ProposalUndo";
  static constexpr auto fields = std::tuple{
      field("appliedRevision", &R::applied_revision, Presence::required),
      field("before", &R::before, Presence::required),
      field("after", &R::after, Presence::required),
  };
};

// `baseRevision` and `undo` are left out when absent, never written as null;
// null, an absent key and a missing array position all read as absent.
template <>
struct Schema<capture::ProposalRecord> {
  using R = capture::ProposalRecord;
  static constexpr std::string_view name = "ProposalRecord";
  static constexpr auto fields = std::tuple{
      field("id", &R::id, Presence::required),
      field("captureId", &R::capture_id, Presence::required),
      field("status", &R::status, Presence::required),
      field("content", &R::content, Presence::required),
      field("provider", &R::provider, Presence::required),
      field("createdAt", &R::created_at, Presence::required),
      field("entityIds", &R::entity_ids, Presence::required),
      field("baseRevision", &R::base_revision, Presence::optional_none, Emit::omit_none),
      field("undo", &R::undo, Presence::optional_none, Emit::omit_none),
  };
};

}  // namespace base::json
