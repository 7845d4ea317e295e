// The sync pass and the adoption of a remote vault.
//
// A pass downloads the remote file, merges it three ways with the local vault
// against the baseline of the last completed pass and writes the result
// wherever it differs, in this order: conflict copies (when a strategy was
// chosen), the remote file, the local vault, the State. A pass cut off part
// way leaves the earlier writes and the old State; the next pass merges
// again from the old baseline, finds the sides already written equal and
// only writes the State.
//
// Not every server keeps the promises an upload rests on. Some store an
// upload whose If-Match or If-None-Match failed; some test the condition of
// two uploads arriving together before either is written, so both are
// answered 2xx and one silently replaces the other. So:
// - before its first upload to an address (or a machine's joining through
//   it) a pass checks that the server refuses uploads whose conditions fail
//   (`check_conditions`, on a file of its own that it deletes again), and
//   remembers the address in the State; a server that does not, or that
//   answers 201 Created to an upload on an existing version, is refused by
//   name and nothing is recorded;
// - an upload whose answer names the version it made (a strong ETag) is
//   the new baseline at once; one whose answer does not is the baseline
//   only where the server is later seen to agree with it: the State keeps
//   what the upload replaced on the server, and the next pass merges
//   against that wherever the remote holds something else (`upload_base`),
//   so an upload that another machine's write replaced is merged again as
//   this side's edit, never read as the remote deleting or reverting it.
//   A pass that finds the remote equal to its merge drops it.
// - a download caught in another machine's write (a weak ETag for a second
//   after a write, a payload cut short or mixing two versions) and an
//   upload answered 423 Locked are tried once more after a moment before
//   their message reaches the user.
//
// A pass that found the remote file equal to its merge remembers, for the
// rest of the process, fingerprints of that file and of the State it wrote
// (nothing else of either). The next pass that reads that State and
// downloads that file already knows what the file holds, the baseline, and
// when the local vault is the baseline too it skips decoding and merging:
// the answer is the one they would give, and the State is written as always.
// The State itself is read and written through the vault service, which
// keeps the one last read or written while the vault stays unlocked
// (sync/state.h): a pass that finds the sealed file as written last time
// does not decrypt and parse it again.
//
// Adoption replaces the local vault by the remote one (the way a machine
// joins another machine's vault) and makes it the new baseline.
//
// The caller holds the vault service locked for each whole call, network
// waits included (up to 40 seconds a request).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/state.h"
#include "vault/service.h"

namespace vellamor::sync {

inline constexpr std::string_view msg_vault_locked = "Vault 已锁定";
inline constexpr std::string_view msg_strategy_invalid = "冲突选择无效";
inline constexpr std::string_view msg_remote_deleted = "远端文件被删除，已暂停上传；重新连接后可创建新副本";
inline constexpr std::string_view msg_not_configured = "请先配置 WebDAV";
inline constexpr std::string_view msg_no_remote_vault = "远端尚无记忆库";

// One sync pass. `strategy` is none, "local" or "remote". Answers the status
// with the conflicts of this pass (none once it completed), or the
// unconfigured status when sync is not set up. In this order: "Vault 已锁定"
// (locked or idle; no activity recorded, nothing locked); "冲突选择无效";
// the State's messages; the client's; the local load's; the download's;
// "远端文件被删除，已暂停上传；重新连接后可创建新副本" (no remote file although
// a baseline exists); the payload's messages ("REMOTE_VAULT_DIFFERENT"
// among them); the merge's; the conflict copies'; the upload's ("远端又有更新，
// 请重试同步" among them); the local store's; the State's.
//
// Conflicts without a strategy store the labels in the State and write
// nothing else. A first pass against an empty remote uploads the local side
// and never writes the local vault.
std::expected<Status, std::string> run(vault::VaultService& vault, const std::optional<std::string>& strategy);

// Replaces the local vault by the remote one, opened with `password` (the
// remote vault's master password), and keeps the sync settings with the
// restored vault as baseline. Fails with the State's messages, "请先配置
// WebDAV" (not configured), the client's and download's, "远端尚无记忆库",
// then the restore's (a wrong password among them; the local vault, its
// State and settings stay as they were) and the State's.
std::expected<Status, std::string> adopt(vault::VaultService& vault, std::string_view password);

}  // namespace vellamor::sync
