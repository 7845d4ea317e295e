// `vellamor-dev heap`: how this process's heap came to be, so the restart
// that sets it on huge pages can be checked from outside.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "harness.h"

namespace {

// Whether the mapping holding `address` was marked for huge pages
// (its "VmFlags" in /proc/self/smaps hold "hg").
bool marked_huge(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line.find(" hg") != std::string::npos;
  }
  return false;
}

// Prints {"tunables": the environment's GLIBC_TUNABLES or null, "hugePages":
// whether a large buffer of the heap lies in a mapping marked for huge pages}.
dev::Result heap(const dev::Args&, std::string_view) {
  constexpr std::size_t size = 8u << 20;
  auto* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return std::unexpected("out of memory");
  std::memset(buffer, 1, size);
  const bool huge = marked_huge(buffer + size / 2);
  std::free(buffer);
  base::json::Value out = base::json::Value::object();
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  out["tunables"] = tunables != nullptr ? base::json::Value(tunables) : base::json::Value(nullptr);
  out["hugePages"] = huge;
  return base::json::compact(out);
}

const dev::Command heap_cmd("heap", "heap  (no input; prints {tunables, hugePages})", heap);

}  // namespace
