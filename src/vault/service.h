// The vault service: the one object through which the program reads and
// writes stored data.
//
// A service points at one database file (`path`, "nivar.sqlite" in the
// application-data directory) and is in one of three states, derived rather
// than stored: missing (nothing at `path`), locked (no vault key, or a key
// whose idle time has run out), unlocked. It holds the unlocked vault's header
// and its 32-byte vault key, the idle timeout and the moment of the last
// activity, and, bound to the stored records it last verified or wrote, the
// memory they hold (`StoredFacts`: one more copy of the memory while the
// vault is unlocked), dropped with the key: while the stored records are
// still those, a load, a save and the entity count do not decrypt them
// again. In the same way it keeps one decoded sealed record (the sync
// State), bound to its file's text and dropped with the key. Every
// operation that reads or writes the database opens its own connection and
// drops it before it returns.
//
// The idle lock has no timer. The vault counts as locked as soon as the time
// since its last activity, read from `base::idle_now` (CLOCK_BOOTTIME, so
// time asleep counts), is at least the idle timeout. `touch`, and the
// operations that begin with it, then wipe the key and answer
// "Vault 已锁定，请重新解锁"; operations that only read (`load`, `backup`,
// the sealed local records) refuse with "Vault 已锁定" and change nothing.
//
// Every operation that writes the database holds an exclusive advisory lock
// (see vault/writer_lock.h) from the read its write is based on until the
// write has committed, so two processes sharing a data directory cannot both
// save on top of the same revision.
//
// Only `initialize` and `restore` make the database file. Every other
// operation on a missing file creates nothing and answers "尚未创建 Vault";
// the operations that only read (unlocking, loading, backing up) open the
// file read-only and write nothing, so a vault on read-only storage still
// unlocks, loads and backs up.
//
// Not thread-safe: the program keeps one service behind a mutex and holds it
// for each whole call, key derivation included. Every failure is a finished
// message, running out of memory included; no exception leaves these calls.
//
// The operations are spread over files by what they do: service.cpp
// (lifecycle and idle lock), sealed.cpp (sealed local records), load_save.cpp,
// backup.cpp. Further operations of the service (the sync hand-over, the
// cloud session, device unlock) are members too and build on the private
// helpers below.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "domain/snapshot.h"
#include "vault/codec.h"
#include "vault/file_stamp.h"
#include "vault/fingerprint.h"
#include "vault/formats.h"
#include "vault/record_store.h"
#include "vault/writer_lock.h"

namespace vault {

// What every operation of the service answers when memory runs out inside
// it: allocation failures end as this message, never as an exception.
inline constexpr std::string_view msg_out_of_memory = "内存不足，操作未完成";

// From how many bytes of stored records (nonces and ciphertexts) an unlock
// hashes them beside the key derivation rather than after it. Beside, the
// hashing is hidden in the derivation's time but its buffers are alive at
// the derivation's 64 MiB, which is the whole process's peak while the
// records are few; after, it costs a few milliseconds of hashing on several
// threads. Records of this size are what a memory of some thousands of
// entities stores, past which decoding them peaks above the derivation
// anyway and the overlap is free.
inline constexpr std::size_t hash_beside_derivation_from = std::size_t{4} << 20;

// `hash_beside_derivation_from`, unless a test has installed another bound
// on this thread.
std::size_t hash_beside_derivation_bytes();

// Installs another bound on this thread while it lives (tests only: both
// ways of an unlock are then taken with small vaults).
class ScopedHashBesideDerivation {
 public:
  explicit ScopedHashBesideDerivation(std::size_t bytes);
  ~ScopedHashBesideDerivation();
  ScopedHashBesideDerivation(const ScopedHashBesideDerivation&) = delete;
  ScopedHashBesideDerivation& operator=(const ScopedHashBesideDerivation&) = delete;

 private:
  std::optional<std::size_t> previous_;
};

class VaultService {
 public:
  // A service with an empty path: locked, no idle timeout, last activity now.
  VaultService();
  explicit VaultService(std::filesystem::path path);
  // Wipes the vault key.
  ~VaultService();
  VaultService(const VaultService&) = delete;
  VaultService& operator=(const VaultService&) = delete;

  // ------------------------------------------------------------ members read by the shell

