// Loading and saving the snapshot: the revision check, the unlink
// confirmation, the stored cloud session, and the writer lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "service_support.h"
#include "vault/backup.h"
#include "vault/codec.h"
#include "vault/record_store.h"
#include "vault/writer_lock.h"

namespace {

using namespace std::chrono_literals;
using vault::ServiceAccess;
using vault::VaultService;
using vault_test::content_of;
using vault_test::password;
using vault_test::small_memory;
using vault_test::VaultDir;

std::set<std::string> stored_ids(const std::filesystem::path& db) {
  std::set<std::string> ids;
  auto store = vault::SqliteRecordStore::open(db);
  if (!store) return ids;
  auto stored = store->read();
  if (!stored || !*stored) return ids;
  for (const auto& r : (*stored)->records) ids.insert(r.id);
  return ids;
}

// Stores `snapshot` as it is, as another writer of the same vault would.
void store_directly(const VaultService& service, const domain::Snapshot& snapshot) {
  const auto& meta = ServiceAccess::meta(service);
  ASSERT_TRUE(meta);
  auto records = vault::encode_snapshot(ServiceAccess::vault_key(service), meta->vault_id, snapshot);
  ASSERT_TRUE(records) << records.error();
  auto store = vault::SqliteRecordStore::open(service.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write(*meta, *records));
}

TEST(LoadSave, ANewServiceUnlocksAndLoadsWhatAnotherSaved) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  const auto before = stored_ids(v.db());
  auto saved = v.service.save(small_memory(0), {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 1u);

  VaultService other(v.db());
  auto unlocked = other.unlock(password);
  ASSERT_TRUE(unlocked) << unlocked.error();
  auto loaded = other.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->revision, 1u);
  EXPECT_EQ(content_of(*loaded), content_of(*saved));
  EXPECT_EQ(content_of(*loaded), content_of(small_memory(1)));

  // Every save stores every record under a fresh id.
  const auto first = stored_ids(v.db());
  ASSERT_TRUE(other.save(*loaded, {}));
  const auto second = stored_ids(v.db());
  EXPECT_EQ(first.size(), 5u);  // three entities, one relation, the manifest
  EXPECT_EQ(second.size(), 5u);
  for (const std::string& id : second)
    if (id != "manifest") {
      EXPECT_FALSE(first.contains(id) || before.contains(id)) << id;
    }
}

TEST(LoadSave, OnlyTheStoredRevisionIsAccepted) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  const domain::Snapshot input = small_memory(0);
  ASSERT_TRUE(v.service.save(input, {}));
  const std::string file = vault_test::read_bytes(v.db());

  for (std::uint64_t revision : {0u, 2u, 7u}) {
    auto stale = v.service.save(small_memory(revision), {});
    ASSERT_FALSE(stale) << revision;
    EXPECT_EQ(stale.error(), "数据已在插件或其他入口更新；请刷新后重试") << revision;
  }
  // A refused save leaves the database byte for byte as it was.
  EXPECT_TRUE(vault_test::read_bytes(v.db()) == file);
  EXPECT_TRUE(v.service.save(small_memory(1), {}));
}

TEST(LoadSave, RemovingALinkedEntityNeedsItsIdInUnlinkIds) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;  // entity ids dropped from the stored memory
    bool drop_relation;                // the new snapshot drops the relation too
    std::vector<std::string> unlink_ids;
    bool accepted;
  };
  const Case cases[] = {
      {"the relation's source, not confirmed", {"e-account"}, true, {}, false},
      {"the relation's target, not confirmed", {"e-mail"}, true, {}, false},
      {"confirmed", {"e-account"}, true, {"e-account"}, true},
      {"the other end confirmed instead", {"e-account"}, true, {"e-mail"}, false},
      {"both ends, one confirmed", {"e-account", "e-mail"}, true, {"e-account"}, false},
      {"both ends, both confirmed", {"e-account", "e-mail"}, true, {"e-mail", "e-account"}, true},
      {"an entity without relations", {"e-server"}, false, {}, true},
      {"confirmations of kept or unknown ids change nothing", {"e-server"}, false, {"e-mail", "nobody"}, true},
      {"nothing removed", {}, false, {"e-account"}, true},
  };
  for (const Case& c : cases) {
    VaultDir v;
    ASSERT_TRUE(v.create());
    ASSERT_TRUE(v.service.save(small_memory(0), {}));
    domain::Snapshot next = small_memory(1);
    std::erase_if(next.entities, [&](const domain::Entity& e) {
      return std::find(c.removed.begin(), c.removed.end(), e.id) != c.removed.end();
    });
    if (c.drop_relation) next.relations.clear();
    auto saved = v.service.save(next, c.unlink_ids);
    EXPECT_EQ(saved.has_value(), c.accepted) << c.name << (saved ? "" : ": " + saved.error());
    if (!c.accepted && !saved) {
      EXPECT_EQ(saved.error(), "实体仍有关系；需要明确确认解除关系后删除") << c.name;
    }
  }
}

