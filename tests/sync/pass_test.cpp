// The sync pass and adoption through a real WebDAV share (lighttpd): two
// vault directories, A and B, syncing one remote file. A forwarding proxy in
// front of the share lets a test act between a pass's download and its
// upload, or cut the upload's answer off.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "capture/golden_fixture.h"
#include "capture/operations.h"
#include "peers/http_peer.h"
#include "sync/configure.h"
#include "sync/pass.h"
#include "sync/remote.h"
#include "sync/webdav_server.h"
#include "vault/service_support.h"

using namespace vellamor;
using vault_test::entity;

namespace {

constexpr std::string_view file_name = "vellamor.nivar-backup.json";

sync::Config share(std::string url) {
  sync::Config c;
  c.url = std::move(url);
  c.username = sync_test::WebDavServer::user;
  c.password = sync_test::WebDavServer::password;
  return c;
}

// Every file of a directory, subdirectories included, with its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      out[std::filesystem::relative(entry.path(), dir).string()] = vault_test::read_bytes(entry.path());
  return out;
}

std::string outcome(const std::expected<sync::Status, std::string>& status) {
  if (!status) return status.error();
  std::string out = status->configured ? "synced" : "unconfigured";
  for (const auto& label : status->conflicts) out += " !" + label;
  return out;
}

// A vault in its own directory with sync set up for `url`.
struct Machine {
  vault_test::VaultDir dir;
  vault::VaultService& service = dir.service;

  explicit Machine(const std::string& url) {
    EXPECT_TRUE(dir.create());
    EXPECT_TRUE(sync::configure(service, share(url)));
  }
  std::uint64_t revision() {
    auto loaded = service.load();
    return loaded ? loaded->revision : ~0ull;
  }
  // The stored records, sorted by id, without the revision (which counts
  // this machine's saves).
  std::string content() {
    auto loaded = service.load();
    if (!loaded) return loaded.error();
    loaded->revision = 0;
    return vault_test::content_of(std::move(*loaded));
  }
  // Saves the stored memory changed by `edit`.
  void edit(const std::function<void(domain::Snapshot&)>& change) {
    auto loaded = service.load();
    ASSERT_TRUE(loaded) << loaded.error();
    change(*loaded);
    auto saved = service.save(std::move(*loaded), {});
    ASSERT_TRUE(saved) << saved.error();
  }
  void add(std::string id, std::string name) {
    edit([&](domain::Snapshot& s) { s.entities.push_back(entity(id, name)); });
  }
  void rename(std::string_view id, std::string name) {
    edit([&](domain::Snapshot& s) {
      for (auto& e : s.entities)
        if (e.id == id) e.name = name;
    });
  }
  std::optional<std::string> last_sync() {
    auto state = sync::read(service);
    return state && *state ? (*state)->last_sync : std::nullopt;
  }
};

// A forwarding proxy in front of the share: `before_put` runs before an
// upload is passed on; with `cut_put` the upload is passed on and its answer
// is never given (the connection closes).
struct Proxy {
  std::string upstream;
  std::mutex mutex;
  std::function<void()> before_put;
  bool cut_put = false;
  peers::Server server{[this](const peers::Request& r) { return forward(r); }};

  explicit Proxy(std::string to) : upstream(std::move(to)) {}
  std::string url(std::string_view path) const { return server.url() + "/" + std::string(path); }

  peers::Reply forward(const peers::Request& in) {
    std::function<void()> hook;
    bool cut = false;
    if (in.method == "PUT") {
      std::lock_guard lock(mutex);
      hook = std::exchange(before_put, nullptr);
      cut = std::exchange(cut_put, false);
    }
    if (hook) hook();
    auto client = base::http::Client::make({});
    if (!client) return {.status = 599};
    base::http::Request out(in.method, upstream + in.target);
    for (const char* name : {"Authorization", "If-Match", "If-None-Match", "Accept-Encoding"})
      if (auto value = in.header(name)) out.header(name, *value);
    if (in.method == "PUT") out.text(in.body, in.header("Content-Type").value_or("application/json"));
    auto reply = client->send(std::move(out));
    if (!reply) return {.status = 599};
    peers::Reply back{.status = reply->status()};
    if (auto etag = reply->header("ETag")) back.headers.emplace_back("ETag", std::string(*etag));
    auto body = reply->read_all(sync::max_remote_bytes);
    if (body) back.body = std::move(*body);
    back.close = cut;
    return back;
  }
};

