// The shareable copy of the memory (`Snapshot::redacted`).
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "domain/ids.h"
#include "domain/snapshot.h"

namespace domain {

namespace {

// What a masked field holds instead of its value: the empty value of its
// type, so that the copy still passes validation.
base::json::Value empty_value(std::string_view value_type) {
  if (value_type == "number") return base::json::number(0);
  if (value_type == "boolean") return false;
  if (value_type == "json") return nullptr;
  return "";
}

}  // namespace

// Builds the copy record by record instead of copying everything and then
// deleting: captures, proposal records, the model configuration and the cloud
// session are never copied at all. The secret-entity set and the id map
// borrow the ids of `*this`, which stays untouched.
Snapshot Snapshot::redacted(bool mask_private) const {
  Snapshot out;
  out.revision = revision;

  std::unordered_set<std::string_view> secret;
  for (const Entity& e : entities)
    if (e.privacy == "SECRET") secret.insert(e.id);

  std::unordered_map<std::string_view, std::string> new_ids;
  new_ids.reserve(entities.size() - std::min(entities.size(), secret.size()));
  out.entities.reserve(entities.size());
  std::size_t position = 0;
  for (const Entity& source : entities) {
    if (source.privacy == "SECRET") continue;
    ++position;  // public entities use up their number too
    Entity& e = out.entities.emplace_back(source);
    if (mask_private && e.privacy != "PUBLIC") {
      e.name = "Asset " + std::to_string(position);
      e.tags.clear();
    }
    std::erase_if(e.fields, [](const Field& f) { return f.privacy == "SECRET"; });
    e.id = domain::id();
    new_ids.try_emplace(source.id, e.id);
    for (Field& f : e.fields) {
      f.source_of_truth.reset();
      if (mask_private && f.privacy == "PRIVATE") {
        f.value = empty_value(f.value_type);
        f.searchable = false;
      }
      f.id = domain::id();
      f.entity_id = e.id;
    }
  }

  // A relation or event whose entity is missing cannot occur in a validated
  // snapshot; should an unvalidated one come here, the record is dropped
  // rather than exported with a dangling id.
  auto renamed = [&](const std::string& old_id) -> const std::string* {
    auto it = new_ids.find(old_id);
    return it == new_ids.end() ? nullptr : &it->second;
  };

  out.relations.reserve(relations.size());
  for (const Relation& r : relations) {
    if (r.privacy == "SECRET" || secret.contains(r.source_id) || secret.contains(r.target_id)) continue;
    const std::string* source_id = renamed(r.source_id);
    const std::string* target_id = renamed(r.target_id);
    if (source_id == nullptr || target_id == nullptr) continue;
    Relation& copy = out.relations.emplace_back(r);
    if (mask_private && copy.privacy == "PRIVATE") copy.note.reset();
    copy.id = domain::id();
    copy.source_id = *source_id;
    copy.target_id = *target_id;
  }

  // Masking shares no dates at all.
  if (!mask_private) {
    out.events.reserve(events.size());
    for (const Event& e : events) {
      if (secret.contains(e.entity_id)) continue;
      const std::string* entity_id = renamed(e.entity_id);
      if (entity_id == nullptr) continue;
      Event& copy = out.events.emplace_back(e);
      copy.id = domain::id();
      copy.entity_id = *entity_id;
    }
  }
  return out;
}

}  // namespace domain
