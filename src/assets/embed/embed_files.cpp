// Build step: writes the source of the embedded page table (assets/table.h).
//
//   vellamor-embed <output.cpp> <folder>
//
// The folder must hold an "index.html". Every regular file below it is embedded, keyed by "/" and its path relative to the folder, compressed with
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: vellamor-embed <output.cpp> <folder>\n");
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path folder = argv[2];
  std::error_code ec;
  if (!fs::is_regular_file(folder / "index.html", ec)) {
    std::fprintf(stderr, "vellamor-embed: %s holds no index.html\n", folder.c_str());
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
  if (fs::exists(output, ec) && read_file(output) == text) return 0;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
