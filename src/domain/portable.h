// The portable "Nivar JSON" file: reading an import, and the file the
// redacted export writes.
//
// A `NivarFile` is one JSON object of `format` ("pemko-nivar"), `version` (1)
// and `snapshot`, all three required, no other key. `parse_import` reads the
// text of such a file into its snapshot; `Snapshot::merge` (snapshot.h) then
// folds that snapshot into the memory, adding what is new and never changing
// what is there. `pretty_text` writes the exported file.
//
// Everything here is pure and may be called from several threads at once on
// different values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "domain/snapshot.h"

namespace domain {

inline constexpr std::string_view nivar_format = "pemko-nivar";
inline constexpr std::uint32_t nivar_version = 1;

// The longest import text that is read at all. The limit is tested before a
// single byte is parsed, so an oversized file costs no memory beyond its text.
inline constexpr std::size_t max_import_bytes = 32 * 1024 * 1024;

struct NivarFile {
  std::string format{nivar_format};
  std::uint32_t version = nivar_version;
  Snapshot snapshot;
};

namespace msg {
inline constexpr std::string_view import_too_large = "导入文件超过 32 MiB";
inline constexpr std::string_view not_nivar = "不是有效 Nivar JSON；请检查文件格式";
inline constexpr std::string_view nivar_version = "不支持的 Nivar 文件版本";
inline constexpr std::string_view import_entity_conflict =
    "导入 ID 与现有数据冲突；请先备份或导入空库";
inline constexpr std::string_view import_relation_conflict = "导入关系 ID 冲突";
inline constexpr std::string_view import_event_conflict = "导入事件 ID 冲突";
}  // namespace msg

// The snapshot of an import file's text, as read (its revision, captures,
// proposal records and model configuration included; the merge drops them).
// Fails, first failure winning, with "导入文件超过 32 MiB" (more than
// `max_import_bytes`), "不是有效 Nivar JSON；请检查文件格式" (any reading
// failure: the reader's own text is never shown), "不支持的 Nivar 文件版本"
// (another format tag or version), or the snapshot validation's message.
std::expected<Snapshot, std::string> parse_import(std::string_view text);

// The exported file's text: two-space indentation, keys in table order, no
// line break after the final brace. Writing cannot fail.
std::string pretty_text(const NivarFile& file);

}  // namespace domain

namespace base::json {

template <>
struct Schema<domain::NivarFile> {
  using R = domain::NivarFile;
  static constexpr std::string_view name = "NivarFile";
  static constexpr auto fields = std::tuple{
      field("format", &R::format, Presence::required),
      field("version", &R::version, Presence::required),
      field("snapshot", &R::snapshot, Presence::required),
  };
};

}  // namespace base::json
