// The whole memory as one value, and the one validation every stored,
// synced, imported or edited memory passes.
//
// `Snapshot` owns its lists, its model configuration and its cloud session.
// The cloud session is never part of any JSON form: no writer writes it,
// every reader leaves it none, and its key is refused as unknown; only the
// vault fills it. A copy is deep and keeps it.
//
// `Snapshot::validate` changes nothing and answers the first broken rule's
// finished message. It is linear in the snapshot's size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai/config.h"
#include "capture/records/ledger.h"
#include "cloud/session.h"
#include "domain/records.h"

namespace domain {

struct Snapshot {
  std::uint64_t revision = 0;
  std::vector<Entity> entities;
  std::vector<Relation> relations;
  std::vector<Event> events;
  std::vector<capture::Capture> captures;
  std::vector<capture::ProposalRecord> proposals;
  std::optional<ai::AiConfig> ai_config;
  // Not part of the JSON form.
  std::optional<cloud::CloudSession> cloud_session;

  static std::expected<void, std::string> validate(const Snapshot& snapshot);
  // The rules `validate` checks after those of the memory: the capture
  // ledger, the model configuration and the cloud session, with their
  // messages. For a snapshot whose memory is known to meet its rules,
  // `validate` answers exactly this.
  static std::expected<void, std::string> validate_beyond_memory(const Snapshot& snapshot);
  // `validate` of a snapshot whose entities, relations and events have each
  // been put to `OwnRules` as they were read, `each_passed` saying whether
  // all of them passed: the rules over the whole memory are then all that is
  // left to check. Answers exactly what `validate` answers.
  static std::expected<void, std::string> validate_after_own_rules(const Snapshot& snapshot, bool each_passed);

  // `current` with what is new in `incoming` (an imported file's snapshot)
  // appended: entities, relations and events by id, a relation also skipped
  // when its source, type and target are known. Everything else is
  // `current`'s. A known id with other content fails ("导入 ID 与现有数据冲突；
  // 请先备份或导入空库", "导入关系 ID 冲突", "导入事件 ID 冲突"), as does
  // either validation; so an import adds everything new or nothing.
  // Defined in portable.cpp; the messages are in domain/portable.h.
  static std::expected<Snapshot, std::string> merge(const Snapshot& current, const Snapshot& incoming);

  // The shareable copy: nothing SECRET, no capture, proposal record, model
  // configuration, cloud session or source of truth, and a new id for every
  // record. With `mask_private`, entities that are not PUBLIC are named
  // "Asset <position>" without tags, PRIVATE field values are emptied, PRIVATE
  // relation notes and all events are left out. Keeps the revision; cannot
  // fail. Defined in redact.cpp.
  Snapshot redacted(bool mask_private) const;
};

// The rules of the memory that look at one entity (with its fields), one
// relation or one event alone: texts and their lengths, names, kinds,
// states, dates, URLs, credentials. A memory meets every rule of `validate`'s
// memory part exactly when each of its entities, relations and events passes
// these and the rules over the whole memory (unique ids, the entities a
// record names, repeated relations) pass too. For checking records on the
// threads that read them, one `OwnRules` per thread: it remembers the field
// keys already found free of credentials, by reference, so the entities it
// has checked must stay where they are while it is in use.
class OwnRules {
 public:
  bool passes(const Entity& entity);
  bool passes(const Relation& relation);
  bool passes(const Event& event);

 private:
  std::unordered_set<std::string_view> clean_keys_;
};

// The revision after `revision`. Every stored change raises the revision by
// one and the vault's revision check relies on it never coming round again,
// so the last value is refused ("记忆库版本已达上限，无法继续保存") instead of
// wrapping to 0.
std::expected<std::uint64_t, std::string> next_revision(std::uint64_t revision);

// Limits and messages of the snapshot validation.
inline constexpr std::size_t max_entities = 20000;
inline constexpr std::size_t max_relations = 100000;
inline constexpr std::size_t max_events = 100000;
// How deep a field value may nest arrays and objects (a scalar nests none).
// Every stored and travelling form wraps the value in more levels: ten at
// most (a sync state's baseline holding a proposal's undo data), eleven in a
// command's argument. Every reader stops at `base::json::max_depth` (127),
// and a value that a wrapper pushed past it would make the memory unreadable;
// 100 leaves a margin over every wrapper.
inline constexpr std::size_t max_field_value_depth = 100;

namespace msg {
inline constexpr std::string_view count = "清单超过 V0.1 容量限制";
inline constexpr std::string_view id = "缺失或重复 ID";
inline constexpr std::string_view text = "文本缺失或超过长度限制";
inline constexpr std::string_view credential_word = "凭据请保存在 Vaultwarden；Nivar 仅接受引用";
inline constexpr std::string_view status = "无效资产状态";
inline constexpr std::string_view privacy = "未知隐私级别";
inline constexpr std::string_view timestamp = "无效时间戳";
inline constexpr std::string_view owner = "字段归属与实体不一致";
inline constexpr std::string_view value_type = "字段类型与值不一致";
inline constexpr std::string_view unserialisable = "字段无法序列化";
inline constexpr std::string_view value_length = "字段内容过长";
inline constexpr std::string_view value_depth = "字段值嵌套过深";
inline constexpr std::string_view source = "无效数据来源";
inline constexpr std::string_view relation_end = "关系引用了不存在的实体";
inline constexpr std::string_view self_relation = "不支持实体关联自身";
inline constexpr std::string_view relation_type = "未知关系类型";
inline constexpr std::string_view duplicate_relation = "重复关系";
inline constexpr std::string_view event_entity = "事件引用了不存在的实体";
inline constexpr std::string_view event_type = "未知事件类型";
inline constexpr std::string_view event_status = "未知事件状态";
inline constexpr std::string_view undated_upcoming = "即将到期事件需要明确日期；未知日期请标记 UNKNOWN";
inline constexpr std::string_view policy = "未知续费策略";
inline constexpr std::string_view recurrence = "首版仅支持 monthly/yearly 重复标记";
inline constexpr std::string_view revision_exhausted = "记忆库版本已达上限，无法继续保存";
}  // namespace msg

}  // namespace domain

namespace base::json {

template <>
struct Schema<domain::Snapshot> {
  using R = domain::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{
      field("revision", &R::revision, Presence::defaulted),
      field("entities", &R::entities, Presence::required),
      field("relations", &R::relations, Presence::required),
      field("events", &R::events, Presence::required),
      field("captures", &R::captures, Presence::defaulted, Emit::omit_empty),
      field("proposals", &R::proposals, Presence::defaulted, Emit::omit_empty),
      field("aiConfig", &R::ai_config, Presence::optional_none, Emit::omit_none),
  };
};

}  // namespace base::json