// A save does not decode again the stored records its own load or save has
// just decoded, but only while the stored manifest is byte for byte the one
// it saw: records written by another writer are read anew, and records
// changed underneath still fail the integrity check.
TEST(LoadSave, WhatASaveKnowsOfTheStoredRecordsFollowsTheManifest) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  domain::Snapshot unlinked = small_memory(0);
  unlinked.relations.clear();
  auto saved = v.service.save(unlinked, {});
  ASSERT_TRUE(saved) << saved.error();

  // Another writer stores the same revision, now with the relation.
  store_directly(v.service, small_memory(1));
  domain::Snapshot without_account = *saved;
  std::erase_if(without_account.entities, [](const domain::Entity& e) { return e.id == "e-account"; });
  auto refused = v.service.save(without_account, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "实体仍有关系；需要明确确认解除关系后删除");

  // The stored records change behind the service's back, the manifest left
  // as the service last wrote it: each change is found by the save.
  using Records = std::vector<vault::EncryptedRecord>;
  const struct {
    const char* name;
    std::function<void(Records&)> change;
  } changes[] = {
      {"two ciphertexts swapped", [](Records& r) { std::swap(r[0].ciphertext, r[1].ciphertext); }},
      {"a nonce changed", [](Records& r) { r[1].nonce[3] ^= 1; }},
      {"a record dropped", [](Records& r) { r.erase(r.begin()); }},
      {"a record copied under a new id",
       [](Records& r) {
         r.push_back(r[0]);
         r.back().id = "00000000-0000-4000-8000-000000000000";
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto loaded = v.service.load();
    ASSERT_TRUE(loaded) << loaded.error();
    auto resaved = v.service.save(*loaded, {});
    ASSERT_TRUE(resaved) << resaved.error();
    std::optional<vault::StoredVault> before;
    {
      auto store = vault::SqliteRecordStore::open(v.db());
      ASSERT_TRUE(store);
      auto stored = store->read();
      ASSERT_TRUE(stored && *stored);
      before = **stored;
      Records records = (*stored)->records;
      ASSERT_GE(records.size(), 3u);
      c.change(records);
      ASSERT_TRUE(store->write((*stored)->meta, records));
    }
    auto tampered = v.service.save(*resaved, {});
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "完整性校验失败：记录缺失或被篡改");
    auto store = vault::SqliteRecordStore::open(v.db());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write(before->meta, before->records));
  }
}

