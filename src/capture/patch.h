// Writing one proposed entity into one entity of the memory.
//
// `patch_entity` serves both kinds of entity item of a proposal: a create
// (the item has no `id`; the caller hands in a bare new entity) and an update
// (the item has an `id`; the caller hands in the entity it names). It checks
// the item against the capture's raw text and the contract's limits, then sets
// the name and status, removes the attributes the item asks to remove, merges
// the item's notes into the entity's first "notes" field and turns every
// attribute into a field. A SECRET field is never removed or overwritten.
//
// On failure the entity may be left half-changed: the caller works on a copy
// of the memory and drops it whole. New fields take their ids from `new_id`
// (`domain::id` unless a test supplies its own).
//
// Pure apart from `new_id`; may be called from several threads at once on
// different entities.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "capture/records/proposal.h"
#include "domain/ids.h"
#include "domain/records.h"

namespace capture {

// Where an application takes the ids of the records it creates.
using NewId = std::function<std::string()>;

// Nothing, or the first failing step's message: "提案缺少原文依据", the
// messages of `nonempty` for the name (at most 500 characters),
// "实体类型或属性无效" (a type outside the twelve, more than 50 attributes,
// notes over 5000 characters), "更新不可静默改变实体类型，请修改提案或重新说明",
// "待删除属性过多", "只有明确提出的已有属性才能删除", "待删除属性的对象不明确，请补充名称",
// the messages of `nonempty` for a key to remove (at most 100 characters),
// "待删除属性不存在", "待删除属性重复、不可访问或与修改冲突",
// "属性必须是简单文本、数字、布尔或文本列表", "AI 提案不可覆盖秘密字段".
std::expected<void, std::string> patch_entity(domain::Entity& entity, const ProposedEntity& item,
                                              std::string_view raw_text, const NewId& new_id = domain::id);

}  // namespace capture
