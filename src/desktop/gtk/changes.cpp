#include "desktop/gtk/changes.h"

#include <cstring>
#include <functional>

namespace desktop::gtk {

namespace {

constexpr std::string_view boundary = "},{";

std::size_t start_of(const Chunks& chunks, std::size_t i) { return i == 0 ? 0 : chunks.ends[i - 1]; }

}  // namespace

Chunks cut_chunks(std::string_view text) {
  Chunks chunks;
  std::size_t at = 0;
  auto add = [&](std::size_t end) {
    chunks.hashes.push_back(std::hash<std::string_view>{}(text.substr(at, end - at)));
    chunks.first.try_emplace(chunks.hashes.back(), chunks.ends.size());
    chunks.ends.push_back(end);
    at = end;
  };
  for (std::size_t found = text.find(boundary); found != std::string_view::npos;
       found = text.find(boundary, found + 2)) {
    add(found + 2);
  }
  if (at < text.size() || chunks.ends.empty()) add(text.size());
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
    if (expected < held_count && held_chunks.hashes[expected] == hash && same(expected, chunk)) {
      match = expected;
    } else if (auto found = held_chunks.first.find(hash); found != held_chunks.first.end() && same(found->second, chunk)) {
      match = found->second;
    }
    if (match) {
      std::size_t from = start_of(held_chunks, *match);
      Step* last = changes.steps.empty() ? nullptr : &changes.steps.back();
      if (last != nullptr && last->added == 0 && last->from + last->copied == from) {
        last->copied += chunk.size();
      } else {
        changes.steps.push_back({from, chunk.size(), 0});
      }
      copied += chunk.size();
      expected = *match + 1;
    } else {
      if (changes.steps.empty()) changes.steps.push_back({});
      changes.steps.back().added += chunk.size();
      changes.added += chunk;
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
    if (step.from > held.size() || step.copied > held.size() - step.from ||
        step.added > changes.added.size() - taken) {
      return std::nullopt;
    }
    out.append(held.substr(step.from, step.copied));
    out.append(changes.added, taken, step.added);
    taken += step.added;
  }
  if (taken != changes.added.size()) return std::nullopt;
  return out;
}

}  // namespace desktop::gtk