struct PassTest : ::testing::Test {
  sync_test::WebDavServer dav;
  void SetUp() override { ASSERT_TRUE(dav.ok()) << dav.log(); }
  std::string remote_url() const { return dav.url(file_name); }
  std::filesystem::path remote_file() const { return dav.file(file_name); }

  // B joins A's vault: its own vault meets A's remote file, then adopts it.
  void join(Machine& a, Machine& b) {
    ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
    ASSERT_EQ(outcome(sync::run(b.service, std::nullopt)), "REMOTE_VAULT_DIFFERENT");
    ASSERT_EQ(outcome(sync::adopt(b.service, vault_test::password)), "synced");
  }
};

TEST_F(PassTest, TwoMachinesJoinMergeAndKeepUndoAcrossQuietPasses) {
  Machine a(remote_url());
  ASSERT_TRUE(a.service.save(golden::memory(0), {}));
  // A's first pass creates the remote file and leaves A's vault alone.
  const auto before_first = files_of(a.dir.dir.path());
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_TRUE(std::filesystem::exists(remote_file()));
  auto after_first = files_of(a.dir.dir.path());
  after_first.erase("nivar.sync");
  auto without_state = before_first;
  without_state.erase("nivar.sync");
  EXPECT_EQ(after_first, without_state) << "the first upload writes only the State";
  EXPECT_TRUE(a.last_sync());

  // B adopts A's vault with A's password.
  Machine b(remote_url());
  ASSERT_EQ(outcome(sync::run(b.service, std::nullopt)), "REMOTE_VAULT_DIFFERENT");
  auto adopted = sync::adopt(b.service, vault_test::password);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_TRUE(adopted->last_sync && adopted->conflicts.empty());
  EXPECT_EQ(b.content(), a.content());
  const auto b_revision = b.revision();
  ASSERT_EQ(outcome(sync::run(b.service, std::nullopt)), "synced");
  EXPECT_EQ(b.revision(), b_revision) << "nothing to merge after adopting";

  // Edits on both sides meet after two passes.
  a.add("e-from-a", "A 的新服务");
  b.add("e-from-b", "B 的新服务");
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  ASSERT_EQ(outcome(sync::run(b.service, std::nullopt)), "synced");
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(a.content(), b.content());
  EXPECT_NE(a.content().find("e-from-b"), std::string::npos);
  EXPECT_NE(b.content().find("e-from-a"), std::string::npos);

  // A proposal staged and confirmed, then passes that find nothing to store
  // locally: the revision stays, so the confirm can still be undone.
  std::string proposal_id;
  capture::Proposal reviewed;
  {
    auto loaded = a.service.load();
    auto captured = capture::begin_text_capture(std::move(*loaded), golden::kText, "text");
    ASSERT_TRUE(captured);
    auto saved = a.service.save(std::move(captured->snapshot), {});
    ASSERT_TRUE(saved);
    const std::string capture_id = saved->captures.back().id;
    auto staged = capture::stage_proposal(std::move(*saved), capture_id, golden::proposal(), "qwen3.5:4b-q4_K_M");
    ASSERT_TRUE(staged) << staged.error();
    auto stored = a.service.save(std::move(staged->snapshot), {});
    ASSERT_TRUE(stored) << stored.error();
    proposal_id = stored->proposals.back().id;
    reviewed = stored->proposals.back().content;
  }

  {
    auto loaded = a.service.load();
    auto confirmed = capture::confirm_proposal(std::move(*loaded), proposal_id, reviewed);
    ASSERT_TRUE(confirmed) << confirmed.error();
    auto saved = a.service.save(std::move(confirmed->snapshot), confirmed->unlink_ids);
    ASSERT_TRUE(saved) << saved.error();
  }
  const auto confirmed_revision = a.revision();
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(a.revision(), confirmed_revision);
  auto loaded = a.service.load();
  auto undone = capture::undo_proposal(std::move(*loaded), proposal_id);
  ASSERT_TRUE(undone) << undone.error();
  auto saved = a.service.save(std::move(undone->snapshot), undone->unlink_ids);
  EXPECT_TRUE(saved) << saved.error();
}