  const std::filesystem::path& path() const { return path_; }
  // Points the service at another database file; the key and header stay,
  // what is known of the stored memory goes.
  void set_path(std::filesystem::path path) {
    path_ = std::move(path);
    forget_memory();
    kept_local_.reset();
    stamper_.release();
  }
  // None: the vault never locks itself.
  std::optional<std::chrono::seconds> idle_timeout() const { return idle_timeout_; }

  // ------------------------------------------------------------ lifecycle and idle lock

  // True when anything stands at `path` (its metadata can be read).
  bool exists() const;
  // True when the key is held and its idle time has not run out; changes nothing.
  bool unlocked() const;
  // Locks the vault when its idle time has run out and then answers true;
  // otherwise false, changing nothing.
  bool expire_if_idle();
  // `expire_if_idle`, then records activity on an unlocked vault, or fails
  // with "Vault 已锁定，请重新解锁".
  std::expected<void, std::string> touch();
  // Wipes and drops the key, drops the header; keeps the idle timeout and
  // the last activity. Never fails.
  void lock();

  // Creates a vault at `path` with the password and leaves it unlocked with
  // the empty snapshot at revision 0. Fails with "本地 Vault 已存在",
  // "主密码至少 12 个字符" (under 12 characters or over 4096 bytes),
  // "无法创建应用数据目录", "无法关闭设备解锁", "无法关闭同步",
  // "无法重置锁定设置" (clearing what an earlier vault left beside the path),
  // or the messages of the cryptography, the codec and the store. A creation
  // that fails leaves no database file behind.
  std::expected<void, std::string> initialize(std::string_view password);

  // Locks, then opens the vault with the password and applies the stored
  // idle-lock setting. Fails with "尚未创建 Vault", "Vault 缺失库头",
  // "锁定设置损坏", or the messages of the cryptography, the codec, the
  // store and `read_local`; every failure leaves the vault locked.
  std::expected<domain::Snapshot, std::string> unlock(std::string_view password);
  // `unlock` without the copy: the snapshot unlocking decoded, now the one
  // this service remembers (see `load_borrowed`), valid until the next call
  // of any member of this service. What a caller that only shows or drops
  // the memory calls: the decoded memory is kept once, not twice.
  std::expected<const domain::Snapshot*, std::string> unlock_borrowed(std::string_view password);

  // 0 (never), 5, 15, 30 or 60 minutes, else "自动锁定时间无效" (checked
  // first, also on a locked vault); then `touch`; then seals the setting as
  // "lock-policy" (its messages) and applies it from now on.
  std::expected<void, std::string> set_idle_minutes(std::uint32_t minutes);

  // ------------------------------------------------------------ sealed local records

  // The plaintext sealed under `name` beside the database, none when its
  // file does not exist. Fails with "Vault 已锁定", "同步设置读取失败",
  // "同步设置超过容量限制" (over 128 MiB), "同步设置损坏", "加密记录损坏" or
  // "认证失败：密码错误或数据被篡改". Records no activity.
  std::expected<std::optional<base::SecretBytes>, std::string> read_local(std::string_view name) const;

  // Seals `plaintext` under `name` beside the database, replacing any earlier
  // record in one step. Fails with "Vault 已锁定", "加密失败",
  // "数据目录不可用", "无法保存同步设置", "同步设置写入失败" or
  // "同步设置保存失败"; a failure leaves the earlier record in force.
  std::expected<void, std::string> seal_local(std::string_view name, std::span<const std::uint8_t> plaintext) const;

  // What a reader makes of a sealed record's plaintext (see `read_local_as`):
  // its value, or its message.
  using LocalDecoder = std::function<std::expected<std::any, std::string>(std::span<const std::uint8_t>)>;

  // `read_local` with the plaintext handed to `decode`, whose value is the
  // answer (none when the file does not exist). The file is read every time;
  // the value is kept with a fingerprint of the file's text (vault/
  // fingerprint.h), for one record at a time, and while the file holds that
  // very text again, byte for byte, the kept value is the answer: nothing is
  // parsed, decrypted or decoded again. Fails with the messages of
  // `read_local`, then with those of `decode`. Records no activity.
  std::expected<std::optional<std::any>, std::string> read_local_as(std::string_view name,
                                                                    const LocalDecoder& decode) const;

  // `seal_local`, keeping `value` as what the sealed text decodes to, for
  // `read_local_as` (nothing kept when sealing fails).
  std::expected<void, std::string> seal_local(std::string_view name, std::span<const std::uint8_t> plaintext,
                                              std::any value) const;