// The entity count (the vault status) and the load answer what reading the
// stored file afresh gives, whatever happened to the file since this
// service last read it: the memory it knows is used only while the file is
// untouched or holds the very records it verified.
TEST(LoadSave, CountAndLoadFollowTheFileWhateverHappensToIt) {
  // Ten seconds on, every stamp the service takes before a read has settled
  // at once, so the answers that read nothing are the ones under test.
  base::ScopedWallClock later([] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 10s;
  });
  auto another_save = [](const std::filesystem::path& db, std::string id) {
    VaultService other(db);
    ASSERT_TRUE(other.unlock(password));
    auto loaded = other.load();
    ASSERT_TRUE(loaded) << loaded.error();
    loaded->entities.push_back(vault_test::entity(std::move(id), "Added"));
    ASSERT_TRUE(other.save(*loaded, {}));
  };
  const struct {
    const char* name;
    std::function<void(VaultDir&)> change;
  } cases[] = {
      {"another process saves", [&](VaultDir& v) { another_save(v.db(), "e-added"); }},
      {"another process saves twice",
       [&](VaultDir& v) {
         another_save(v.db(), "e-added");
         another_save(v.db(), "e-added-too");
       }},
      {"an older copy of the vault put back",
       [&](VaultDir& v) {
         std::filesystem::copy_file(v.db(), v.file("older.sqlite"));
         another_save(v.db(), "e-added");
         ASSERT_EQ(v.service.entity_count().value_or(0), 4u);
         std::filesystem::rename(v.file("older.sqlite"), v.db());
       }},
      {"another vault's database put in its place",
       [](VaultDir& v) {
         VaultDir other;
         ASSERT_TRUE(other.create());
         std::filesystem::copy_file(other.db(), v.db(), std::filesystem::copy_options::overwrite_existing);
       }},
      {"a record's ciphertext rewritten",
       [](VaultDir& v) {
         auto store = vault::SqliteRecordStore::open(v.db());
         ASSERT_TRUE(store);
         auto stored = store->read();
         ASSERT_TRUE(stored && *stored);
         (*stored)->records[0].ciphertext[5] ^= 1;
         ASSERT_TRUE(store->write((*stored)->meta, (*stored)->records));
       }},
      {"a byte of the file flipped in place",
       [](VaultDir& v) {
         auto store = vault::SqliteRecordStore::open(v.db());
         ASSERT_TRUE(store);
         auto stored = store->read();
         ASSERT_TRUE(stored && *stored);
         const vault::Bytes& ciphertext = (*stored)->records[1].ciphertext;
         std::string bytes = vault_test::read_bytes(v.db());
         const std::size_t at = bytes.find(std::string(ciphertext.begin(), ciphertext.end()));
         ASSERT_NE(at, std::string::npos);
         bytes[at + 3] ^= 1;
         vault_test::write_bytes(v.db(), bytes);
       }},
  };
  for (const bool read_since : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(read_since ? ", read since the save" : ", right after the save"));
    VaultDir v;
    ASSERT_TRUE(v.create());
    ASSERT_TRUE(v.service.save(small_memory(0), {}));
    ASSERT_EQ(v.service.entity_count().value_or(0), 3u);  // known from the save
    if (read_since) {
      ServiceAccess::forget_stored(v.service);
      ASSERT_EQ(v.service.entity_count().value_or(0), 3u);  // read, its stamp settled
      ASSERT_EQ(v.service.entity_count().value_or(0), 3u);  // from that stamp
    }
    // File times have a granularity: the change must not share the tick of
    // the last write the stamp saw, which the settling rule would otherwise
    // catch and this test's clock skips.
    std::this_thread::sleep_for(20ms);
    c.change(v);

    auto count = v.service.entity_count();
    auto loaded = v.service.load();
    // What the same session reads with nothing remembered.
    ServiceAccess::forget_stored(v.service);
    auto afresh = v.service.load();
    if (afresh) {
      ASSERT_TRUE(count) << count.error();
      EXPECT_EQ(*count, afresh->entities.size());
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(content_of(*loaded), content_of(*afresh));
      EXPECT_EQ(loaded->revision, afresh->revision);
    } else {
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error(), afresh.error());
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), afresh.error());
    }
  }
}

