// The page files built into the program: the index page, its script bundle
// and stylesheet, the recorder worklet and the mark picture.
//
// The build embeds every file of the page's output folder (`ui/dist` once the
// page has been built, a small stand-in page before that), compressed with
// Brotli. The window's custom scheme and the local web server both serve
// what `find` answers, so the two can never differ.
//
// The files are decompressed once, on the first call, into memory that lives
// until the process ends; every call after that only looks up. Safe to call
// from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace assets {

struct File {
  std::string_view path;               // the key, e.g. "/index.html"
  std::span<const std::uint8_t> bytes; // the file as stored, decompressed
  std::string_view content_type;       // by the name's ending, see `content_type`
  // The bytes seen as text (the index page, for one).
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// The file stored under `path` (a leading "/" and the path relative to the
// page folder, exactly as the page asks for it: "/assets/index-Ep6lob6d.js").
// Nothing is decoded or normalised: "/mark%2Esvg" and "//mark.svg" are no keys.
std::optional<File> find(std::string_view path);

// Every embedded file, in key order.
std::vector<File> all();

// "text/javascript" for ".js", "text/css" for ".css", "image/svg+xml" for
// ".svg", "text/html; charset=utf-8" for ".html", else
// "application/octet-stream".
std::string_view content_type(std::string_view name);

}  // namespace assets