  // Forgets the sync state (deletes the record "sync"); an absent record is
  // success, any other failure "无法关闭同步". Works in every state.
  std::expected<void, std::string> clear_sync() const;

  // Turns device unlock off (deletes the device-unlock file); an absent file
  // is success, any other failure "无法关闭设备解锁". Works in every state.
  std::expected<void, std::string> forget_device() const;

  // ------------------------------------------------------------ loading and saving

  // The stored snapshot, read in one transaction. Fails with "Vault 已锁定"
  // (without wiping an expired key), "尚未创建 Vault" (the file is gone),
  // "Vault 缺失库头", "本地 Vault 已被替换，请重新解锁", or the messages of the
  // store and the codec. When the stored records are still the ones last
  // verified or written here (see `StoredFacts`), the snapshot they were
  // decoded from or encoded into is the answer, and nothing is decrypted.
  std::expected<domain::Snapshot, std::string> load() const;
  // `load` without the copy: the snapshot this service remembers, which
  // passed `Snapshot::validate` as it is. It stays valid until the next
  // call of any member of this service; a command reads it, builds its new
  // snapshot from it and then saves, and a command that fails leaves it as
  // it was.
  std::expected<const domain::Snapshot*, std::string> load_borrowed() const;

  // The number of entities a `load` would give now, or its message; the
  // vault status's count. Answered without reading the records while the
  // database file has stayed untouched since they were last verified (and
  // was last written at least `settle_time` before that) on a file system
  // whose change time moves with every write, and without
  // decrypting them while they are the records last verified. Records no
  // activity.
  std::expected<std::uint64_t, std::string> entity_count() const;
  // How long after a write the file's times may still be shared by another
  // write (vault/file_stamp.h).
  static constexpr std::chrono::seconds settle_time = vault::settle_time;

  // Stores `snapshot` as the next revision and returns it as saved (new
  // revision, the stored cloud session in place of whatever it carried).
  // In this order: `touch`; `Snapshot::validate`; `load`;
  // "数据已在插件或其他入口更新；请刷新后重试" when its revision is not the
  // stored one; "实体仍有关系；需要明确确认解除关系后删除" when a removed
  // entity had a stored relation and its id is not in `unlink_ids`;
  // "Vault 已锁定" / "Vault 元数据缺失"; then the store and codec messages,
  // and "保存后的数据将超过加密备份上限 128 MiB，无法备份，已取消保存" when
  // the vault it would store could not be backed up. A failure leaves the
  // stored vault exactly as it was.
  std::expected<domain::Snapshot, std::string> save(domain::Snapshot snapshot,
                                                    const std::vector<std::string>& unlink_ids);
  // `save` without the copy: the saved snapshot as this service now
  // remembers it, valid until the next call of any member of this service.
  // The memory remembered before is let go once the save's checks have read
  // it, before the records are sealed, so a save holds two snapshots at
  // most; a save that fails after that point leaves nothing remembered, and
  // the next call reads the file again.
  std::expected<const domain::Snapshot*, std::string> save_borrowed(domain::Snapshot snapshot,
                                                                    const std::vector<std::string>& unlink_ids);

  // Work on the snapshot being saved, run while its records are sealed and
  // stored: handed the snapshot as the save will remember it but for its
  // revision (given apart: the snapshot itself still carries the caller's
  // and may not be changed), on a thread of its own, once every check but
  // the rules has passed (or, in a save right after the stored records
  // were read, while they are compared once more: should they differ, it
  // runs again). It only reads the snapshot, and it has ended
  // before the save returns, whether the save succeeds or not, so that what
  // it made from the snapshot (the answer's text, say) is ready to use or to
  // drop. It must not throw; whatever it throws is dropped.
  using Beside = std::function<void(const domain::Snapshot& saved, std::uint64_t revision)>;
  // `save_borrowed` with `beside` run while the records are sealed (not at
  // all when the save is refused before that).
  std::expected<const domain::Snapshot*, std::string> save_borrowed(domain::Snapshot snapshot,
                                                                    const std::vector<std::string>& unlink_ids,
                                                                    const Beside& beside);