// A one-shot save: a process unlocks the vault and saves one change at
// once, before the file's stamp can prove it unchanged since the unlock read
// it. Whatever happened to the file in between, the save refuses as a save
// that remembers nothing does, and writes nothing.
TEST(LoadSave, ASaveRightAfterAnUnlockStillFindsTheFileChangedUnderIt) {
  // Every stamp is taken ten seconds before the file's last change, so none
  // proves the file unchanged: the stored records are always compared.
  base::ScopedWallClock earlier([] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - 10s;
  });
  const struct {
    const char* name;
    std::function<void(VaultDir&)> change;
    std::string message;  // empty: whatever a save remembering nothing answers
  } cases[] = {
      {"a byte of a record flipped in place, the file's size and times put back",
       [](VaultDir& v) {
         struct stat st {};
         ASSERT_EQ(::stat(v.db().c_str(), &st), 0);
         auto store = vault::SqliteRecordStore::open(v.db());
         ASSERT_TRUE(store);
         auto stored = store->read();
         ASSERT_TRUE(stored && *stored);
         const vault::Bytes& ciphertext = (*stored)->records[1].ciphertext;
         std::string bytes = vault_test::read_bytes(v.db());
         const std::size_t at = bytes.find(std::string(ciphertext.begin(), ciphertext.end()));
         ASSERT_NE(at, std::string::npos);
         bytes[at + 3] ^= 1;
         vault_test::write_bytes(v.db(), bytes);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, v.db().c_str(), times, 0), 0);
         ASSERT_EQ(std::filesystem::file_size(v.db()), static_cast<std::uintmax_t>(st.st_size));
       },
       "完整性校验失败：记录缺失或被篡改"},
      {"an older copy of the vault put in its place",
       [](VaultDir& v) { std::filesystem::rename(v.file("older.sqlite"), v.db()); },
       "数据已在插件或其他入口更新；请刷新后重试"},
      {"another vault's database put in its place",
       [](VaultDir& v) {
         VaultDir other;
         ASSERT_TRUE(other.create());
         std::filesystem::copy_file(other.db(), v.db(), std::filesystem::copy_options::overwrite_existing);
       },
       "本地 Vault 已被替换，请重新解锁"},
      {"the file cut to half its length",
       [](VaultDir& v) { std::filesystem::resize_file(v.db(), std::filesystem::file_size(v.db()) / 2); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultDir v;
    ASSERT_TRUE(v.create());
    ASSERT_TRUE(v.service.save(small_memory(0), {}));
    std::filesystem::copy_file(v.db(), v.file("older.sqlite"));
    ASSERT_TRUE(v.service.save(small_memory(1), {}));

    VaultService one_shot(v.db());
    auto unlocked = one_shot.unlock_borrowed(password);
    ASSERT_TRUE(unlocked) << unlocked.error();
    domain::Snapshot next = **unlocked;
    next.entities[0].name = "Renamed";
    // The same vault unlocked beside it, made to remember nothing below.
    VaultService afresh(v.db());
    ASSERT_TRUE(afresh.unlock(password));

    c.change(v);
    const std::string bytes = vault_test::read_bytes(v.db());
    const auto files = vault_test::listing(v.dir.path());

    auto refused = one_shot.save(next, {});
    ASSERT_FALSE(refused);
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error(), c.message);
    }
    EXPECT_EQ(vault_test::read_bytes(v.db()), bytes);
    EXPECT_EQ(vault_test::listing(v.dir.path()), files);

    ServiceAccess::forget_stored(afresh);
    auto expected = afresh.save(next, {});
    ASSERT_FALSE(expected);
    EXPECT_EQ(refused.error(), expected.error());
    EXPECT_EQ(vault_test::read_bytes(v.db()), bytes);
  }
}

// A one-shot save that fails while its records are sealed or stored leaves
// the file as it was, and the vault still opens to the memory before it.
TEST(LoadSave, ASaveRightAfterAnUnlockThatFailsLeavesTheFileAsItWas) {
  base::ScopedWallClock earlier([] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - 10s;
  });
  // A field value nested deeper than any reader takes back, which only the
  // rules would have refused: the seal refuses it.
  auto too_deep = [](domain::Snapshot s) {
    domain::Field f = vault_test::text_field(s.entities[2], "f-deep", "layout", "");
    f.value_type = "json";
    f.value = base::json::Value::array();
    base::json::Value* inner = &f.value;
    for (int level = 1; level < 124; ++level) {
      inner->push_back(base::json::Value::array());
      inner = &(*inner)[0];
    }
    s.entities[2].fields.push_back(std::move(f));
    return s;
  };
  const struct {
    const char* name;
    std::function<std::expected<domain::Snapshot, std::string>(VaultService&, domain::Snapshot)> save;
    std::string message;
  } cases[] = {
      {"a record too deep to be read back",
       [&](VaultService& s, domain::Snapshot next) { return s.save_validated(too_deep(std::move(next)), {}); },
       std::string(vault::record_too_deep)},
      {"a vault that could not be backed up",
       [](VaultService& s, domain::Snapshot next) {
         vault::ScopedBackupLimit limit(256);
         return s.save(std::move(next), {});
       },
       "保存后的数据将超过加密备份上限 128 MiB，无法备份，已取消保存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultDir v;
    ASSERT_TRUE(v.create());
    ASSERT_TRUE(v.service.save(small_memory(0), {}));
    const std::string bytes = vault_test::read_bytes(v.db());
    const auto files = vault_test::listing(v.dir.path());

    VaultService one_shot(v.db());
    auto unlocked = one_shot.unlock_borrowed(password);
    ASSERT_TRUE(unlocked) << unlocked.error();
    domain::Snapshot next = **unlocked;
    next.entities[0].name = "Renamed";
    auto refused = c.save(one_shot, std::move(next));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.message);
    EXPECT_EQ(vault_test::read_bytes(v.db()), bytes);
    EXPECT_EQ(vault_test::listing(v.dir.path()), files);

    VaultService later(v.db());
    auto loaded = later.unlock(password);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(content_of(*loaded), content_of(small_memory(1)));
    EXPECT_EQ(loaded->revision, 1u);
  }
}

