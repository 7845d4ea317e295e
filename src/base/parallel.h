// Splitting a long run of independent work over a few threads.
//
// For the vault's bulk steps (sealing, opening and hashing tens of thousands
// of records), each a pure function of its own item: the items are cut into
// consecutive parts, one per thread, the calling thread taking the first.
// The other threads are kept once their part is done and take the parts of
// later calls, since starting threads anew for each step of a load costs as
// much as some of the steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace base {

// The processors this process may run on (its affinity mask), at least one.
std::uint32_t usable_processors();

// At most this many threads work on one call: enough for a save or a load
// of a few thousand records to stay within what a window may wait, while
// the rest of the desktop keeps processors of its own on larger machines.
inline constexpr std::size_t max_parts = 8;

// Calls `work(begin, end)` over consecutive parts of [0, count) that together
// cover it once, on up to `max_parts` threads (no more than the usable
// processors, and no part smaller than `min_part` items), and returns when
// every part is done. `work` must not touch what another part touches. An
// exception from a part (running out of memory) is thrown here after every
// part has ended; when several parts throw, the first part's. When a thread
// cannot be started its part runs on the calling thread.
void in_parts(std::size_t count, std::size_t min_part, const std::function<void(std::size_t, std::size_t)>& work);

// `in_parts` with the same number of parts, cut so that each carries about
// the same sum of `weight(i)` (the bytes of a record, say) rather than the
// same number of items: a long run whose heavy items sit together is then
// not left to one thread. `weight` is called once per item, here.
void in_weighted_parts(std::size_t count, std::size_t min_part, const std::function<std::size_t(std::size_t)>& weight,
                       const std::function<void(std::size_t, std::size_t)>& work);

// Runs `other` on a thread of its own while `here` runs on the calling
// thread, and returns when both are done; the two must share nothing they
// change. An exception from either is thrown here after both have ended,
// `here`'s first. When no thread can be started `other` runs after `here`.
void side_by_side(const std::function<void()>& other, const std::function<void()>& here);

}  // namespace base