  // `save` of a snapshot that has just passed `Snapshot::validate` exactly
  // as it is handed over (a capture operation that validates its outcome
  // last): every step and message of `save` but the rules, which would find
  // nothing the second time.
  std::expected<domain::Snapshot, std::string> save_validated(domain::Snapshot snapshot,
                                                              const std::vector<std::string>& unlink_ids);
  // `save_validated` without the copy, as `save_borrowed` is to `save`.
  std::expected<const domain::Snapshot*, std::string> save_validated_borrowed(
      domain::Snapshot snapshot, const std::vector<std::string>& unlink_ids);

  // A number that changes whenever the memory this service remembers (the
  // one `load_borrowed` lends) changes or is let go: a load that reads
  // other records than those remembered (another process saved, the file
  // was altered), every save, a restore, a sync merge, an unlock, a lock, a
  // new path. It never takes a value it had before, so a text written from
  // the memory under one number is still that memory's text while the
  // number stays; the memory's address and revision may both repeat.
  std::uint64_t memory_generation() const { return generation_; }

  // A text written from the remembered memory as it was under `generation`
  // (a command's answer carrying the whole memory), kept beside it in the
  // form named `form`, so that the same answer is not written again while
  // the memory stays. Nothing is kept when `generation` is no longer the
  // current one. One text is kept at a time, in a buffer wiped when it
  // goes: with the memory, at the latest when the vault locks.
  // `marks` are places in the text its writer noted, kept with it.
  void keep_memory_text(std::string_view form, std::uint64_t generation, std::string_view text,
                        std::vector<std::size_t> marks = {}) const;
  // The text kept in `form` for the memory remembered now, or none.
  std::optional<std::string_view> kept_memory_text(std::string_view form) const;
  // A kept text taken out of the service, with its marks; it wipes itself.
  struct MemoryText {
    base::SecretString text;
    std::vector<std::size_t> marks;
  };
  // The text kept in `form` for the memory remembered now, taken out (none
  // is kept after this), or none: for a caller about to save a memory that
  // shares parts with this one, whose text it writes from this one's.
  std::optional<MemoryText> take_memory_text(std::string_view form) const;
  // Hands a taken text back once it has served: wiped, its room is kept
  // for the next text kept here (a large buffer newly mapped costs more
  // than writing into one already in use), until the vault locks.
  void recycle_memory_text(MemoryText taken) const;

  // ------------------------------------------------------------ backup and restore

  // The stored vault as a compact `Backup` document (vault/backup.h): the
  // header and records that a `load` read in one transaction and verified.
  // Fails with the messages of `load` or "备份超过 128 MiB". Records no
  // activity.
  std::expected<std::string, std::string> backup() const;

  // Replaces the local vault with a backup that the password opens, and
  // leaves it unlocked with no idle timeout; in any state. Fails with
  // "备份超过 128 MiB", "不是有效 Nivar 加密备份", "不支持的备份格式", the
  // messages of unlocking and decoding (nothing changed up to there), then
  // "无法创建数据目录", "无法保留恢复前的数据库，已停止恢复", or the store's
  // messages (the stored vault and everything beside it as they were), then,
  // once the new vault has committed, "无法关闭设备解锁", "无法关闭同步" or
  // "无法重置锁定设置". The database it replaces is kept beside it as
  // "<stem>.before-restore-<uuid>.sqlite", on the disk before it is replaced.
  std::expected<domain::Snapshot, std::string> restore(std::string_view backup_text, std::string_view password);

  // ------------------------------------------------------------ sync hand-over (sync_handover.cpp)
  //
  // Vault sync owns the remote file, its transfer and the merge; these hand
  // it encrypted payloads (the `Backup` document) and store its merges. None
  // of them records activity.

  // `snapshot`, encoded as given under this vault's key and header with
  // fresh record ids, as a compact `Backup` document; nothing is stored.
  // Fails with "Vault 已锁定" (locked or idle, without locking),
  // "Vault 元数据缺失", the codec's messages, or "备份超过 128 MiB".
  std::expected<std::string, std::string> sync_backup(const domain::Snapshot& snapshot) const;

  // The snapshot in a downloaded payload of this vault. In this order:
  // "同步文件超过容量限制" (over 128 MiB), "远端不是澄页加密备份",
  // "远端备份版本不支持", "Vault 已锁定" (no header), "REMOTE_VAULT_DIFFERENT"
  // (another vaultId), "远端库头已更改，已停止同步" (salt, cost, names or the
  // wrapped key's nonce or ciphertext changed), "Vault 已锁定" (no key), then
  // the codec's messages. The idle time is not tested here.
  std::expected<domain::Snapshot, std::string> decode_sync(std::string_view text) const;