// Once a pass has found both sides equal to the baseline, later passes know
// the remote file by its bytes; a change to any of its bytes, or to the
// local vault, still goes through the whole pass.
TEST_F(PassTest, APassInStepStillSeesEveryChange) {
  Machine a(remote_url());
  a.add("e-a", "A");
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  const std::string remote_in_step = vault_test::read_bytes(remote_file());

  // The share's file replaced through the share, as another machine would.
  auto replace_remote = [&](const std::string& text) {
    auto http = sync::client();
    ASSERT_TRUE(http);
    auto copy = sync::remote(*http, share(remote_url()));
    ASSERT_TRUE(copy && *copy);
    ASSERT_TRUE(sync::put(*http, share(remote_url()), text, (*copy)->etag));
  };

  // One byte of a record's ciphertext changed, the text still well formed.
  std::string tampered = remote_in_step;
  const std::size_t at = tampered.find("\"ciphertext\":[", tampered.find("\"records\":[")) + 14;
  const std::size_t digits = tampered.find_first_not_of("0123456789", at);
  tampered.replace(at, digits - at, std::to_string((std::stoi(tampered.substr(at, digits - at)) + 1) % 256));
  replace_remote(tampered);
  const auto before = files_of(a.dir.dir.path());
  const auto revision = a.revision();
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "完整性校验失败：记录缺失或被篡改");
  EXPECT_EQ(files_of(a.dir.dir.path()), before);

  // The same bytes back: nothing to do, nothing stored or uploaded.
  replace_remote(remote_in_step);
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(vault_test::read_bytes(remote_file()), remote_in_step);
  EXPECT_EQ(a.revision(), revision);

  // A local change is uploaded.
  a.rename("e-a", "A 改过");
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_NE(vault_test::read_bytes(remote_file()), remote_in_step);
  Machine b(remote_url());
  join(a, b);
  EXPECT_NE(b.content().find("A 改过"), std::string::npos);
}

// A pass works from the State as stored, not from the one the vault service
// keeps: settings another process of the same vault stored in between take
// effect at once.
TEST_F(PassTest, APassUsesTheStateAnotherProcessStored) {
  Machine a(remote_url());
  a.add("e-a", "A");
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  const std::string remote_in_step = vault_test::read_bytes(remote_file());

  const pid_t child = ::fork();
  if (child == 0) {
    vault::VaultService own(a.dir.db());
    const bool done = own.unlock(vault_test::password) && sync::configure(own, share(dav.url("elsewhere.json")));
    ::_exit(done ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);

  // Another address forgets the baseline: the pass uploads to it.
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_TRUE(std::filesystem::exists(dav.file("elsewhere.json")));
  EXPECT_EQ(vault_test::read_bytes(remote_file()), remote_in_step);
  auto shown = sync::status(a.service);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->url, dav.url("elsewhere.json"));
}

TEST_F(PassTest, ConflictsWaitForAStrategyThenKeepCopies) {
  Machine a(remote_url());
  a.add("e-shared", "共用");
  Machine b(remote_url());
  join(a, b);

  a.rename("e-shared", "A 改的名字");
  b.rename("e-shared", "B 改的名字");
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");

  // No strategy: the labels are stored and answered, nothing else written.
  const auto remote_before = vault_test::read_bytes(remote_file());
  const auto b_revision = b.revision();
  const auto b_last_sync = b.last_sync();
  EXPECT_EQ(outcome(sync::run(b.service, std::nullopt)), "synced !B 改的名字");
  EXPECT_EQ(outcome(sync::status(b.service)), "synced !B 改的名字");
  EXPECT_EQ(vault_test::read_bytes(remote_file()), remote_before);
  EXPECT_EQ(b.revision(), b_revision);
  EXPECT_EQ(b.last_sync(), b_last_sync);
  EXPECT_FALSE(std::filesystem::exists(b.dir.file("sync-conflicts")));

  // "local": a pair of copies, the remote takes the local version.
  EXPECT_EQ(outcome(sync::run(b.service, "local")), "synced");
  const auto copies = vault_test::listing(b.dir.file("sync-conflicts"));
  ASSERT_EQ(copies.size(), 2u);
  const std::string stem = copies.begin()->substr(0, 36);
  EXPECT_EQ(copies, (std::set<std::string>{stem + "-local.json", stem + "-remote.json"}));
  for (const auto& name : copies) EXPECT_EQ(vault_test::mode_of(b.dir.file("sync-conflicts") / name), 0600u);
  EXPECT_EQ(vault_test::read_bytes(b.dir.file("sync-conflicts") / (stem + "-remote.json")), remote_before);
  EXPECT_EQ(b.revision(), b_revision) << "the merge is the local side";
  EXPECT_EQ(outcome(sync::status(b.service)), "synced");

  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(a.content(), b.content());
  EXPECT_NE(a.content().find("B 改的名字"), std::string::npos);

  // "remote" on the next conflict: the local side takes the remote version.
  a.rename("e-shared", "A 再改");
  b.rename("e-shared", "B 再改");
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(outcome(sync::run(b.service, "remote")), "synced");
  EXPECT_EQ(b.content(), a.content());
  EXPECT_EQ(vault_test::listing(b.dir.file("sync-conflicts")).size(), 4u);
}

