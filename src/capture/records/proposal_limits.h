// What the program accepts in a proposal, as named constants: the list
// limits, the limits of one item, the fixed vocabularies and the messages
// with which applying a proposal refuses it.
//
// The readers of capture/proposal.h accept any shape-correct proposal; these
// rules are applied each time a proposal is applied to a snapshot (staging,
// revising, confirming), the list limits first (`check_list_limits`). The
// messages reach the user unchanged, so they must stay byte for byte.
//
// Character limits count Unicode scalar values of the text as given, white
// space included; byte limits count bytes of UTF-8.
//
// Everything here is pure and may be called from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "capture/records/proposal.h"

namespace capture {

// ------------------------------------------------------------ list limits

// At most this many items per list, in the proposal's key order.
inline constexpr std::size_t max_entities_to_create = 20;
inline constexpr std::size_t max_entities_to_update = 20;
inline constexpr std::size_t max_relations_to_create = 50;
inline constexpr std::size_t max_events_to_create = 30;
inline constexpr std::size_t max_uncertainty = 30;
inline constexpr std::size_t max_entities_to_delete = 20;
inline constexpr std::size_t max_relations_to_delete = 50;
inline constexpr std::size_t max_events_to_delete = 30;

// Nothing when every list is within its limit and at least one of the seven
// change lists (every list but `uncertainty`) holds an item; otherwise
// `msg::proposal_too_large` for the first list over its limit in key order,
// else `msg::proposal_empty`. The counts come first, so a proposal of 31
// remarks and nothing else is too large rather than empty.
std::expected<void, std::string> check_list_limits(const Proposal& proposal);

// ------------------------------------------------------------ item limits

inline constexpr std::size_t max_ref_chars = 200;             // a create's `ref`
inline constexpr std::size_t max_name_chars = 500;            // an entity's `name`
inline constexpr std::size_t max_notes_chars = 5000;          // an entity's `notes`
inline constexpr std::size_t max_attributes = 50;             // entries of `attributes`
inline constexpr std::size_t max_attribute_list_texts = 20;   // texts in one list value
inline constexpr std::size_t max_attributes_to_remove = 50;   // keys in `attributesToRemove`
inline constexpr std::size_t max_removed_key_chars = 100;     // one key to remove
inline constexpr std::size_t max_removal_id_chars = 200;      // the `id` of an entity removal
inline constexpr std::size_t max_note_bytes = 20000;          // a relation's or event's `note`

// ------------------------------------------------------------ vocabularies

// The entity types a proposal may use, compared exactly.
inline constexpr std::array<std::string_view, 12> entity_types = {
    "Email",   "Domain",  "Server",     "Generic",     "Account",      "Service",
    "Project", "Repository", "Phone / SIM", "Bank Account", "Payment Card", "Subscription",
};

// Stored categories that stand for one of the entity types when a category is
// compared with a proposed type; every other category stands for itself.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> category_aliases = {{
    {"SIM", "Phone / SIM"},
    {"Identity", "Account"},
    {"Website Account", "Account"},
    {"AI Provider Account", "Account"},
}};

// The entity type that a stored category stands for.
constexpr std::string_view type_of_category(std::string_view category) {
  for (const auto& [alias, type] : category_aliases)
    if (alias == category) return type;
  return category;
}

// The relation types, the same set the memory accepts for a stored relation.
inline constexpr std::array<std::string_view, 20> relation_types = {
    "REGISTERED_WITH", "AUTHENTICATES_WITH", "RECOVERS_WITH", "OWNS_ADDRESS", "MANAGES",
    "USES",            "DEPENDS_ON",         "HOSTS",         "HOSTED_ON",    "CONNECTED_VIA",
    "EXPOSED_AT",      "SOURCE_IN",          "DEPLOYED_ON",   "PAID_BY",      "BILLED_FOR",
    "ISSUED_BY",       "STORED_IN",          "RELATED_TO",    "OWNS",         "MANAGED_BY",
};

// The event types a proposal may create (the memory's "CUSTOM" and
// "PAYMENT_DUE" cannot be proposed).
inline constexpr std::array<std::string_view, 5> proposed_event_types = {
    "EXPIRY", "REVIEW", "RENEWAL", "REMINDER", "CANCELLATION",
};

// How exact a proposed event's `dueAt` is; "unknown" goes with an empty date.
inline constexpr std::array<std::string_view, 4> precisions = {"day", "month", "year", "unknown"};

// ------------------------------------------------------------ messages