  // Keeps a pair of conflict copies in "sync-conflicts" beside the database:
  // "<uuid>-local.json" (this vault's `backup`) and "<uuid>-remote.json"
  // (`remote` byte for byte). Fails with "数据目录不可用", "冲突备份目录无法创建",
  // the messages of `backup` (nothing written), "本机冲突备份失败" or
  // "远端冲突备份失败" (the local copy stays).
  std::expected<void, std::string> preserve_sync(std::string_view remote) const;

  // Removes the temporary files that a process killed while it replaced a
  // file beside the database (the sealed records) or wrote a conflict copy
  // left there (`base::remove_leftovers`: the program's own temporary names
  // only, never a file still being written). Needs no key; never fails.
  void remove_leftovers() const;

  // Stores a merged snapshot as the next revision, keeping the stored model
  // configuration and cloud session in place of whatever it carries. No
  // revision check and no unlink confirmation. Fails with the messages of
  // `load`, `domain::next_revision` and `Snapshot::validate`, then
  // "Vault 已锁定" / "Vault 元数据缺失" and the store's and codec's messages.
  std::expected<domain::Snapshot, std::string> apply_sync(domain::Snapshot snapshot) const;

  // ------------------------------------------------------------ cloud session and device unlock (cloud_device.cpp)

  // Stores `session` as the vault's cloud session (none clears it) as the
  // next revision, everything else as stored. Fails with the message of
  // `touch`, "云会话损坏，请重新登录", those of `load`, then "Vault 已锁定" /
  // "Vault 元数据缺失" and the store's and codec's messages.
  std::expected<void, std::string> set_cloud_session(std::optional<cloud::CloudSession> session);

  // True when the device-unlock file beside the database is a regular file
  // (links followed). Never fails; works in every state.
  bool device_unlock_enabled() const;

  // `touch`; false turns device unlock off (`forget_device`); true protects
  // the vault's id and key with the platform's data protection
  // (vault/device_protect.h) and writes the result beside the database in
  // one step. Fails with the messages of `touch` and `load`,
  // "Vault 元数据缺失", "Vault 已锁定", "设备解锁仅支持 Windows" (always on this
  // build, nothing written), "应用目录不可用", "无法创建设备解锁文件" or
  // "设备解锁保存失败".
  std::expected<void, std::string> set_device_unlock(bool enabled);

  // Locks, then unlocks from the device-unlock file, applying the stored
  // idle-lock setting as `unlock` does. Fails with "尚未创建 Vault",
  // "这台电脑尚未开启自动解锁", "设备解锁文件损坏" (over 16,384 bytes, or not
  // this vault's key), "设备解锁读取失败", "设备解锁仅支持 Windows" (always on
  // this build), or the messages of the store, the codec and `read_local`;
  // every failure leaves the vault locked.
  std::expected<domain::Snapshot, std::string> unlock_device();

  // ------------------------------------------------------------ website account capture (website_capture.cpp)

  struct CapturedAccount {
    domain::Snapshot snapshot;  // as saved, or as loaded when nothing was added
    std::string entity_id;      // the "Website Account" entity
  };

  // Records that the user has an account on the site of `url`, registered
  // with the identity `identity_id` (an active "Email" or "Identity"
  // entity): a "Website Account" entity holding only the URL's origin and a
  // relation to the identity, saved as the next revision; or, when that
  // origin, identity and relation type were captured before, the loaded
  // snapshot unchanged. Fails with the message of `touch`, those of `load`,
  // "捕获内容过长" (title over 2,000 or URL over 8,192 bytes),
  // "选择的身份不存在或未启用", "网页 URL 无效", "仅接受 http/https 网页", or
  // those of `save`.
  std::expected<CapturedAccount, std::string> capture(std::string_view title, std::string_view url,
                                                      std::string_view identity_id);

 private:
  friend struct ServiceAccess;

  // ------------------------------------------------------------ helpers shared by the operations

