// The vault's life cycle and the whole snapshot: thin frames around one
// `VaultService` operation or one snapshot rule, each under the vault lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bodies.h"
#include "desktop/cloud_sign_in.h"
#include "desktop/frame.h"
#include "desktop/records.h"
#include "domain/graph.h"

namespace desktop::bodies {

using frame::answer;
using frame::fail;

namespace {

// Creates or unlocks through `open`, then attaches a pending cloud sign-in
// with the vault lock still held; that step's failure is the answer although
// the vault is open by then.
template <class Open>
Reply open_vault(Shell& shell, Open open) {
  return frame::with_vault(shell, [&](vault::VaultService& vault) {
    if (auto opened = open(vault); !opened) return fail(opened.error());
    return answer(attach_cloud_sign_in(vault, *shell.state.pending_cloud));
  });
}

}  // namespace

Reply vault_status(Shell& shell, const Arguments&) {
  auto vault = shell.state.vault->lock();
  if (!vault) return fail(vault.error());
  vault::VaultService& v = **vault;
  // Reading the status is where an idle vault's key is wiped; it records no
  // activity itself.
  v.expire_if_idle();
  Status status;
  // What a load would give, 0 when it fails; known without decrypting
  // while the stored records are the ones last verified.
  if (v.unlocked()) {
    if (auto count = v.entity_count()) status.entity_count = *count;
  }
  status.exists = v.exists();
  status.unlocked = v.unlocked();
  status.device_unlock_enabled = v.device_unlock_enabled();
  if (auto timeout = v.idle_timeout()) status.idle_minutes = static_cast<std::uint32_t>(timeout->count() / 60);
  return frame::json(status);
}

Reply set_idle_minutes(Shell& shell, const Arguments& args) {
  auto minutes = args.get<std::uint32_t>("minutes");
  if (!minutes) return fail(minutes.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) { return answer(vault.set_idle_minutes(*minutes)); });
}

Reply initialize_vault(Shell& shell, const Arguments& args) {
  auto password = args.get<base::SecretString>("password");
  if (!password) return fail(password.error());
  return open_vault(shell, [&](vault::VaultService& v) { return v.initialize(password->view()); });
}

Reply unlock_vault(Shell& shell, const Arguments& args) {
  auto password = args.get<base::SecretString>("password");
  if (!password) return fail(password.error());
  return open_vault(shell, [&](vault::VaultService& v) -> std::expected<void, std::string> {
    auto unlocked = v.unlock_borrowed(password->view());
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    return {};
  });
}

Reply unlock_device(Shell& shell, const Arguments&) {
  return open_vault(shell, [&](vault::VaultService& v) -> std::expected<void, std::string> {
    auto unlocked = v.unlock_device();
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    return {};
  });
}

Reply lock_vault(Shell& shell, const Arguments&) {
  // Every step runs, so that the vault is locked whatever state the sign-in
  // slots are in; the first poisoned lock met on the way is answered at the
  // end. Each lock is released before the next is taken.
  std::optional<std::string> first_failure;
  shell.state.voice_cancel->fetch_add(1);
  if (auto flow = shell.state.device_flow->lock()) flow->operator*().reset();
  else first_failure = flow.error();
  if (auto pending = shell.state.pending_cloud->lock()) pending->operator*().reset();
  else if (!first_failure) first_failure = pending.error();
  if (auto vault = shell.state.vault->lock()) (*vault)->lock();
  else if (!first_failure) first_failure = vault.error();
  if (first_failure) return fail(std::move(*first_failure));
  return frame::null();
}

Reply set_device_unlock(Shell& shell, const Arguments& args) {
  auto enabled = args.get<bool>("enabled");
  if (!enabled) return fail(enabled.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) { return answer(vault.set_device_unlock(*enabled)); });
}

Reply load_snapshot(Shell& shell, const Arguments&) {
  return frame::with_loaded(shell, [](vault::VaultService& vault, const domain::Snapshot& stored) {
    return frame::remembered(vault, stored);
  });
}

Reply save_snapshot(Shell& shell, const Arguments& args) {
  auto snapshot = args.get<domain::Snapshot>("snapshot");
  if (!snapshot) return fail(snapshot.error());
  auto unlink_ids = args.get<std::optional<std::vector<std::string>>>("unlinkIds");
  if (!unlink_ids) return fail(unlink_ids.error());
  return frame::with_vault(shell, [&](vault::VaultService& vault) {
    // The answer is the snapshot as saved, with its new revision: its text
    // is written while the records are sealed and stored, kept with the
    // memory once the save has succeeded, and dropped, wiped, when it fails.
    frame::MemoryText early;
    auto write_early = [&early](const domain::Snapshot& saved, std::uint64_t revision) {
      try {
        early = frame::memory_text(saved, nullptr, revision);
      } catch (...) {
        base::wipe(early.text);
        early = {};  // written after the save instead
      }
    };
    auto saved =
        vault.save_borrowed(std::move(*snapshot), unlink_ids->value_or(std::vector<std::string>{}), write_early);
    if (!saved) {
      base::wipe(early.text);
      return fail(saved.error());
    }
    if (early.text.empty()) return frame::remembered(vault, **saved);
    vault.keep_memory_text(frame::kept_form, vault.memory_generation(), early.text, std::move(early.marks));
    return Reply(std::move(early.text));
  });
}

Reply search_snapshot(Shell& shell, const Arguments& args) {
  auto query = args.get<std::string>("query");
  if (!query) return fail(query.error());
  return frame::with_loaded(shell, [&](vault::VaultService&, const domain::Snapshot& stored) {
    return frame::json(domain::GraphService::search(stored, *query));
  });
}

Reply impact_lookup(Shell& shell, const Arguments& args) {
  auto entity_id = args.get<std::string>("entityId");
  if (!entity_id) return fail(entity_id.error());
  auto hops = args.get<std::uint64_t>("hops");
  if (!hops) return fail(hops.error());
  return frame::with_loaded(shell, [&](vault::VaultService&, const domain::Snapshot& stored) {
    return frame::json(domain::GraphService::impact(stored, *entity_id, static_cast<std::size_t>(*hops)));
  });
}

Reply sync_disconnect(Shell& shell, const Arguments&) {
  return frame::with_vault(shell, [](vault::VaultService& vault) { return answer(vault.clear_sync()); });
}

}  // namespace desktop::bodies
