// The table the build step writes (see embed_files.cpp): one entry per page
// file, its key, its plain size and its Brotli-compressed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace assets::embedded {

struct Entry {
  std::string_view path;
  std::size_t plain_size;
  std::span<const std::uint8_t> compressed;
};

// Defined in the generated source, sorted by key.
extern const std::span<const Entry> entries;

}  // namespace assets::embedded
