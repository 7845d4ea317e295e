/*
 * Cuts a text into hashed chunks, then walks a new text's chunks against a held text's and writes
 * the outcome as copy-and-add steps. Chunks hold offsets and hashes but no text, so
 * describe_changes needs the very texts cut_chunks was given. A hash only proposes a match; the
 * bytes decide. apply_changes runs the steps the other way and refuses those that do not fit.
 */
#include "desktop/gtk/changes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/parallel.h"

namespace desktop::gtk {

namespace {

// Parts of this many bytes are searched, and chunks hashed, on threads of
// their own.
constexpr std::size_t search_part = std::size_t{1} << 20;

std::size_t start_of(const Chunks& chunks, std::size_t i) { return i == 0 ? 0 : chunks.ends[i - 1]; }

// `mask` must be a power of two less one, so that the AND yields an index inside the table.
std::uint64_t slot_of(std::uint64_t hash, std::size_t mask) {
  // The hash's high bits mixed in: the table's index takes its low bits.
  return (hash ^ (hash >> 29) ^ (hash >> 47)) & mask;
}

// The ends of the chunks whose boundary "},{" begins in [begin, end): each
// end just after its ",".
void find_boundaries(std::string_view text, std::size_t begin, std::size_t end, std::vector<std::size_t>& out) {
  // Only the "}" has to lie in [begin, end); the two bytes after it may belong to the next part. A
  // boundary across two parts is thus found once, by the part it begins in.
  std::size_t at = begin;
  const char* data = text.data();
  // Three bytes are read from each position: the last two positions of the
  // text begin no boundary.
  const std::size_t stop = std::min(end, text.size() >= 2 ? text.size() - 2 : 0);
#if defined(__SSE2__)
  const __m128i close = _mm_set1_epi8('}');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i open = _mm_set1_epi8('{');
  // The third load reads up to data[at + 17]. `stop` is at most size - 2, so at + 16 <= stop keeps
  // that byte inside the text.
  while (at + 16 <= stop) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 2));
    __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, close), _mm_cmpeq_epi8(b, comma)), _mm_cmpeq_epi8(c, open));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      // Bit k stands for a "}" at at + k. In "[{},{}]" it is at 2, so the end is 4 and the chunks
      // are "[{}," and "{}]".
      out.push_back(at + static_cast<std::size_t>(std::countr_zero(mask)) + 2);
      mask &= mask - 1;
    }
    at += 16;
  }
#endif
  for (; at < stop; ++at) {
    if (data[at] == '}' && data[at + 1] == ',' && data[at + 2] == '{') out.push_back(at + 2);
  }
}

}  // namespace

// The search ends because cut_chunks leaves at least half the slots empty. Emptiness is read from
// `chunk`, not `key`, since a hash may itself be 0.
std::optional<std::size_t> Chunks::first_with(std::uint64_t hash) const {
  if (table.empty()) return std::nullopt;
  const std::size_t mask = table.size() - 1;
  for (std::size_t slot = slot_of(hash, mask);; slot = (slot + 1) & mask) {
    const auto& [key, chunk] = table[slot];
    if (chunk == 0) return std::nullopt;
    if (key == hash) return chunk - 1;
  }
}

Chunks cut_chunks(std::string_view text) {
  Chunks chunks;
  const std::size_t parts = std::max<std::size_t>(1, (text.size() + search_part - 1) / search_part);
  // Each part fills a vector of its own, so the threads share no output; joining them in part
  // order keeps the ends ascending.
  std::vector<std::vector<std::size_t>> found(parts);
  auto search = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      find_boundaries(text, i * search_part, std::min(text.size(), (i + 1) * search_part), found[i]);
    }
  };
  if (parts == 1) search(0, 1);
  else base::in_parts(parts, 1, search);
  std::size_t count = 1;
  for (const auto& ends : found) count += ends.size();
  chunks.ends.reserve(count);
  for (const auto& ends : found) chunks.ends.insert(chunks.ends.end(), ends.begin(), ends.end());
  // The text after the last boundary becomes the final chunk. An empty text gets one chunk of no
  // bytes, so `ends` is never empty.
  if (chunks.ends.empty() || chunks.ends.back() < text.size()) chunks.ends.push_back(text.size());

  chunks.hashes.resize(chunks.ends.size());
  auto hash = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t start = start_of(chunks, i);
      chunks.hashes[i] = std::hash<std::string_view>{}(text.substr(start, chunks.ends[i] - start));
    }
  };
  if (text.size() <= search_part) hash(0, chunks.ends.size());
  else base::in_parts(chunks.ends.size(), 1024, hash);

  // At most half full: 8 chunks get 16 slots, 9 get 32.
  std::size_t slots = 16;
  while (slots < 2 * chunks.ends.size()) slots *= 2;
  chunks.table.assign(slots, {0, 0});
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < chunks.ends.size(); ++i) {
    for (std::size_t slot = slot_of(chunks.hashes[i], mask);; slot = (slot + 1) & mask) {
      auto& [key, chunk] = chunks.table[slot];
      if (chunk == 0) {
        chunks.table[slot] = {chunks.hashes[i], i + 1};
        break;
      }
      // A later chunk with the same hash is left out, whether a duplicate or a collision. That can
      // cost a match but never a wrong copy, as describe_changes compares bytes.
      if (key == chunks.hashes[i]) break;
    }
  }
  return chunks;
}

