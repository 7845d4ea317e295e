#include "base/allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace base {

namespace {

constexpr const char* tunables = "GLIBC_TUNABLES";
constexpr const char* heap_tunable = "glibc.malloc.hugetlb";
// Set only across the restart: "=" and what the caller's environment held
// under `tunables`, or "-" when it held nothing there.
constexpr const char* restart_mark = "VELLAMOR_HEAP_RESTART";

bool huge_pages_switched_off() {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  // No such file: a kernel without them.
  if (!file || !std::getline(file, modes)) return true;
  return modes.find("[never]") != std::string::npos;
}

void put_back(const std::string& before) {
  if (before.starts_with('=')) setenv(tunables, before.c_str() + 1, 1);
  else unsetenv(tunables);
}

}  // namespace

void heap_on_huge_pages(char** argv) {
  if (const char* mark = std::getenv(restart_mark)) {
    std::string before = mark;
    unsetenv(restart_mark);
    put_back(before);
    return;
  }
  const char* current = std::getenv(tunables);
  if (current != nullptr && std::strstr(current, heap_tunable) != nullptr) return;
  if (argv == nullptr || argv[0] == nullptr || huge_pages_switched_off()) return;
  std::string before = current != nullptr ? std::string("=") + current : std::string("-");
  std::string value = std::string(heap_tunable) + "=1";
  if (current != nullptr && *current != '\0') value = std::string(current) + ":" + value;
  setenv(restart_mark, before.c_str(), 1);
  setenv(tunables, value.c_str(), 1);
  execv("/proc/self/exe", argv);
  // Not restarted: this process goes on as it was started.
  unsetenv(restart_mark);
  put_back(before);
}

void give_back_large_buffers() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(own_pages_from)); }

void huge_pages_for(const void* data, std::size_t size) {
  if (data == nullptr || size < huge_page_size) return;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t first = (begin + huge_page_size - 1) & ~(huge_page_size - 1);
  std::uintptr_t last = (begin + size) & ~(huge_page_size - 1);
  if (last <= first) return;
  // Refused advice (no huge pages in this kernel, or a range the system will
  // not change) leaves the buffer on small pages, as it would have been.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* map_pages(std::size_t size) {
  if (size == 0) return nullptr;
  // A mapping starts on a small page boundary; one huge page more lets the
  // buffer start on a huge page boundary, so its first and last megabytes
  // get huge pages too. The spare ends are handed back at once.
  std::size_t length = size + huge_page_size;
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  std::uintptr_t start = (begin + huge_page_size - 1) & ~(huge_page_size - 1);
  std::uintptr_t end = begin + length;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uintptr_t used_end = (start + size + page - 1) & ~(page - 1);
  if (start > begin) munmap(mapped, start - begin);
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  void* data = reinterpret_cast<void*>(start);
  huge_pages_for(data, size);
  return data;
}

void release_pages(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  munmap(data, size);
}

}  // namespace base
