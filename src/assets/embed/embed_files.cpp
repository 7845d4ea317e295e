// Build step: writes the source of the embedded page table (assets/table.h).
//
//   vellamor-embed <output.cpp> <folder> [<folder> ...]
//
// The first folder that holds an "index.html" is embedded: every regular file
// below it, keyed by "/" and its path relative to the folder, compressed with
// Brotli at the highest quality. The output is rewritten only when its text
// changes, so an unchanged page rebuilds nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(const std::string& plain, std::vector<std::uint8_t>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()))
    return false;
  out.resize(size);
  return true;
}

// A C++ string literal of the key; keys are plain ASCII paths, but quote
// anything else so no name can break the generated source.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vellamor-embed <output.cpp> <folder> [<folder> ...]\n");
    return 2;
  }
  const fs::path output = argv[1];
  fs::path folder;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(argv[i]) / "index.html", ec)) {
      folder = argv[i];
      break;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "vellamor-embed: no folder with an index.html\n");
    return 1;
  }

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string key(1, '/');
    key += fs::relative(e.path(), folder).generic_string();
    files.emplace_back(std::move(key), e.path());
  }
  std::ranges::sort(files);

  std::ostringstream src;
  src << "// Written by vellamor-embed from " << folder.generic_string() << "; do not edit.\n"
      << "#include \"assets/table.h\"\n\nnamespace assets::embedded {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<std::uint8_t> packed;
    if (!compress(read_file(files[i].second), packed)) {
      std::fprintf(stderr, "vellamor-embed: cannot compress %s\n", files[i].second.c_str());
      return 1;
    }
    src << "const std::uint8_t file" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j) src << ',';
      if (j % 24 == 0) src << '\n';
      src << unsigned(packed[j]);
    }
    src << "};\n";
  }
  src << "const Entry table[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    src << "    {" << literal(files[i].first) << ", " << fs::file_size(files[i].second) << "u, file" << i << "},\n";
  }
  src << "};\n}  // namespace\n\nconst std::span<const Entry> entries{table};\n\n}  // namespace assets::embedded\n";

  const std::string text = src.str();
  std::error_code ec;
  if (fs::exists(output, ec) && read_file(output) == text) return 0;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