TEST_F(PassTest, AMergeThatBreaksTheRulesTakesTheWholeChosenSide) {
  for (const std::string strategy : {"remote", "local"}) {
    SCOPED_TRACE(strategy);
    sync_test::WebDavServer dav;
    ASSERT_TRUE(dav.ok());
    Machine a(dav.url(file_name));
    a.add("e-a", "A");
    a.add("e-b", "B");
    Machine b(dav.url(file_name));
    join(a, b);
    // A removes e-b; B links e-a to it, leaving e-b itself unchanged.
    a.edit([](domain::Snapshot& s) { std::erase_if(s.entities, [](const auto& e) { return e.id == "e-b"; }); });
    ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
    b.edit([](domain::Snapshot& s) { s.relations.push_back(vault_test::relation("r-1", "e-a", "e-b")); });
    const std::string broken = "synced !关联或提案冲突：关系引用了不存在的实体";
    EXPECT_EQ(outcome(sync::run(b.service, std::nullopt)), broken);

    const auto remote_before = vault_test::read_bytes(dav.file(file_name));
    const auto b_revision = b.revision();
    const auto b_before = b.content();
    EXPECT_EQ(outcome(sync::run(b.service, strategy)), "synced");
    if (strategy == "remote") {
      EXPECT_EQ(vault_test::read_bytes(dav.file(file_name)), remote_before) << "nothing uploaded";
      EXPECT_EQ(b.content(), a.content()) << "the local vault takes the remote records";
    } else {
      EXPECT_NE(vault_test::read_bytes(dav.file(file_name)), remote_before) << "the local side uploaded";
      EXPECT_EQ(b.revision(), b_revision) << "the local vault is not written";
      ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
      EXPECT_EQ(a.content(), b_before);
    }
  }
}

TEST_F(PassTest, AnUploadBetweenDownloadAndUploadEndsThePassAndTheNextRepairsIt) {
  Proxy proxy(dav.url(""));
  ASSERT_TRUE(proxy.server.ok());
  proxy.upstream.pop_back();  // no trailing "/": the target brings its own
  Machine a(remote_url());
  Machine b(proxy.url(file_name));
  join(a, b);

  b.add("e-from-b", "B 的");
  const auto b_revision = b.revision();
  const auto b_last_sync = b.last_sync();
  proxy.before_put = [&] {
    a.add("e-from-a", "A 的");
    EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  };
  EXPECT_EQ(outcome(sync::run(b.service, std::nullopt)), "远端又有更新，请重试同步");
  EXPECT_EQ(b.revision(), b_revision);
  EXPECT_EQ(b.last_sync(), b_last_sync);

  ASSERT_EQ(outcome(sync::run(b.service, std::nullopt)), "synced");
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(a.content(), b.content());
  EXPECT_NE(b.content().find("e-from-a"), std::string::npos);
  EXPECT_NE(a.content().find("e-from-b"), std::string::npos);
}

