#include "sync/pass.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <utility>

#include "base/parallel.h"
#include "domain/ids.h"
#include "sync/merge.h"
#include "sync/remote.h"

namespace vellamor::sync {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Sorts the positions and moves every record once, rather than moving
// whole records about while sorting: an entity with its fields is large.
template <class T>
void sort_by_id(std::vector<T>& records) {
  const auto by_id = [](const T& a, const T& b) { return a.id < b.id; };
  if (std::is_sorted(records.begin(), records.end(), by_id)) return;
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return records[a].id < records[b].id; });
  std::vector<T> sorted;
  sorted.reserve(records.size());
  for (std::size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

// The local side of a pass: the portable form with every collection in id
// order. The vault hands its lists back in storage order, which every save
// draws at random, while a merge comes out in id order; compared as loaded,
// an unchanged vault would look changed on every pass and be stored again,
// its revision raised, which would end the undo of the last confirm.
domain::Snapshot local_side(domain::Snapshot side) {
  side.revision = 0;
  side.ai_config.reset();
  side.cloud_session.reset();
  sort_by_id(side.entities);
  sort_by_id(side.relations);
  sort_by_id(side.events);
  sort_by_id(side.captures);
  sort_by_id(side.proposals);
  return side;
}

// What the last completed pass on a vault left behind: the State it wrote
// and the remote file it downloaded, decoded and found equal to its merge,
// which became that State's baseline. Both as fingerprints
// (vault/fingerprint.h); nothing more of either is kept here.
//
// A later pass that reads that very State (its plaintext, so it was sealed
// under this vault's key) and downloads that very file knows what the file
// decodes to without decoding it: the baseline again. If the local side is
// the baseline as well, the merge of three equal sides is the local side
// itself, in id order, equal to both sides: nothing is uploaded or stored,
// and the pass only writes its State, as it would have after decoding and
// merging. Any change to the remote file, the State or the local vault
// takes the whole road.
struct InStep {
  std::filesystem::path vault;
  Digest state;
  Digest remote;
};

// A few vaults at most are synced by one process; a vault's latest pass
// replaces its entry.
constexpr std::size_t max_in_step = 8;

std::mutex in_step_mutex;
std::deque<InStep> in_step;

bool known_in_step(const std::filesystem::path& vault, const std::optional<Digest>& state,
                   const std::optional<Digest>& remote) {
  if (!state || !remote) return false;
  std::lock_guard lock(in_step_mutex);
  return std::ranges::any_of(
      in_step, [&](const InStep& e) { return e.vault == vault && e.state == *state && e.remote == *remote; });
}

void remember_in_step(const std::filesystem::path& vault, const std::optional<Digest>& state,
                      const std::optional<Digest>& remote) {
  std::lock_guard lock(in_step_mutex);
  std::erase_if(in_step, [&](const InStep& e) { return e.vault == vault; });
  if (!state || !remote) return;
  if (in_step.size() == max_in_step) in_step.pop_front();
  in_step.push_back({vault, *state, *remote});
}

// Records a completed pass or adoption in the State (the settings of
// `state`, the new baseline, the time, no conflicts) and answers its status.
// `remote` is the digest of the remote file that now holds the baseline, when
// a pass knows it; `unconfirmed` what an upload the server did not prove it
// kept replaced there; `checked` the address whose conditions were found
// honoured.
std::expected<Status, std::string> complete(const vault::VaultService& vault, const State& state,
                                            domain::Snapshot baseline,
                                            const std::optional<Digest>& remote = std::nullopt,
                                            std::optional<Replaced> unconfirmed = std::nullopt,
                                            std::optional<std::string> checked = std::nullopt) {
  State next;
  next.config = state.config;
  next.baseline = std::move(baseline);
  next.last_sync = domain::now();
  next.unconfirmed = std::move(unconfirmed);
  next.checked = std::move(checked);
  Status status = view(next, {});
  std::optional<Digest> written_state;
  if (auto written = write(vault, std::move(next), &written_state); !written)
    return std::unexpected(std::move(written.error()));
  remember_in_step(vault.path(), written_state, remote);
  return status;
}

// The vault's words for a payload that does not open; read in the moment
// another machine's upload replaces the file, a payload is cut short or
// mixes two versions, and reads whole a moment later.
constexpr std::string_view msg_not_backup = "远端不是澄页加密备份";
constexpr std::string_view msg_integrity = "完整性校验失败：记录缺失或被篡改";

bool torn_payload(std::string_view message) {
  return message == msg_not_backup || message == msg_integrity || message == msg_download_failed;
}

// An ETag such servers mark weak for a second after each write; a moment
// after that it is strong again.
constexpr std::chrono::milliseconds weak_etag_pause{1100};
constexpr std::chrono::milliseconds torn_pause{300};

// Checks, unless `checked` already names this address, that the server
// honours the conditions an upload rests on (the self-hosted server always
// does); `checked` then names it.
std::expected<void, std::string> check_once(const base::http::Client& http, const Config& config,
                                            std::optional<std::string>& checked) {
  if (config.kind == "server" || checked == config.url) return {};
  if (auto honoured = check_conditions(http, config); !honoured) return honoured;
  checked = config.url;
  return {};
}

// Uploads, checking first, once per address, that the server honours the
// conditions an upload rests on (the self-hosted server always does).
// `checked` is the address found honoured; `kept` is set when the server
// proved it kept this upload (a strong ETag in its reply).
std::expected<void, std::string> upload(const base::http::Client& http, const Config& config, std::string payload,
                                        const std::optional<std::string>& etag, std::optional<std::string>& checked,
                                        bool& kept) {
  if (auto honoured = check_once(http, config, checked); !honoured) return honoured;
  std::optional<std::string> made;
  if (auto sent = put(http, config, std::move(payload), etag, &made); !sent) return sent;
  kept = made.has_value();
  return {};
}

}  // namespace

