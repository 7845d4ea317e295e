/*
 * Checks shared text rules and the consistency of captures and proposal records, stopping at the
 * first failure. Captures are walked before proposals because the first pass collects the ids
 * against which the second resolves its capture references. The id sets live only for one
 * validation call.
 */
#include "capture/records/ledger.h"

#include <array>
#include <unordered_set>

#include "base/text.h"
#include "domain/checks.h"

namespace capture {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// At most `limit` Unicode scalar values: in UTF-8 every byte that does not
// continue a sequence starts one.
bool at_most_chars(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return true;  // a character takes at least one byte
  std::size_t count = 0;
  // For "é", bytes 0xC3 0xA9, the mask gives 0xC0 and 0x80, so only the first byte counts. The
  // loop stops at the first character past the limit.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++count > limit) return false;
  return true;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (std::string_view a : allowed)
    if (value == a) return true;
  return false;
}

constexpr std::array<std::string_view, 3> input_types = {"text", "clipboard", "voice"};
constexpr std::array<std::string_view, 3> statuses = {"PENDING", "CONFIRMED", "DISMISSED"};

}  // namespace

std::expected<void, std::string> nonempty(std::string_view text, std::size_t limit) {
  // Length is tested first, so the credential check only runs on text within the limit.
  if (base::text::blank(text) || !at_most_chars(text, limit)) return fail(msg::text_missing_or_too_long);
  return domain::reject_credential(text);
}

std::expected<void, std::string> evidence(std::string_view evidence, std::string_view raw_text) {
  // Searching for an empty text succeeds at position 0, so without the blank test missing evidence
  // would pass.
  if (base::text::blank(evidence) || raw_text.find(evidence) == std::string_view::npos) return fail(msg::no_evidence);
  return {};
}

std::expected<void, std::string> validate_records(std::span<const Capture> captures,
                                                  std::span<const ProposalRecord> proposals) {
  if (captures.size() > max_captures || proposals.size() > max_proposal_records)
    return fail(msg::ledger_too_large);

  // Captures and proposal records share one id namespace; the sets borrow the
  // records' own texts.
  std::unordered_set<std::string_view> ids;
  // Kept apart from `ids`, which also gains proposal ids: looked up there, a record could name
  // another proposal as its capture and pass.
  std::unordered_set<std::string_view> capture_ids;
  ids.reserve(captures.size() + proposals.size());
  capture_ids.reserve(captures.size());

  for (const Capture& c : captures) {
    if (auto ok = nonempty(c.id, max_id_chars); !ok) return ok;
    if (auto ok = nonempty(c.raw_text, max_raw_text_chars); !ok) return ok;
    if (auto ok = domain::date(c.timestamp); !ok) return ok;
    if (!ids.insert(c.id).second) return fail(msg::bad_capture);
    if (!one_of(c.input_type, input_types)) return fail(msg::bad_capture);
    if (!one_of(c.status, statuses)) return fail(msg::bad_capture);
    capture_ids.insert(c.id);
  }

  for (const ProposalRecord& p : proposals) {
    if (auto ok = nonempty(p.id, max_id_chars); !ok) return ok;
    if (auto ok = nonempty(p.provider, max_provider_chars); !ok) return ok;
    if (auto ok = domain::date(p.created_at); !ok) return ok;
    // `ids` already holds every capture id here, so a proposal reusing one fails just like a
    // repeated proposal id.
    if (!ids.insert(p.id).second) return fail(msg::bad_proposal_record);
    if (!capture_ids.contains(p.capture_id)) return fail(msg::bad_proposal_record);
    if (!one_of(p.status, statuses)) return fail(msg::bad_proposal_record);
    // Counted, not built: a snapshot holds up to 20000 of these.
    if (base::json::compact_size_of(p.content) > max_content_bytes) return fail(msg::content_too_long);
    // A record without undo data skips this test, and a size of exactly 524288 bytes still passes.
    if (p.undo && base::json::compact_size_of(*p.undo) > max_undo_bytes) return fail(msg::undo_too_large);
  }
  return {};
}

}  // namespace capture
