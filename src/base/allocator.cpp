#include "base/allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace base {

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
