/*
 * Unpacks the embedded table into one vector on first use and answers lookups from it. The lookup
 * by key is a binary search, so it relies on the table's sorted order, which the unpacking keeps.
 * Results only view the vector's memory, which nothing changes once it is built.
 */
#include "assets/assets.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <brotli/decode.h>

#include "assets/table.h"

namespace assets {

namespace {

struct Plain {
  std::string_view path;
  std::vector<std::uint8_t> bytes;
};

// Decoded once; the table is part of the program, so a file that does not
// decode to its recorded size is a broken build, not a condition to report.
const std::vector<Plain>& plain_files() {
  static const std::vector<Plain> files = [] {
    std::vector<Plain> out;
    out.reserve(embedded::entries.size());
    for (const embedded::Entry& e : embedded::entries) {
      Plain p{e.path, std::vector<std::uint8_t>(e.plain_size)};
      // Goes in as the room in the buffer and comes back as the bytes written: a longer file fails
      // the call, a shorter one is caught by the comparison.
      std::size_t size = e.plain_size;
      if (BrotliDecoderDecompress(e.compressed.size(), e.compressed.data(), &size, p.bytes.data()) !=
              BROTLI_DECODER_RESULT_SUCCESS ||
          size != e.plain_size) {
        std::fprintf(stderr, "embedded page file %.*s is damaged\n", static_cast<int>(e.path.size()), e.path.data());
        std::abort();
      }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return files;
}

// Copies nothing: the views point into `p`, so it must be given an element of the static vector,
// not a temporary.
File file_of(const Plain& p) { return File{p.path, p.bytes, content_type(p.path)}; }

}  // namespace

std::optional<File> find(std::string_view path) {
  const auto& files = plain_files();
  auto it = std::ranges::lower_bound(files, path, {}, &Plain::path);
  if (it == files.end() || it->path != path) return std::nullopt;
  return file_of(*it);
}

std::vector<File> all() {
  std::vector<File> out;
  for (const Plain& p : plain_files()) out.push_back(file_of(p));
  return out;
}

std::string_view content_type(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript";
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace assets
