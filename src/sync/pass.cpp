#include "sync/pass.h"

#include <algorithm>
#include <utility>

#include "domain/ids.h"
#include "sync/merge.h"
#include "sync/remote.h"

namespace vellamor::sync {

namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

template <class T>
void sort_by_id(std::vector<T>& records) {
  std::stable_sort(records.begin(), records.end(), [](const T& a, const T& b) { return a.id < b.id; });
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

// Records a completed pass or adoption in the State and answers its status.
std::expected<Status, std::string> complete(const vault::VaultService& vault, State& state,
                                            domain::Snapshot baseline) {
  state.baseline = std::move(baseline);
  state.last_sync = domain::now();
  state.conflicts.clear();
  if (auto written = write(vault, state); !written) return std::unexpected(std::move(written.error()));
  return view(state, {});
}

}  // namespace

std::expected<Status, std::string> run(vault::VaultService& vault, const std::optional<std::string>& strategy) {
  if (!vault.unlocked()) return fail(msg_vault_locked);
  if (strategy && *strategy != "remote" && *strategy != "local") return fail(msg_strategy_invalid);
  // What an earlier pass killed while it wrote the State or a conflict copy left behind.
  vault.remove_leftovers();
  auto read_state = read(vault);
  if (!read_state) return std::unexpected(std::move(read_state.error()));
  if (!*read_state) return Status{};
  State& state = **read_state;

  auto http = client();
  if (!http) return std::unexpected(std::move(http.error()));
  auto loaded = vault.load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const domain::Snapshot local = local_side(std::move(*loaded));
  auto copy = remote(*http, state.config);
  if (!copy) return std::unexpected(std::move(copy.error()));

  if (!*copy) {
    // A remote that vanished after a completed pass is not recreated from
    // this side alone: the other machines would lose what only it held.
    if (state.baseline) return fail(msg_remote_deleted);
    auto payload = vault.sync_backup(local);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto sent = put(*http, state.config, std::move(*payload), std::nullopt); !sent)
      return std::unexpected(std::move(sent.error()));
    return complete(vault, state, local);
  }

  auto decoded = vault.decode_sync((*copy)->body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const domain::Snapshot remote_side = portable(*decoded);
  const domain::Snapshot base = state.baseline ? *state.baseline : domain::Snapshot{};
  auto merged = merge(base, local, remote_side, strategy);
  if (!merged) return std::unexpected(std::move(merged.error()));

  if (!strategy && !merged->conflicts.empty()) {
    state.conflicts = merged->conflicts;
    if (auto written = write(vault, state); !written) return std::unexpected(std::move(written.error()));
    return view(state, std::move(merged->conflicts));
  }
  if (strategy) {
    if (auto kept = vault.preserve_sync((*copy)->body); !kept) return std::unexpected(std::move(kept.error()));
  }
  // Remote first: once it holds the merge, a pass cut off before the local
  // write finds the remote equal to the merge next time and only stores
  // locally.
  auto same_remote = equal(merged->snapshot, remote_side);
  if (!same_remote) return std::unexpected(std::move(same_remote.error()));
  if (!*same_remote) {
    auto payload = vault.sync_backup(merged->snapshot);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto sent = put(*http, state.config, std::move(*payload), (*copy)->etag); !sent)
      return std::unexpected(std::move(sent.error()));
  }
  auto same_local = equal(merged->snapshot, local);
  if (!same_local) return std::unexpected(std::move(same_local.error()));
  if (!*same_local) {
    if (auto stored = vault.apply_sync(merged->snapshot); !stored) return std::unexpected(std::move(stored.error()));
  }
  return complete(vault, state, std::move(merged->snapshot));
}

std::expected<Status, std::string> adopt(vault::VaultService& vault, std::string_view password) {
  auto read_state = read(vault);
  if (!read_state) return std::unexpected(std::move(read_state.error()));
  if (!*read_state) return fail(msg_not_configured);
  State& state = **read_state;

  auto http = client();
  if (!http) return std::unexpected(std::move(http.error()));
  auto copy = remote(*http, state.config);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy) return fail(msg_no_remote_vault);

  // The restore drops the sealed State with the replaced vault; it is
  // written again below, sealed with the adopted vault's key.
  auto restored = vault.restore((*copy)->body, password);
  if (!restored) return std::unexpected(std::move(restored.error()));
  return complete(vault, state, portable(*restored));
}

}  // namespace vellamor::sync
