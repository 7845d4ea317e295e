// Whether the user's own words ask to take something out of the memory, and
// which records a proposal may therefore remove.
//
// A model may propose to remove entities, relations, events and attributes,
// but the back end accepts a removal only when the capture's raw text asks
// for it, names what goes, and quotes the evidence verbatim. The text tests
// work clause by clause (the text cut at the separators of
// capture/intent_words.h), on the full Unicode lower-case mapping, with
// Unicode White_Space and the Alphabetic and numeric classes.
//
// Only accessible entities (privacy other than "SECRET") are ever named or
// removed; a removal that would reach a SECRET entity, relation or field is
// refused rather than done half-way.
//
// Everything here is pure and may be called from several threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "capture/records/proposal.h"
#include "domain/memory_change.h"
#include "domain/snapshot.h"

namespace capture {

namespace msg {
// An entity removal that does not say which version of the entity it saw.
inline constexpr std::string_view removal_without_version = "删除缺少版本信息，请重新解析";
}  // namespace msg

// True when one clause of `text` holds a delete word and neither a negated
// delete phrase nor, with its white space removed, a negation directly before
// a delete verb: "删除旧服务器，不要删除新服务器" yes, "旧服务器不 删除" no,
// "Don’t delete Alpha" no.
bool has_delete_intent(std::string_view text);

// True when `text` has delete intent, holds an unlink word anywhere (not
// tested for negation), or holds both "取消" and "提醒".
bool has_removal_intent(std::string_view text);

// True when some clause of `text` has removal intent and holds the trimmed,
// lower-cased `name`, or failing that one of its words of at least three
// characters.
bool removal_mentions(std::string_view text, std::string_view name);

// A set of record ids that answers `contains` for any text view.
using domain::IdHash;
using domain::IdSet;

// The ids of the entities, relations and events that one proposal removes,
// the relations and events of removed entities included. Never stored.
struct RemovalTargets {
  IdSet entities;
  IdSet relations;
  IdSet events;
};

// Checks the three removal lists of `proposal` against `snapshot` (as it is
// before the proposal) and the capture's `raw_text`, entity removals first,
// then relation and event removals, then the cascade to the relations and
// events of removed entities; answers the complete targets, or the message of
// the first failing check ("提案缺少原文依据", "待删除记忆不存在或不可访问",
// "停用不等于删除；请明确说出要删除的记忆名称", "删除缺少版本信息，请重新解析",
// "待删除记忆已变化，请重新解析", "重复删除，或同一记忆同时修改和删除",
// "这项记忆含秘密字段，请手动处理，或选择停用保留", "解除关联或移除提醒需要原文依据",
// "待删除关联不存在或不可访问", "解除关联的对象不明确，请补充两端名称",
// "重复或互相冲突的关联操作", "待删除事件不存在或不可访问",
// "待删除提醒的对象不明确，请补充名称", "重复或互相冲突的事件操作",
// "此删除涉及隐藏关联，请先手动处理，或选择停用保留", or the messages of
// `nonempty` for an entity removal's id). A proposal without removals gives
// three empty sets without reading the text.
std::expected<RemovalTargets, std::string> validate_removals(const domain::Snapshot& snapshot,
                                                             std::string_view raw_text, const Proposal& proposal);

}  // namespace capture
