// How the program's allocator treats large buffers.
#pragma once

#include <cstddef>

namespace base {

// Buffers from this size up get pages of their own, handed back to the
// system when freed. A memory of a thousand entities passes through many
// buffers of one or two megabytes (its text, its lists of records); kept in
// the pools they add a few megabytes to a save's peak, and at four
// megabytes the size still let them in.
inline constexpr std::size_t own_pages_from = std::size_t{1} << 20;

// Called once at the start of a process, before any thread exists.
//
// A whole memory passes through buffers of tens of megabytes (the rows read
// from the database, the texts of a memory's JSON, the key derivation's
// 64 MiB). By default the allocator raises the size from which it maps pages
// of their own to the largest buffer freed so far, so every later buffer up
// to that size stays in its pools after it is freed, and the threads that
// open and seal records each keep a pool of their own: a one-shot save of a
// large memory then peaks tens of megabytes higher than the buffers it holds
// at once. A fixed size keeps large buffers out of the pools, so what the
// program frees is given back and its peak follows what it holds.
void give_back_large_buffers();

}  // namespace base
