// Subcommands for the portable file, the redacted export and the graph
// queries.
#include <charconv>
#include <fstream>
#include <iterator>

#include "domain/graph.h"
#include "domain/portable.h"
#include "harness.h"

namespace {

// Merges, redacts and searches snapshots for four subcommands, each a plain function that a
// constant at the end registers under its name. Arguments are checked first, then the snapshot
// text is parsed, and only then does the domain code do the real work. The first failure returns
// an error string, which main prints to standard error before exiting with 1. The functions share
// no state, so one call leaves nothing behind for another.
std::expected<domain::Snapshot, std::string> read_snapshot(std::string_view text) {
  return base::json::from_text<domain::Snapshot>(text);
}

// import <current-snapshot-file>  (stdin: the file's text): the merged
// snapshot, compact.
dev::Result import(const dev::Args& args, std::string_view input) {
  if (args.size() != 1) return std::unexpected("usage: import <current-snapshot-file>");
  std::ifstream file(args[0], std::ios::binary);
  if (!file) return std::unexpected("cannot open " + args[0]);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto current = read_snapshot(text);
  // Two inputs are parsed here, so the prefix tells a bad file argument from bad text on standard
  // input.
  if (!current) return std::unexpected("current snapshot: " + current.error());
  auto incoming = domain::parse_import(input);
  if (!incoming) return std::unexpected(incoming.error());
  auto merged = domain::Snapshot::merge(*current, *incoming);
  if (!merged) return std::unexpected(merged.error());
  return base::json::to_compact(*merged);
}

// redact [--mask]  (stdin: snapshot): the exported file's text.
dev::Result redact(const dev::Args& args, std::string_view input) {
  bool mask = false;
  for (const std::string& a : args) {
    if (a != "--mask") return std::unexpected("usage: redact [--mask]");
    mask = true;
  }
  auto snapshot = read_snapshot(input);
  if (!snapshot) return std::unexpected(snapshot.error());
  return domain::pretty_text(domain::NivarFile{.snapshot = snapshot->redacted(mask)});
}

dev::Result search(const dev::Args& args, std::string_view input) {
  if (args.size() != 1) return std::unexpected("usage: search <query>");
  auto snapshot = read_snapshot(input);
  if (!snapshot) return std::unexpected(snapshot.error());
  return base::json::to_compact(domain::GraphService::search(*snapshot, args[0]));
}

dev::Result impact(const dev::Args& args, std::string_view input) {
  if (args.size() != 2) return std::unexpected("usage: impact <id> <hops>");
  std::size_t hops = 0;
  const std::string& h = args[1];
  auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), hops);
  // Parsing stops at the first character that is not a digit, so the end must be checked as well:
  // "3x" yields 3 but leaves end at the x and is refused. An empty text or "-1" sets ec.
  if (ec != std::errc() || end != h.data() + h.size()) return std::unexpected("hops must be an unsigned integer");
  auto snapshot = read_snapshot(input);
  if (!snapshot) return std::unexpected(snapshot.error());
  return base::json::to_compact(domain::GraphService::impact(*snapshot, args[0], hops));
}

// The usage text also steers main: it reads standard input unless the text ends with "(no input)".
const dev::Command import_cmd("import", "import <current-snapshot-file>  (stdin: Nivar JSON file text)", import);
const dev::Command redact_cmd("redact", "redact [--mask]  (stdin: snapshot; prints the exported file)", redact);
const dev::Command search_cmd("search", "search <query>  (stdin: snapshot)", search);
const dev::Command impact_cmd("impact", "impact <id> <hops>  (stdin: snapshot)", impact);

}  // namespace