std::expected<Status, std::string> run(vault::VaultService& vault, const std::optional<std::string>& strategy) {
  if (!vault.unlocked()) return fail(msg_vault_locked);
  if (strategy && *strategy != "remote" && *strategy != "local") return fail(msg_strategy_invalid);
  // What an earlier pass killed while it wrote the State or a conflict copy left behind.
  vault.remove_leftovers();
  std::optional<Digest> state_digest;
  auto read_state = read_kept(vault, &state_digest);
  if (!read_state) return std::unexpected(std::move(read_state.error()));
  if (!*read_state) return Status{};
  const State& state = **read_state;
  std::optional<std::string> checked = state.checked;

  auto http = client();
  if (!http) return std::unexpected(std::move(http.error()));
  // The download does not wait for the load: it runs beside it, touching
  // nothing of the vault, and the load's answer is still looked at first.
  std::expected<domain::Snapshot, std::string> loaded = std::unexpected(std::string());
  std::expected<std::optional<RemoteCopy>, std::string> copy = std::unexpected(std::string());
  std::optional<Digest> downloaded;
  auto download = [&] {
    copy = remote(*http, state.config);
    downloaded.reset();
    if (copy && *copy) downloaded = fingerprint((*copy)->body);
  };
  base::side_by_side(download, [&] { loaded = vault.load(); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  domain::Snapshot local = local_side(std::move(*loaded));
  // A download caught in another machine's write is tried once more.
  bool retried = false;
  if (!copy && (copy.error() == msg_weak_etag || copy.error() == msg_download_failed)) {
    retry_pause(copy.error() == msg_weak_etag ? weak_etag_pause : torn_pause);
    retried = true;
    download();
  }
  if (!copy) return std::unexpected(std::move(copy.error()));

  if (!*copy) {
    // A remote that vanished after a completed pass is not recreated from
    // this side alone: the other machines would lose what only it held.
    if (state.baseline) return fail(msg_remote_deleted);
    auto payload = vault.sync_backup(local);
    if (!payload) return std::unexpected(std::move(payload.error()));
    bool kept = false;
    if (auto sent = upload(*http, state.config, std::move(*payload), std::nullopt, checked, kept); !sent)
      return std::unexpected(std::move(sent.error()));
    std::optional<Replaced> unconfirmed;
    if (!kept) unconfirmed = replaced(local, domain::Snapshot{});
    return complete(vault, state, std::move(local), std::nullopt, std::move(unconfirmed), std::move(checked));
  }

  if (state.baseline && !state.unconfirmed && known_in_step(vault.path(), state_digest, downloaded)) {
    // The remote side is the baseline (see `InStep`); so is the local side
    // when they compare equal, and then the pass has nothing to merge.
    auto unchanged = equal(local, *state.baseline);
    if (!unchanged) return std::unexpected(std::move(unchanged.error()));
    if (*unchanged) {
      if (strategy) {
        if (auto kept = vault.preserve_sync((*copy)->body); !kept) return std::unexpected(std::move(kept.error()));
      }
      return complete(vault, state, std::move(local), downloaded, std::nullopt, std::move(checked));
    }
  }

  auto decoded = vault.decode_sync((*copy)->body);
  if (!decoded && !retried && torn_payload(decoded.error())) {
    retry_pause(torn_pause);
    download();
    if (copy && *copy) decoded = vault.decode_sync((*copy)->body);
    else if (!copy) return std::unexpected(std::move(copy.error()));
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const domain::Snapshot remote_side = portable(*decoded);
  // The base is what both sides last agreed on; after an upload the server
  // has not been seen to keep, only where the remote agrees with it.
  domain::Snapshot base;
  if (state.baseline) base = state.unconfirmed ? upload_base(*state.baseline, *state.unconfirmed, remote_side)
                                               : *state.baseline;
  auto merged = merge(base, local, remote_side, strategy);
  if (!merged) return std::unexpected(std::move(merged.error()));

  if (!strategy && !merged->conflicts.empty()) {
    State waiting = state;
    waiting.conflicts = merged->conflicts;
    Status status = view(waiting, std::move(merged->conflicts));
    if (auto written = write(vault, std::move(waiting)); !written) return std::unexpected(std::move(written.error()));
    return status;
  }
  if (strategy) {
    if (auto kept = vault.preserve_sync((*copy)->body); !kept) return std::unexpected(std::move(kept.error()));
  }
  // Remote first: once it holds the merge, a pass cut off before the local
  // write finds the remote equal to the merge next time and only stores
  // locally.
  auto same_remote = equal(merged->snapshot, remote_side);
  if (!same_remote) return std::unexpected(std::move(same_remote.error()));
  bool kept = true;
  if (!*same_remote) {
    auto payload = vault.sync_backup(merged->snapshot);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto sent = upload(*http, state.config, std::move(*payload), (*copy)->etag, checked, kept); !sent)
      return std::unexpected(std::move(sent.error()));
  }
  auto same_local = equal(merged->snapshot, local);
  if (!same_local) return std::unexpected(std::move(same_local.error()));
  if (!*same_local) {
    if (auto stored = vault.apply_sync(merged->snapshot); !stored) return std::unexpected(std::move(stored.error()));
  }
  // An upload the server did not prove it kept leaves the remote's versions
  // it replaced beside the new baseline, for the next pass to merge against
  // should another machine's write have taken its place.
  std::optional<Replaced> unconfirmed;
  if (!kept) unconfirmed = replaced(merged->snapshot, remote_side);
  // Only a payload seen decoded to the merge is remembered: what an upload
  // will decode to is the next pass's to find out.
  return complete(vault, state, std::move(merged->snapshot), *same_remote ? downloaded : std::optional<Digest>(),
                  std::move(unconfirmed), std::move(checked));
}

std::expected<Status, std::string> adopt(vault::VaultService& vault, std::string_view password) {
  auto read_state = read_kept(vault);
  if (!read_state) return std::unexpected(std::move(read_state.error()));
  if (!*read_state) return fail(msg_not_configured);
  // Shared with the vault service until the restore drops what it keeps.
  const State& state = **read_state;

  auto http = client();
  if (!http) return std::unexpected(std::move(http.error()));
  auto copy = remote(*http, state.config);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy) return fail(msg_no_remote_vault);

  // A machine joins through the server it will upload to: a server that
  // ignores the conditions is named before the local vault is replaced.
  std::optional<std::string> checked = state.checked;
  if (auto honoured = check_once(*http, state.config, checked); !honoured)
    return std::unexpected(std::move(honoured.error()));
  // The restore drops the sealed State with the replaced vault; it is
  // written again below, sealed with the adopted vault's key.
  auto restored = vault.restore((*copy)->body, password);
  if (!restored) return std::unexpected(std::move(restored.error()));
  return complete(vault, state, portable(*restored), std::nullopt, std::nullopt, std::move(checked));
}

}  // namespace vellamor::sync
