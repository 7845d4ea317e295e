// Subcommands for the delete-intent tests and for applying a proposal.
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/apply.h"
#include "capture/intent.h"
#include "harness.h"

namespace {

// What `apply` reads: the memory, the capture whose raw text the items quote,
// and the proposal.
struct ApplyInput {
  domain::Snapshot snapshot;
  capture::Capture capture;
  capture::Proposal proposal;
};

struct ApplyOutput {
  domain::Snapshot snapshot;
  std::vector<std::string> touched_ids;
};

struct IntentOutput {
  bool delete_intent = false;
  bool removal_intent = false;
  std::optional<bool> mentions;
};

}  // namespace

template <>
struct base::json::Schema<ApplyInput> {
  using R = ApplyInput;
  static constexpr std::string_view name = "ApplyInput";
  static constexpr auto fields = std::tuple{
      field("snapshot", &R::snapshot, Presence::required),
      field("capture", &R::capture, Presence::required),
      field("proposal", &R::proposal, Presence::required),
  };
};

template <>
struct base::json::Schema<ApplyOutput> {
  using R = ApplyOutput;
  static constexpr std::string_view name = "ApplyOutput";
  static constexpr auto fields = std::tuple{
      field("snapshot", &R::snapshot, Presence::required),
      field("touchedIds", &R::touched_ids, Presence::required),
  };
};

template <>
struct base::json::Schema<IntentOutput> {
  using R = IntentOutput;
  static constexpr std::string_view name = "IntentOutput";
  static constexpr auto fields = std::tuple{
      field("deleteIntent", &R::delete_intent, Presence::required),
      field("removalIntent", &R::removal_intent, Presence::required),
      field("mentions", &R::mentions, Presence::optional_none, Emit::omit_none),
  };
};

namespace {

// intent <text> [name]: the two intent tests of the text and, given a name,
// whether the text asks to remove the thing of that name.
dev::Result intent(const dev::Args& args, std::string_view) {
  if (args.empty() || args.size() > 2) return std::unexpected("usage: intent <text> [name]");
  IntentOutput out;
  out.delete_intent = capture::has_delete_intent(args[0]);
  out.removal_intent = capture::has_removal_intent(args[0]);
  if (args.size() == 2) out.mentions = capture::removal_mentions(args[0], args[1]);
  return base::json::to_compact(out);
}

// apply [--fixed]: the new snapshot and the touched ids. With --fixed, new
// ids are "new-1", "new-2", … and the clock reads 2026-01-01T00:00:00+00:00,
// so that the output can be compared byte for byte.
dev::Result apply(const dev::Args& args, std::string_view input) {
  bool fixed = false;
  for (const std::string& a : args) {
    if (a != "--fixed") return std::unexpected("unknown option " + a);
    fixed = true;
  }
  auto in = base::json::from_text<ApplyInput>(input);
  if (!in) return std::unexpected(in.error());

  int next = 0;
  capture::NewId new_id = domain::id;
  std::optional<base::ScopedWallClock> clock;
  if (fixed) {
    new_id = [&next] {
      std::string id = "new-";
      id += std::to_string(++next);
      return id;
    };
    clock.emplace([] { return base::WallTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}}; });
  }
  auto applied = capture::apply_proposal(in->snapshot, in->capture, in->proposal, new_id);
  if (!applied) return std::unexpected(applied.error());
  return base::json::to_compact(ApplyOutput{std::move(applied->snapshot), std::move(applied->touched_ids)});
}

const dev::Command intent_cmd("intent", "intent <text> [name]  (no input)", intent);
const dev::Command apply_cmd("apply", "apply [--fixed]  (stdin: {\"snapshot\":…,\"capture\":…,\"proposal\":…})", apply);

}  // namespace