std::string Changes::written() const {
  std::string out;
  out.reserve(steps.size() * 24);
  for (const Step& step : steps) {
    if (!out.empty()) out += ',';
    out += std::to_string(step.from);
    out += ',';
    out += std::to_string(step.copied);
    out += ',';
    out += std::to_string(step.added);
  }
  return out;
}

// With chunks of 10 bytes, held A B C and new A X C give the steps 0,10,10 and 20,10,0: copy A,
// add X, copy C.
std::optional<Changes> describe_changes(std::string_view held, const Chunks& held_chunks, std::string_view text,
                                        const Chunks& text_chunks, double least_share) {
  Changes changes;
  std::size_t copied = 0;
  // The held chunk the next new one is most likely to match: the one after
  // the last match, or after the one a changed chunk stood in for.
  std::size_t expected = 0;
  const std::size_t held_count = held_chunks.ends.size();
  auto same = [&](std::size_t held_index, std::string_view chunk) {
    std::size_t start = start_of(held_chunks, held_index);
    return held_chunks.ends[held_index] - start == chunk.size() &&
           std::memcmp(held.data() + start, chunk.data(), chunk.size()) == 0;
  };
  for (std::size_t i = 0; i < text_chunks.ends.size(); ++i) {
    std::size_t start = start_of(text_chunks, i);
    std::string_view chunk = text.substr(start, text_chunks.ends[i] - start);
    std::uint64_t hash = text_chunks.hashes[i];
    std::optional<std::size_t> match;
    // The expected chunk is tried before the table, which knows only the first of several equal
    // chunks. Repeated records so continue the current run instead of jumping back.
    if (expected < held_count && held_chunks.hashes[expected] == hash && same(expected, chunk)) {
      match = expected;
    } else if (auto found = held_chunks.first_with(hash); found && same(*found, chunk)) {
      match = *found;
    }
    if (match) {
      std::size_t from = start_of(held_chunks, *match);
      Step* last = changes.steps.empty() ? nullptr : &changes.steps.back();
      // A step's copy comes before its added bytes, so a step that already has added bytes cannot
      // take more copied ones without changing their order.
      if (last != nullptr && last->added == 0 && last->from + last->copied == from) {
        last->copied += chunk.size();
      } else {
        changes.steps.push_back({from, chunk.size(), 0});
      }
      copied += chunk.size();
      expected = *match + 1;
    } else {
      // New bytes before any match need a step that copies nothing.
      if (changes.steps.empty()) changes.steps.push_back({});
      changes.steps.back().added += chunk.size();
      changes.added += chunk;
      // This may run past the last held chunk; the lookup above checks the bound first.
      ++expected;
    }
  }
  if (static_cast<double>(copied) < least_share * static_cast<double>(text.size())) return std::nullopt;
  return changes;
}

std::optional<std::string> apply_changes(std::string_view held, const Changes& changes) {
  std::string out;
  std::size_t taken = 0;
  for (const Step& step : changes.steps) {
    // Compared by subtraction, so that huge values cannot wrap round; the test of `from` must come
    // first.
    if (step.from > held.size() || step.copied > held.size() - step.from ||
        step.added > changes.added.size() - taken) {
      return std::nullopt;
    }
    out.append(held.substr(step.from, step.copied));
    out.append(changes.added, taken, step.added);
    taken += step.added;
  }
  // Added bytes that no step took mean that the steps and the bytes do not belong together.
  if (taken != changes.added.size()) return std::nullopt;
  return out;
}

}  // namespace desktop::gtk