TEST_F(PassTest, APassCutOffAfterItsUploadIsFinishedByTheNext) {
  Proxy proxy(dav.url(""));
  ASSERT_TRUE(proxy.server.ok());
  proxy.upstream.pop_back();
  Machine a(remote_url());
  Machine b(proxy.url(file_name));
  join(a, b);

  a.add("e-from-a", "A 的");
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  b.add("e-from-b", "B 的");
  const auto b_revision = b.revision();
  const auto b_last_sync = b.last_sync();
  proxy.cut_put = true;
  EXPECT_EQ(outcome(sync::run(b.service, std::nullopt)), "上传未确认，稍后自动重试");
  EXPECT_EQ(b.revision(), b_revision) << "the local write comes after the upload";
  EXPECT_EQ(b.last_sync(), b_last_sync);

  // The remote already holds the merge: the next pass stores it locally and
  // uploads nothing.
  const auto remote_after_cut = vault_test::read_bytes(remote_file());
  ASSERT_EQ(outcome(sync::run(b.service, std::nullopt)), "synced");
  EXPECT_EQ(vault_test::read_bytes(remote_file()), remote_after_cut);
  EXPECT_EQ(b.revision(), b_revision + 1);
  EXPECT_NE(b.content().find("e-from-a"), std::string::npos);
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_EQ(a.content(), b.content());
}

TEST_F(PassTest, ADeletedRemoteStopsUploadsUntilSyncIsSetUpAgain) {
  Machine a(remote_url());
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  ASSERT_TRUE(std::filesystem::remove(remote_file()));
  for (int pass = 0; pass < 2; ++pass)
    EXPECT_EQ(outcome(sync::run(a.service, "local")), "远端文件被删除，已暂停上传；重新连接后可创建新副本");
  EXPECT_FALSE(std::filesystem::exists(remote_file()));

  ASSERT_TRUE(a.service.clear_sync());
  ASSERT_TRUE(sync::configure(a.service, share(remote_url())));
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  EXPECT_TRUE(std::filesystem::exists(remote_file()));
}

TEST_F(PassTest, RefusalsBeforeAnythingIsWritten) {
  vault_test::VaultDir plain;
  ASSERT_TRUE(plain.create());
  // Not configured: the pass answers the unconfigured status.
  EXPECT_EQ(outcome(sync::run(plain.service, std::nullopt)), "unconfigured");
  EXPECT_EQ(outcome(sync::adopt(plain.service, vault_test::password)), "请先配置 WebDAV");

  Machine a(remote_url());
  for (const char* strategy : {"Local", "REMOTE", "", "both"})
    EXPECT_EQ(outcome(sync::run(a.service, std::string(strategy))), "冲突选择无效") << strategy;
  EXPECT_EQ(outcome(sync::adopt(a.service, vault_test::password)), "远端尚无记忆库");
  EXPECT_FALSE(std::filesystem::exists(remote_file()));

  a.service.lock();
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "Vault 已锁定");
  EXPECT_EQ(outcome(sync::run(a.service, "bad")), "Vault 已锁定");
}

TEST_F(PassTest, AnIdleVaultIsRefusedWithoutLockingIt) {
  vault_test::FakeIdleClock clock;
  Machine a(remote_url());
  ASSERT_TRUE(a.service.set_idle_minutes(5));
  clock.advance(std::chrono::minutes(6));
  EXPECT_EQ(outcome(sync::run(a.service, std::nullopt)), "Vault 已锁定");
  EXPECT_FALSE(std::filesystem::exists(remote_file()));
  EXPECT_TRUE(a.service.expire_if_idle()) << "the pass left the expired key for the next activity check to wipe";
}

TEST_F(PassTest, AdoptingWithAWrongPasswordChangesNothingOnDisk) {
  Machine a(remote_url());
  a.add("e-a", "A");
  Machine b(remote_url());
  b.add("e-b", "B");
  ASSERT_EQ(outcome(sync::run(a.service, std::nullopt)), "synced");
  ASSERT_EQ(outcome(sync::run(b.service, std::nullopt)), "REMOTE_VAULT_DIFFERENT");
  const auto before = files_of(b.dir.dir.path());
  const auto status_before = outcome(sync::status(b.service));
  EXPECT_EQ(outcome(sync::adopt(b.service, "not the password of A")), "认证失败：密码错误或数据被篡改");
  EXPECT_EQ(files_of(b.dir.dir.path()), before);
  EXPECT_EQ(outcome(sync::status(b.service)), status_before);
  EXPECT_NE(b.content().find("e-b"), std::string::npos);
}

}  // namespace