// A text written from the remembered memory is kept only for the memory it
// was written from, and goes with it.
TEST(LoadSave, AKeptTextBelongsToTheMemoryItWasWrittenFrom) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.save(small_memory(0), {}));
  const std::uint64_t first = v.service.memory_generation();
  v.service.keep_memory_text("form", first, "the memory");
  EXPECT_EQ(v.service.kept_memory_text("form").value_or("none"), "the memory");
  EXPECT_FALSE(v.service.kept_memory_text("other form"));
  // Loading the same records changes nothing.
  ASSERT_TRUE(v.service.load());
  EXPECT_EQ(v.service.memory_generation(), first);
  EXPECT_EQ(v.service.kept_memory_text("form").value_or("none"), "the memory");

  // A save: the text goes, and one written before it is not taken.
  domain::Snapshot next = v.service.load().value();
  next.entities[0].name = "Renamed";
  ASSERT_TRUE(v.service.save(std::move(next), {}));
  EXPECT_NE(v.service.memory_generation(), first);
  EXPECT_FALSE(v.service.kept_memory_text("form"));
  v.service.keep_memory_text("form", first, "the memory before");
  EXPECT_FALSE(v.service.kept_memory_text("form"));

  // A text taken out and handed back lends its room to the next one kept,
  // which is that text alone, whatever the room held before.
  const std::uint64_t now = v.service.memory_generation();
  v.service.keep_memory_text("form", now, std::string(5000, 'l'), {1, 2});
  auto taken = v.service.take_memory_text("form");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text.view(), std::string(5000, 'l'));
  EXPECT_EQ(taken->marks, (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(v.service.kept_memory_text("form"));
  v.service.recycle_memory_text(std::move(*taken));
  v.service.keep_memory_text("form", now, "short");
  EXPECT_EQ(v.service.kept_memory_text("form").value_or("none"), "short");
  EXPECT_EQ(v.service.take_memory_text("form")->marks, std::vector<std::size_t>{});

  // A lock lets it go, and the memory read after the unlock is another one.
  const std::uint64_t saved = v.service.memory_generation();
  v.service.keep_memory_text("form", saved, "the saved memory");
  ASSERT_TRUE(v.service.kept_memory_text("form"));
  v.service.lock();
  EXPECT_FALSE(v.service.kept_memory_text("form"));
  ASSERT_TRUE(v.service.unlock(password));
  EXPECT_FALSE(v.service.kept_memory_text("form"));
  EXPECT_NE(v.service.memory_generation(), saved);
}

TEST(LoadSave, TheValidationComesBeforeTheRevisionCheck) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  domain::Snapshot broken = small_memory(5);
  broken.entities[0].status = "active";
  auto saved = v.service.save(broken, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "无效资产状态");
}

