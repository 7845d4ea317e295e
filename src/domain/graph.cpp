#include "domain/graph.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"

namespace domain::GraphService {

namespace {

bool secret(std::string_view privacy) { return privacy == "SECRET"; }

// The full lower-case mapping; plain ASCII (most names, keys and values)
// skips the trip through ICU, where the mapping is the same A-Z to a-z.
std::string lowered(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return base::text::lower(text);
}

bool contains(std::string_view text, std::string_view query) {
  return lowered(text).find(query) != std::string::npos;
}

// The texts are tried in a fixed order and the first hit decides.
bool matches(const Entity& e, std::string_view query) {
  if (contains(e.name, query) || contains(e.category, query)) return true;
  for (const std::string& tag : e.tags)
    if (contains(tag, query)) return true;
  std::string text;
  for (const Field& f : e.fields) {
    if (secret(f.privacy) || !f.searchable) continue;
    // The value is searched as written, so a text value inside its quotes
    // and with its escapes.
    text.assign(f.key);
    text.push_back(' ');
    base::json::append_compact(text, f.value);
    if (contains(text, query)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> search(const Snapshot& snapshot, std::string_view query) {
  const std::string needle = lowered(base::text::trim(query));
  std::unordered_set<std::string_view> matched;
  for (const Entity& e : snapshot.entities)
    if (!secret(e.privacy) && matches(e, needle)) matched.insert(e.id);
  if (matched.empty()) return {};

  // One pass over the relations marks every neighbour of a match, instead of
  // a pass per entity; the kept entities are then listed in snapshot order.
  std::unordered_set<std::string_view> neighbours;
  for (const Relation& r : snapshot.relations) {
    if (secret(r.privacy)) continue;
    if (matched.contains(r.target_id)) neighbours.insert(r.source_id);
    if (matched.contains(r.source_id)) neighbours.insert(r.target_id);
  }
  std::vector<std::string> out;
  for (const Entity& e : snapshot.entities)
    if (matched.contains(e.id) || neighbours.contains(e.id)) out.push_back(e.id);
  return out;
}

std::vector<std::string> impact(const Snapshot& snapshot, std::string_view entity_id, std::size_t hops) {
  const std::size_t limit = std::min<std::size_t>(hops, 2);
  // Walked one level at a time, one pass over the relations per level: each
  // id is reached at its shortest distance, as a breadth-first walk reaches
  // it, and the result is sorted, so the order of the walk never shows.
  std::unordered_set<std::string_view> visited{entity_id};
  std::unordered_set<std::string_view> frontier{entity_id};
  for (std::size_t depth = 0; depth < limit && !frontier.empty(); ++depth) {
    std::unordered_set<std::string_view> next;
    for (const Relation& r : snapshot.relations) {
      if (secret(r.privacy)) continue;
      std::string_view other;
      if (frontier.contains(r.source_id)) other = r.target_id;
      else if (frontier.contains(r.target_id)) other = r.source_id;
      else continue;
      if (visited.insert(other).second) next.insert(other);
    }
    frontier = std::move(next);
  }
  visited.erase(entity_id);
  std::vector<std::string> out(visited.begin(), visited.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace domain::GraphService