namespace msg {

// The change set.
inline constexpr std::string_view proposal_too_large = "提案过大，请拆分输入";
inline constexpr std::string_view proposal_empty = "提案没有可保存的记忆";

// Shared by every item.
inline constexpr std::string_view no_evidence = "提案缺少原文依据";
inline constexpr std::string_view text_missing_or_too_long = "提案内容缺失或过长";

// Entities to create and update.
inline constexpr std::string_view create_without_ref = "新实体缺少 ref";
inline constexpr std::string_view bad_create_ref = "新实体引用无效或重复";
inline constexpr std::string_view update_without_id = "更新缺少实体 ID";
inline constexpr std::string_view bad_update = "重复或无效实体更新";
inline constexpr std::string_view update_target_missing = "更新实体不存在";
inline constexpr std::string_view staged_update_target_missing = "待更新实体不存在";
inline constexpr std::string_view entity_changed_since_parse = "记忆已变化，请重新解析";
inline constexpr std::string_view entity_changed_since_stage = "记忆已变化，请重新解析后确认";
inline constexpr std::string_view update_retargeted = "修改目标已变化，请重新解析";
inline constexpr std::string_view update_version_changed = "提案版本已变化，请重新解析";
inline constexpr std::string_view memory_changed_before_removal = "记忆库已变化，请重新解析后确认删除";
inline constexpr std::string_view same_name_and_type = "同名同类实体已存在，请重新解析或修改名称";
inline constexpr std::string_view bad_type_or_attributes = "实体类型或属性无效";
inline constexpr std::string_view silent_type_change = "更新不可静默改变实体类型，请修改提案或重新说明";
inline constexpr std::string_view bad_attribute_value = "属性必须是简单文本、数字、布尔或文本列表";
inline constexpr std::string_view secret_attribute = "AI 提案不可覆盖秘密字段";
inline constexpr std::string_view too_many_removed_attributes = "待删除属性过多";
inline constexpr std::string_view attribute_removal_not_asked = "只有明确提出的已有属性才能删除";
inline constexpr std::string_view attribute_removal_owner_unclear = "待删除属性的对象不明确，请补充名称";
inline constexpr std::string_view removed_attribute_missing = "待删除属性不存在";
inline constexpr std::string_view removed_attribute_conflict = "待删除属性重复、不可访问或与修改冲突";

// Events to create.
inline constexpr std::string_view unknown_event_type = "未知提案事件类型";
inline constexpr std::string_view wrong_precision = "事件日期必须保留正确精度";
inline constexpr std::string_view bad_date = "日期必须为 YYYY-MM-DD 或 RFC3339";
inline constexpr std::string_view event_entity_missing = "事件实体不存在";

// Relations to create.
inline constexpr std::string_view relation_source_missing = "关系起点不存在";
inline constexpr std::string_view relation_target_missing = "关系终点不存在";
inline constexpr std::string_view bad_relation = "重复或无效关系";

// Removals.
inline constexpr std::string_view removal_changed = "删除目标或版本已变化，请重新解析";
inline constexpr std::string_view staged_removal_missing = "待删除实体不存在";
inline constexpr std::string_view removed_entity_changed = "待删除记忆已变化，请重新解析";
inline constexpr std::string_view removed_entity_missing = "待删除记忆不存在或不可访问";
inline constexpr std::string_view deactivation_is_not_removal = "停用不等于删除；请明确说出要删除的记忆名称";
inline constexpr std::string_view removal_conflict = "重复删除，或同一记忆同时修改和删除";
inline constexpr std::string_view secret_field_removal = "这项记忆含秘密字段，请手动处理，或选择停用保留";
inline constexpr std::string_view hidden_relation_removal = "此删除涉及隐藏关联，请先手动处理，或选择停用保留";
inline constexpr std::string_view unlink_without_intent = "解除关联或移除提醒需要原文依据";
inline constexpr std::string_view removed_relation_missing = "待删除关联不存在或不可访问";
inline constexpr std::string_view unlink_ends_unclear = "解除关联的对象不明确，请补充两端名称";
inline constexpr std::string_view conflicting_relations = "重复或互相冲突的关联操作";
inline constexpr std::string_view removed_event_missing = "待删除事件不存在或不可访问";
inline constexpr std::string_view removed_event_owner_unclear = "待删除提醒的对象不明确，请补充名称";
inline constexpr std::string_view conflicting_events = "重复或互相冲突的事件操作";

}  // namespace msg

}  // namespace capture
