#include "capture/patch.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/text.h"
#include "capture/apply.h"
#include "capture/intent.h"
#include "capture/records/ledger.h"
#include "capture/records/proposal_limits.h"

namespace capture {

namespace {

using Result = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool secret(const domain::Field& f) { return f.privacy == "SECRET"; }

// The value type a proposed attribute value is stored with, or nothing for a
// value a proposal may not set.
std::optional<std::string_view> value_type_of(const base::json::Value& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "text";
  if (v.is_array() && v.size() <= max_attribute_list_texts &&
      std::ranges::all_of(v, [](const base::json::Value& e) { return e.is_string(); }))
    return "json";
  return std::nullopt;
}

// The attributes the item asks to remove, each only when the user's
// words ask for it, name the entity and no SECRET field carries the key.
Result remove_attributes(domain::Entity& entity, const ProposedEntity& item, std::string_view raw_text) {
  const std::vector<std::string>& keys = item.attributes_to_remove;
  if (keys.size() > max_attributes_to_remove) return fail(msg::too_many_removed_attributes);
  if (keys.empty()) return {};
  if (!item.id || !has_removal_intent(raw_text)) return fail(msg::attribute_removal_not_asked);
  // The name as stored, before the item renames the entity.
  if (!removal_mentions(raw_text, entity.name)) return fail(msg::attribute_removal_owner_unclear);

  std::set<std::string_view> removed;
  for (const std::string& key : keys) {
    if (auto ok = nonempty(key, max_removed_key_chars); !ok) return ok;
    bool found = false;
    bool hidden = false;
    for (const domain::Field& f : entity.fields) {
      if (f.key != key) continue;
      found = true;
      hidden = hidden || secret(f);
    }
    if (!found) return fail(msg::removed_attribute_missing);
    const bool notes_set = key == "notes" && !item.notes.empty();
    if (hidden || !removed.insert(key).second || item.attributes.contains(key) || notes_set)
      return fail(msg::removed_attribute_conflict);
  }
  // Every field with a listed key goes, should a key stand on several.
  std::erase_if(entity.fields, [&](const domain::Field& f) { return removed.contains(f.key); });
  return {};
}

// The entity's notes with the item's notes added once.
std::string merged_notes(const domain::Entity& entity, const std::string& notes) {
  auto field = std::ranges::find(entity.fields, std::string_view("notes"), &domain::Field::key);
  if (field == entity.fields.end() || !field->value.is_string()) return notes;
  const auto& current = field->value.get_ref<const std::string&>();
  if (current.empty()) return notes;
  if (current.find(notes) != std::string::npos) return current;
  return current + "\n" + notes;
}

}  // namespace

std::expected<void, std::string> patch_entity(domain::Entity& entity, const ProposedEntity& item,
                                              std::string_view raw_text, const NewId& new_id) {
  if (auto ok = evidence(item.evidence, raw_text); !ok) return ok;
  if (auto ok = nonempty(item.name, max_name_chars); !ok) return ok;
  if (std::ranges::find(entity_types, std::string_view(item.type)) == entity_types.end() ||
      item.attributes.size() > max_attributes || base::text::length(item.notes) > max_notes_chars)
    return fail(msg::bad_type_or_attributes);
  // The stored category itself never changes; a legacy category only has to
  // stand for the proposed type.
  if (item.id && canonical_type(entity.category) != item.type) return fail(msg::silent_type_change);

  entity.status = item.status;
  if (auto ok = remove_attributes(entity, item, raw_text); !ok) return ok;
  entity.name = std::string(base::text::trim(item.name));

  Attributes values = item.attributes;
  if (!item.notes.empty()) values["notes"] = merged_notes(entity, item.notes);

  // In ascending key order, so the key that sorts first decides the message.
  for (const auto& [key, value] : values) {
    const auto type = value_type_of(value);
    if (!type) return fail(msg::bad_attribute_value);
    auto field = std::ranges::find(entity.fields, key, &domain::Field::key);
    if (field == entity.fields.end()) {
      domain::Field added;
      added.id = new_id();
      added.entity_id = entity.id;
      added.key = key;
      added.value_type = std::string(*type);
      added.value = value;
      added.privacy = "PRIVATE";
      added.searchable = true;
      entity.fields.push_back(std::move(added));
      continue;
    }
    if (secret(*field)) return fail(msg::secret_attribute);
    // The field keeps its id, privacy, search flag and source of truth.
    field->value = value;
    field->value_type = std::string(*type);
  }
  return {};
}

}  // namespace capture
