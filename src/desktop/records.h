// The two result records the desktop command table writes itself:
// `desktop::Status` (what `vault_status` answers; the page polls it) and
// `ImportPreview` (what `preview_nivar_json` answers). Both are written as
// compact objects with their keys in the order below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace desktop {

struct Status {
  bool exists = false;    // something stands at the database path
  bool unlocked = false;  // after the idle check
  std::uint64_t entity_count = 0;  // 0 when locked or when the load fails
  std::optional<std::string> bridge_error;  // always none on the desktop
  bool device_unlock_enabled = false;
  std::uint32_t idle_minutes = 0;  // 0: never
};

struct ImportPreview {
  std::uint64_t entity_count = 0;
  std::uint64_t relation_count = 0;
  std::uint64_t event_count = 0;
  std::uint64_t duplicate_entity_count = 0;
  std::uint64_t duplicate_relation_count = 0;
  std::uint64_t duplicate_event_count = 0;
};

}  // namespace desktop

namespace base::json {

template <>
struct Schema<desktop::Status> {
  using R = desktop::Status;
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{
      field("exists", &R::exists, Presence::required),
      field("unlocked", &R::unlocked, Presence::required),
      field("entityCount", &R::entity_count, Presence::required),
      field("bridgeError", &R::bridge_error, Presence::optional),
      field("deviceUnlockEnabled", &R::device_unlock_enabled, Presence::required),
      field("idleMinutes", &R::idle_minutes, Presence::required),
  };
};

template <>
struct Schema<desktop::ImportPreview> {
  using R = desktop::ImportPreview;
  static constexpr std::string_view name = "ImportPreview";
  static constexpr auto fields = std::tuple{
      field("entityCount", &R::entity_count, Presence::required),
      field("relationCount", &R::relation_count, Presence::required),
      field("eventCount", &R::event_count, Presence::required),
      field("duplicateEntityCount", &R::duplicate_entity_count, Presence::required),
      field("duplicateRelationCount", &R::duplicate_relation_count, Presence::required),
      field("duplicateEventCount", &R::duplicate_event_count, Presence::required),
  };
};

}  // namespace base::json