  // The key held and its idle time run out.
  bool expired() const;
  // The held vault key; empty when locked.
  std::span<const std::uint8_t> vault_key() const;
  // Takes over a key and header (the previous key wiped) and records
  // activity: the end of every successful creation, unlock and restore.
  void adopt(std::span<const std::uint8_t> key, VaultMeta meta);
  // Opens the existing database at `path` for writing; creates nothing.
  std::expected<SqliteRecordStore, std::string> store() const;
  // Reads the header and every record in one read-only transaction; the
  // connection is closed before this returns. "Vault 缺失库头" when no
  // header is stored.
  std::expected<StoredVault, std::string> read_stored() const;
  // Reads the header and every record into `stored` as `read_stored` does
  // and, while the records are read, unwraps the vault key from the header
  // with `password` (`unlock_key`); the records are checked
  // (`check_records`, its answer left in `checked`) beside the derivation
  // or after it, by their size (`hash_beside_derivation_bytes`). Fails with
  // the read's messages first, then those of `unlock_key`; `checked` is the
  // caller's to answer after that.
  std::expected<base::SecretBytes, std::string> read_and_derive(std::string_view password, StoredVault& stored,
                                                                std::expected<CheckedRecords, std::string>& checked) const;
  // `load` with nothing taken from memory: every record read, verified,
  // decoded and remembered (with the file's stamp from before the read),
  // leaving in `stored` the header and records it read and verified (as far
  // as it got).
  std::expected<domain::Snapshot, std::string> load_into(StoredVault& stored) const;
  // `save`, running `Snapshot::validate` only when `validate` is true.
  std::expected<const domain::Snapshot*, std::string> save_after(domain::Snapshot snapshot,
                                                                  const std::vector<std::string>& unlink_ids,
                                                                  bool validate, const Beside& beside = {});
  // The writer lock of an existing database: "尚未创建 Vault" when the file
  // is gone (so that not even the lock file is made for it), else the
  // messages of `WriterLock::acquire`.
  std::expected<WriterLock, std::string> lock_writers() const;
  // The file named like the database with its last extension replaced by
  // `extension` ("sync" -> "nivar.sync"); none when `path` names no file.
  std::optional<std::filesystem::path> beside(std::string_view extension) const;
  // Encodes `snapshot` under the held key and header and replaces the stored
  // vault with it: "Vault 已锁定" without a key, "Vault 元数据缺失" without a
  // header, then the store's and the codec's messages, and a refusal when
  // the vault would outgrow what a backup may hold. The caller holds the
  // writer lock and has validated the snapshot (each of its parts passed the
  // snapshot rules: a stored part by the load that read it), so the encode
  // does not run the rules again. The snapshot written becomes the one
  // remembered, which is the answer.
  std::expected<const domain::Snapshot*, std::string> write_snapshot(domain::Snapshot snapshot) const;
  // `write_snapshot` of `snapshot` as it is to be stored, with `revision`
  // and `cloud_session` in place of its own, which it takes only once the
  // write has succeeded: until `ready` has been asked it is only read, as
  // it is sealed. `ready` is asked before the store is written to, and its
  // message ends the call with nothing written. `beside`, when given, runs
  // on a thread of its own from the start of the sealing and has ended
  // before the call returns.
  std::expected<const domain::Snapshot*, std::string> write_snapshot(
      domain::Snapshot& snapshot, std::uint64_t revision, std::optional<cloud::CloudSession> cloud_session,
      const std::function<std::expected<void, std::string>()>& ready, const Beside& beside = {}) const;
  // The stamp of the database file now (vault/file_stamp.h); none when it
  // cannot be read.
  std::optional<FileStamp> stamp_file() const { return stamper_.stamp(path_); }
  // The stored memory as last verified (decoded and validated from stored
  // records) or written here, with the manifest record of those records and
  // its [record id, record hash] pairs. The manifest authenticates the hash
  // of every record, so stored records whose manifest is equal byte for byte
  // and whose ids and hashes are those pairs are the very records
  // `verify_records` passed: then neither a load nor a save decrypts, reads
  // and validates them again. `stamp`, taken before the records were read,
  // says the same without reading them while the file shows no change.
  struct StoredFacts {
    EncryptedRecord manifest;
    std::vector<RecordHash> record_hashes;
    domain::Snapshot snapshot;
    std::optional<FileStamp> stamp;
  };
  // The first steps of `load_into`, with their messages ("Vault 已锁定", the
  // store's, "本地 Vault 已被替换，请重新解锁", `verify_records`'): the stored
  // records read into `stored` and checked against their manifest, the only
  // record decrypted.
  std::expected<VerifiedRecords, std::string> read_verified(StoredVault& stored) const;
  // Keeps `snapshot`, decoded and validated from (or just encoded into)
  // stored records whose manifest is `manifest`, listing `hashes`; `stamp`
  // is the file's stamp from before those records were read, or from right
  // after this service wrote them.
  void remember(const EncryptedRecord& manifest, std::vector<RecordHash> hashes, domain::Snapshot snapshot,
                std::optional<FileStamp> stamp) const;
  // The facts of the stored records: those last remembered when they are
  // still the stored ones, else read now, verified, decoded and validated
  // in full (the checks and messages of `load`) and remembered.
  std::expected<const StoredFacts*, std::string> stored_facts() const;
  // True when the stored vault is, record for record, the one last
  // remembered (see `StoredFacts`): without reading it while its file keeps
  // a settled stamp, else read without keeping the records. Fails with the
  // messages of `read_verified` before its verification.
  std::expected<bool, std::string> stored_as_remembered() const;
  // True when the stored records are, record for record, those listed by
  // `hashes` under `manifest`, read now without keeping them; the messages
  // of the read, "Vault 缺失库头" and "本地 Vault 已被替换，请重新解锁" on
  // the way. Reads the file and nothing of this service but its path and
  // header, so it may run on another thread while a save seals its records.
  std::expected<bool, std::string> stored_records_are(const std::vector<RecordHash>& hashes,
                                                      const EncryptedRecord& manifest) const;
  // A save that trusts the remembered memory while the stored records are
  // read and compared with it beside the sealing, the store written only
  // once they have matched: what a save right after the records were read or
  // written takes, when the file's stamp is too recent to prove them
  // unchanged. None when it cannot answer for the normal way (the stored
  // records differ, or could not be read, or the remembered memory would
  // refuse the save): then nothing has been written, and `beside`, which
  // may have run, runs again in the save the normal way. `rules` answers
  // the snapshot's rules, awaited before the store is written to.
  std::optional<std::expected<const domain::Snapshot*, std::string>> save_on_remembered(
      domain::Snapshot& snapshot, const std::vector<std::string>& unlink_ids,
      const std::function<std::expected<void, std::string>()>& rules, const Beside& beside);
  // True when the file of the kept sealed record holds the text its value
  // is bound to, byte for byte (read in pieces, not kept). False on any
  // doubt, the file being written meanwhile included.
  bool holds_kept_text() const;
  // The text of the sealed record `name`'s file, none when it does not exist:
  // the reading steps of `read_local`, with their messages.
  std::expected<std::optional<std::string>, std::string> read_sealed_text(std::string_view name) const;
  // Lets the remembered memory go, with the text kept from it, and moves
  // the memory's generation on.
  void forget_memory() const;
  // Deletes the sealed "lock-policy" record: "无法重置锁定设置" on failure.
  std::expected<void, std::string> clear_lock_policy() const;
  // Deletes a database file that this process has just made and could not
  // fill, with its journal.
  void discard_database() const;