// The snapshot's rules are checked while the rest of a save goes on; when
// they refuse, theirs is the answer whatever else is wrong, and the file is
// left as it was, byte for byte.
TEST(LoadSave, ASnapshotTheRulesRefuseWritesNothing) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.save(small_memory(0), {}));
  const auto file_bytes = [&] {
    std::ifstream in(v.service.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = file_bytes();
  struct Case {
    const char* name;
    std::uint64_t revision;
    bool drops_linked_entity;
  };
  const Case cases[] = {
      {"the stored revision", 1, false},
      {"an older revision", 0, false},
      {"a linked entity removed without consent", 1, true},
  };
  for (const Case& c : cases) {
    domain::Snapshot broken = small_memory(c.revision);
    broken.entities.back().status = "active";
    if (c.drops_linked_entity) {
      broken.entities.erase(broken.entities.begin());
      broken.relations.clear();
    }
    auto saved = v.service.save(broken, {});
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), "无效资产状态") << c.name;
    EXPECT_EQ(file_bytes(), before) << c.name;
  }
  auto loaded = v.service.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 1u);
}

// Work handed to a save runs beside the sealing on the snapshot as it is
// being stored, with the revision it is stored under, and is over when the
// save answers; a save refused by its first checks never starts it, and
// one refused by the rules it ran beside stores nothing.
TEST(LoadSave, WorkBesideTheSealingSeesTheSnapshotAsStored) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.save(small_memory(0), {}));
  const auto file_bytes = [&] {
    std::ifstream in(v.service.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Seen {
    int calls = 0;
    std::uint64_t revision = 0;
    std::uint64_t carried = 0;
    std::string content;
  };
  auto watch = [](Seen& seen) -> VaultService::Beside {
    return [&seen](const domain::Snapshot& s, std::uint64_t revision) {
      // Slow on purpose: the save must wait for it, not answer past it.
      std::this_thread::sleep_for(20ms);
      ++seen.calls;
      seen.revision = revision;
      seen.carried = s.revision;
      domain::Snapshot as_stored = s;
      as_stored.revision = revision;
      seen.content = content_of(std::move(as_stored));
    };
  };

  domain::Snapshot next = small_memory(1);
  next.entities[0].name = "Renamed \"引号\" \\ \u2028 😀";
  Seen saved_seen;
  auto saved = v.service.save_borrowed(next, {}, watch(saved_seen));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved_seen.calls, 1);
  EXPECT_EQ(saved_seen.revision, 2u);
  EXPECT_EQ(saved_seen.carried, 1u);  // the caller's, left as it was while sealed
  EXPECT_EQ(saved_seen.content, content_of(**saved));
  EXPECT_EQ((*saved)->revision, 2u);

  const std::string before = file_bytes();
  struct Case {
    const char* name;
    domain::Snapshot snapshot;
    std::string message;
    bool may_run;
  };
  domain::Snapshot broken = small_memory(2);
  broken.entities.back().status = "active";
  domain::Snapshot linked_gone = small_memory(2);
  linked_gone.entities.erase(linked_gone.entities.begin());
  linked_gone.relations.clear();
  const Case cases[] = {
      {"a stale revision", small_memory(1), "数据已在插件或其他入口更新；请刷新后重试", false},
      {"a linked entity removed", linked_gone, "实体仍有关系；需要明确确认解除关系后删除", false},
      {"a rule broken", broken, "无效资产状态", true},
  };
  for (const Case& c : cases) {
    Seen seen;
    auto refused = v.service.save_borrowed(c.snapshot, {}, watch(seen));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.message) << c.name;
    if (!c.may_run) EXPECT_EQ(seen.calls, 0) << c.name;
    EXPECT_EQ(file_bytes(), before) << c.name;
  }
  auto loaded = v.service.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 2u);
  EXPECT_EQ(content_of(*loaded), saved_seen.content);
}

TEST(LoadSave, TheStoredCloudSessionIsKept) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  domain::Snapshot carrying = small_memory(0);
  carrying.cloud_session = cloud::CloudSession("caller-token-0123456789", "caller@example.com", 1);
  auto saved = v.service.save(carrying, {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->cloud_session);
  auto loaded = v.service.load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->cloud_session);

  domain::Snapshot signed_in = *loaded;
  signed_in.cloud_session = cloud::CloudSession("stored-token-0123456789", "me@example.com", 1700000000000);
  store_directly(v.service, signed_in);
  carrying.revision = 1;
  auto again = v.service.save(carrying, {});
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->cloud_session);
  EXPECT_EQ(again->cloud_session->token.view(), "stored-token-0123456789");
  EXPECT_EQ(again->cloud_session->email, "me@example.com");
  EXPECT_EQ(again->cloud_session->expires_at, 1700000000000);
  auto reloaded = v.service.load();
  ASSERT_TRUE(reloaded && reloaded->cloud_session);
  EXPECT_EQ(reloaded->cloud_session->token.view(), "stored-token-0123456789");
}

