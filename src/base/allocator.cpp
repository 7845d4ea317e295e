#include "base/allocator.h"

#include <malloc.h>

namespace base {

void give_back_large_buffers() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(own_pages_from)); }

}  // namespace base
