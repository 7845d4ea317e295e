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

// Called first thing in `main`, before any thread. The allocator's heap and
// its large buffers then grow on huge pages where the system gives them: a
// one-shot unlock or save fills a hundred megabytes or more of fresh memory,
// and on some machines each small page's fault costs as much as writing
// tens of kilobytes (a whole process's load took a third less this way).
// The C library reads that setting only when a process starts, so the
// program starts itself again, once, with it added to the environment, and
// the restarted process puts the environment back as it was before it
// starts anything. Nothing changes where the caller already chose the
// setting, where the system has huge pages switched off, or where the
// restart fails.
void heap_on_huge_pages(char** argv);

// Pages of their own are given to a process one fault at a time, each of a
// small page, and on some machines a fault costs as much as writing tens of
// kilobytes. A large buffer about to be written in full (a whole memory's
// text, the key derivation's working area) asks the system for huge pages
// instead, which take one fault per two megabytes.
inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// Asks for huge pages on the whole huge pages inside [data, data + size);
// the ends outside them keep small pages. Call it on a fresh buffer before
// its first write: pages already there stay as they are. It is only advice,
// so a system without huge pages, or one that refuses, gets the buffer as it
// was; nothing is reported.
void huge_pages_for(const void* data, std::size_t size);

// `size` zeroed bytes on pages of their own, starting on a huge page
// boundary and asked for huge pages; null when the system has no memory to
// give. Released with `release_pages` and the same size, which hands the
// pages back at once.
void* map_pages(std::size_t size);
void release_pages(void* data, std::size_t size);

}  // namespace base
