// Subcommands for the proposal contract and the capture ledger.
#include "capture/records/ledger.h"
#include "capture/records/proposal.h"
#include "capture/records/proposal_limits.h"
#include "harness.h"

namespace {

// Offers JSON checks for proposals and the capture ledger to a command-line harness. Nothing below
// refers to these objects by name: what counts is that their constructors run during static
// initialization, each tying a record type to a name.
const dev::RecordReader<capture::Proposal> proposal("Proposal");
const dev::RecordReader<capture::ProposedEntity> proposed_entity("ProposedEntity");
const dev::RecordReader<capture::ProposedRelation> proposed_relation("ProposedRelation");
const dev::RecordReader<capture::ProposedEvent> proposed_event("ProposedEvent");
const dev::RecordReader<capture::ProposedRemoval> proposed_removal("ProposedRemoval");
const dev::RecordReader<capture::Capture> capture_record("Capture");
const dev::RecordReader<capture::ProposalRecord> proposal_record("ProposalRecord");
const dev::RecordReader<capture::ProposalUndo> proposal_undo("ProposalUndo");
const dev::RecordReader<capture::ChangeRecords> change_records("ChangeRecords");

// The ledger part of a snapshot, as `validate-ledger` reads it.
struct LedgerInput {
  std::vector<capture::Capture> captures;
  std::vector<capture::ProposalRecord> proposals;
};

}  // namespace

// The anonymous namespace closes before this because a specialization can't be declared inside it,
// and it must precede the from_text call that uses it.
template <>
struct base::json::Schema<LedgerInput> {
  using R = LedgerInput;
  static constexpr std::string_view name = "Ledger";
  static constexpr auto fields = std::tuple{
      field("captures", &R::captures, Presence::defaulted),
      field("proposals", &R::proposals, Presence::defaulted),
  };
};

namespace {

// Input: {"captures": [...], "proposals": [...]}; prints "ok" or the message.
dev::Result validate_ledger(const dev::Args&, std::string_view input) {
  // Arguments are ignored; only the input text counts. A parse failure returns here, so the
  // dereferences below always have a value.
  auto ledger = base::json::from_text<LedgerInput>(input);
  if (!ledger) return std::unexpected(ledger.error());
  // Both lists go into one call, and its message is passed on unchanged.
  auto ok = capture::validate_records(ledger->captures, ledger->proposals);
  if (!ok) return std::unexpected(ok.error());
  return "ok";
}

// Input: a proposal; prints "ok" or the message of the list limits.
dev::Result proposal_limits(const dev::Args&, std::string_view input) {
  auto p = base::json::from_text<capture::Proposal>(input);
  if (!p) return std::unexpected(p.error());
  // The check receives the proposal alone, so "ok" does not mean that it would apply to a
  // particular memory or capture.
  auto ok = capture::check_list_limits(*p);
  if (!ok) return std::unexpected(ok.error());
  return "ok";
}

// The command name is repeated in the usage text; change both together.
const dev::Command validate_ledger_cmd("validate-ledger", "validate-ledger  (stdin: {\"captures\":[...],\"proposals\":[...]})",
                                       validate_ledger);
const dev::Command proposal_limits_cmd("proposal-limits", "proposal-limits  (stdin: a Proposal)", proposal_limits);

}  // namespace