TEST(LoadSave, ARefusedSaveStillCountsAsActivity) {
  vault_test::FakeIdleClock clock;
  VaultDir v;
  ASSERT_TRUE(v.create());
  ASSERT_TRUE(v.service.set_idle_minutes(5));
  clock.advance(4min);
  domain::Snapshot broken = small_memory(0);
  broken.relations[0].target_id = "nobody";
  ASSERT_FALSE(v.service.save(broken, {}));
  clock.advance(4min);
  EXPECT_TRUE(v.service.unlocked());
  EXPECT_TRUE(v.service.load());  // loading does not count
  clock.advance(1min);
  EXPECT_FALSE(v.service.unlocked());
}

TEST(LoadSave, AVaultReplacedUnderneathIsRefusedWithoutLocking) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  VaultDir other;
  ASSERT_TRUE(other.create());
  std::filesystem::copy_file(other.db(), v.db(), std::filesystem::copy_options::overwrite_existing);
  auto loaded = v.service.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "本地 Vault 已被替换，请重新解锁");
  EXPECT_TRUE(v.service.unlocked());
  auto saved = v.service.save(small_memory(0), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "本地 Vault 已被替换，请重新解锁");
}

TEST(LoadSave, AStoreWithoutAHeader) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  std::filesystem::remove(v.db());
  ASSERT_TRUE(vault::SqliteRecordStore::open(v.db()));
  auto loaded = v.service.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Vault 缺失库头");
}

// Another process commits a new revision while this one is about to save
// on top of the old one. Without the writer lock this save could read the
// old revision before that commit and then overwrite it; with the lock it
// waits, reads the new revision, and is refused.
TEST(LoadSave, ASaveWaitsForAnotherWriterAndSeesItsRevision) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  auto acquired = vault::WriterLock::acquire(v.db());
  ASSERT_TRUE(acquired);
  std::optional<vault::WriterLock> held(std::move(*acquired));

  std::expected<domain::Snapshot, std::string> result = std::unexpected(std::string("not run"));
  const std::uint64_t waits_before = vault::WriterLock::waits_begun();
  std::thread saver([&] { result = v.service.save(small_memory(0), {}); });
  // Once the saver is seen waiting for the lock, commit revision 1 as the
  // other process would, and let go.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (vault::WriterLock::waits_begun() == waits_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  if (vault::WriterLock::waits_begun() == waits_before) {
    held.reset();
    saver.join();
    FAIL() << "the saver never waited for the lock: " << (result ? "saved" : result.error());
  }
  domain::Snapshot theirs = small_memory(1);
  theirs.entities.pop_back();
  store_directly(v.service, theirs);
  held.reset();
  saver.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "数据已在插件或其他入口更新；请刷新后重试");
  auto loaded = v.service.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(content_of(*loaded), content_of(theirs));
}

// The lock lives in a file of its own beside the database, made on first
// use (mode 0600) and never in the way of the database itself.
TEST(WriterLockTest, ALockFileBesideTheDatabase) {
  vault_test::TempDir dir;
  const auto db = dir.path() / "nivar.sqlite";
  const auto lock_file = dir.path() / "nivar.sqlite-lock";
  EXPECT_EQ(vault::WriterLock::file_of(db), lock_file);

  auto first = vault::WriterLock::acquire(db);
  ASSERT_TRUE(first) << first.error();
  std::optional<vault::WriterLock> held(std::move(*first));
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_EQ(vault_test::mode_of(lock_file), 0600u);

  // Held by `held`: a second holder gives up after its wait.
  const std::uint64_t waits_before = vault::WriterLock::waits_begun();
  auto busy = vault::WriterLock::acquire(db, 30ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "无法启动存储事务");
  EXPECT_EQ(vault::WriterLock::waits_begun(), waits_before + 1);

  held.reset();
  auto free = vault::WriterLock::acquire(db, 30ms);
  ASSERT_TRUE(free) << free.error();
}

}  // namespace
