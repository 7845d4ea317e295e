// A long answer described as changes against the one the page already holds.
// Most long answers are a whole memory of tens of megabytes, and most of one
// is, byte for byte, the memory answered before it: one record changed, a
// capture added, a revision moved. The window then hands the page only what
// is new and where the rest lies in the text the page holds; the page joins
// the two, which costs it far less than taking the whole text again.
//
// Both texts are cut into chunks where one record of a list ends and the next
// begins ("},{"), each chunk hashed once, off the GUI thread; the new text's
// chunks are then found in the held one in order, and every match is checked
// byte for byte, so a description always rebuilds exactly the new text.
//
// Pure functions over text; no GTK or WebKit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop::gtk {

// A text cut at its record boundaries: chunk i is [end of chunk i-1, ends[i]),
// the last ending at the text's end, with the hash of each.
struct Chunks {
  std::vector<std::size_t> ends;
  std::vector<std::uint64_t> hashes;
  // The first chunk with `hash`, if any.
  std::optional<std::size_t> first_with(std::uint64_t hash) const;
  // Open addressing over a power of two of slots: (hash, chunk + 1), 0 for
  // an empty slot; the first chunk with each hash.
  std::vector<std::pair<std::uint64_t, std::size_t>> table;
};

// `text` cut after each "}," that a "{" follows. A long text is cut and
// hashed on several threads; the chunks are the same however it is split.
Chunks cut_chunks(std::string_view text);

// One step of a description: `copied` bytes of the held text from `from`,
// then the next `added` bytes of the new ones.
struct Step {
  std::size_t from = 0;
  std::size_t copied = 0;
  std::size_t added = 0;
};

struct Changes {
  std::vector<Step> steps;
  // The new bytes, in order.
  std::string added;
  // The steps as the page reads them: "from,copied,added" for each, joined
  // by commas.
  std::string written() const;
};

// How `text` is made of runs of `held` and new bytes; none when less than
// `least_share` (of 1) of `text` is copied from `held`, for which the whole
// text is as cheap to send.
std::optional<Changes> describe_changes(std::string_view held, const Chunks& held_chunks, std::string_view text,
                                        const Chunks& text_chunks, double least_share = 0.5);

// The text a description stands for, made of `held` and its new bytes; none
// when it does not fit `held`.
std::optional<std::string> apply_changes(std::string_view held, const Changes& changes);

}  // namespace desktop::gtk