  std::filesystem::path path_;
  std::optional<VaultMeta> meta_;
  base::IdleTime last_activity_;
  std::optional<std::chrono::seconds> idle_timeout_;
  // The vault key lives in this fixed buffer, wiped in place whenever it is
  // dropped or replaced, so no copy is left in freed memory.
  std::array<std::uint8_t, 32> key_{};
  bool has_key_ = false;
  // Dropped with the key.
  mutable std::optional<StoredFacts> known_;
  // Moved on whenever `known_` changes (see `memory_generation`).
  mutable std::uint64_t generation_ = 0;
  // The text kept from the memory of `known_` (see `keep_memory_text`).
  struct KeptText {
    std::string form;
    MemoryText kept;
  };
  mutable std::optional<KeptText> kept_text_;
  // The room of the last text let go, wiped, for the next one kept.
  mutable base::SecretString spare_text_;
  // Wipes `text` and keeps its room as `spare_text_` when it is larger.
  void set_aside(base::SecretString text) const;
  // Keeps the database file open between the stamps of an unlocked vault,
  // so that a status that finds the file unchanged makes two system calls;
  // let go when the vault locks.
  mutable FileStamper stamper_;
  // The value `read_local_as` keeps: a decoded sealed record, with the name
  // and the fingerprint of the file text it was decoded from or sealed into.
  // It holds what the record holds (the sync password, the sync baseline),
  // so it goes with the key, like `known_`.
  struct KeptLocal {
    std::string name;
    std::uint64_t size = 0;
    Digest text{};
    std::any value;
  };
  mutable std::optional<KeptLocal> kept_local_;
};

}  // namespace vault
