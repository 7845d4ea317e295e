// Sync against each WebDAV server users run (lighttpd, nginx, Apache with
// digest and with default ETags, rclone), turn by turn and with two passes
// forced to collide at a relay: an edit either reaches both vaults, or a
// pass lists it as a conflict, or the pass refuses the server; it is never
// gone without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peers/relay.h"
#include "sync/remote.h"
#include "sync/state.h"
#include "sync/two_devices.h"
#include "vault/sealed.h"

using namespace vellamor;

namespace servers_test {

using sync_test::Device;
using sync_test::Kind;
using sync_test::remote_name;
using sync_test::WebDavServer;

const std::string refused(sync::msg_conditions_ignored);

bool honours_conditions(Kind kind) { return kind != Kind::nginx && kind != Kind::rclone; }

std::string origin_of(const WebDavServer& dav) {
  std::string url = dav.url("");
  url.pop_back();
  return url;
}

std::string joined(const std::vector<std::string>& answers) {
  std::string out;
  for (const auto& a : answers) out += (out.empty() ? "" : " | ") + a;
  return out;
}

struct ServerTest : ::testing::TestWithParam<Kind> {
  WebDavServer dav{GetParam()};
  peers::Relay relay{origin_of(dav)};
  void SetUp() override {
    ASSERT_TRUE(dav.ok()) << sync_test::name_of(GetParam()) << ": " << dav.log();
    ASSERT_TRUE(relay.ok());
  }
  std::string url() const { return relay.url(remote_name); }
  std::set<std::string> files_on_server() const { return vault_test::listing(dav.file("")); }
};

// The check of the server's conditions: honoured on lighttpd and Apache,
// ignored on nginx and rclone; either way it leaves no file behind.
TEST_P(ServerTest, TheCheckOfConditionsNamesTheServerAndCleansUp) {
  auto http = sync::client();
  ASSERT_TRUE(http);
  auto checked = sync::check_conditions(*http, sync_test::share_at(dav.url(remote_name)));
  if (honours_conditions(GetParam())) EXPECT_TRUE(checked) << checked.error();
  else EXPECT_EQ(checked ? std::string("honoured") : checked.error(), refused);
  EXPECT_TRUE(files_on_server().empty());
}

// Passes in turn on both devices after edits on both: every edit reaches
// both vaults; a server that ignores the conditions is refused at the first
// pass, which leaves nothing on it and records nothing.
TEST_P(ServerTest, TurnByTurnEveryEditReachesBothVaultsOrTheServerIsRefused) {
  Device a(url());
  Device b(url());
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_TRUE(a.add("e-base", "共用"));
  if (!honours_conditions(GetParam())) {
    EXPECT_EQ(a.pass(), refused);
    EXPECT_TRUE(files_on_server().empty());
    auto state = sync::read(a.service);
    ASSERT_TRUE(state && *state);
    EXPECT_FALSE((*state)->baseline || (*state)->last_sync || (*state)->checked);
    return;
  }
  ASSERT_EQ(sync_test::join(a, b), "synced | REMOTE_VAULT_DIFFERENT | synced");
  for (int round = 0; round < 2; ++round) {
    const std::string n = std::to_string(round);
    ASSERT_TRUE(a.add("e-a" + n, "A" + n));
    ASSERT_TRUE(b.add("e-b" + n, "B" + n));
    ASSERT_TRUE(a.rename("e-base", "A 改" + n));
    EXPECT_EQ(a.pass(), "synced");
    EXPECT_EQ(b.pass(), "synced");
  }
  EXPECT_EQ(a.pass(), "synced");
  EXPECT_EQ(a.content(), b.content());
  for (const char* id : {"e-a0", "e-a1", "e-b0", "e-b1", "A 改1"}) EXPECT_TRUE(b.holds(id)) << id;
  EXPECT_EQ(files_on_server(), std::set<std::string>{std::string(remote_name)}) << "the check left nothing";
}

// Both devices' passes held at the relay, downloads and uploads released
// together: distinct edits end in both vaults, edits of one record end in a
// listed conflict; on a server that ignores the conditions both passes are
// refused and nothing is written.
TEST_P(ServerTest, ForcedRacesLoseNoEdit) {
  Device a(url());
  Device b(url());
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_TRUE(a.add("e-base", "共用"));
  if (!honours_conditions(GetParam())) {
    ASSERT_TRUE(b.add("e-b", "B"));
    const auto [from_a, from_b] = sync_test::race(a, b, relay);
    EXPECT_EQ(from_a, refused);
    EXPECT_EQ(from_b, refused);
    EXPECT_TRUE(files_on_server().empty());
    return;
  }
  ASSERT_EQ(sync_test::join(a, b), "synced | REMOTE_VAULT_DIFFERENT | synced");
  const std::vector<std::string> allowed = {"synced", std::string(sync::msg_remote_changed)};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    ASSERT_TRUE(a.add("e-a" + n, "A" + n));
    ASSERT_TRUE(b.add("e-b" + n, "B" + n));
    const auto [from_a, from_b] = sync_test::race(a, b, relay);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), from_a), allowed.end()) << from_a;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), from_b), allowed.end()) << from_b;
    const auto after = sync_test::settle(a, b);
    EXPECT_EQ(after.back(), "synced") << joined(after);
    for (Device* d : {&a, &b})
      for (const std::string& id : {"e-a" + n, "e-b" + n}) EXPECT_TRUE(d->holds(id)) << id << " " << joined(after);
  }

  // One record renamed on both sides at once: a conflict is listed.
  ASSERT_TRUE(a.rename("e-base", "A 的名字"));
  ASSERT_TRUE(b.rename("e-base", "B 的名字"));
  const auto [from_a, from_b] = sync_test::race(a, b, relay);
  std::vector<std::string> answers = {from_a, from_b};
  for (const auto& more : sync_test::settle(a, b)) answers.push_back(more);
  const std::string all = joined(answers);
  const bool listed = all.find("!A 的名字") != std::string::npos || all.find("!B 的名字") != std::string::npos;
  EXPECT_TRUE(listed) << all;
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTest, ::testing::ValuesIn(sync_test::every_kind),
                         [](const auto& info) { return std::string(sync_test::name_of(info.param)); });

// rclone stores an upload conditioned on a version the file no longer has,
// answering 201 Created: the upload is refused as from a server that
// ignores the conditions.
TEST(RcloneTest, ACreatedAnswerToAnUploadOnAVersionIsRefused) {
  WebDavServer dav(Kind::rclone);
  ASSERT_TRUE(dav.ok()) << dav.log();
  auto http = sync::client();
  ASSERT_TRUE(http);
  const auto config = sync_test::share_at(dav.url(remote_name));
  ASSERT_TRUE(sync::put(*http, config, "{}", std::nullopt));
  auto sent = sync::put(*http, config, "{}", std::string("\"not-its-version\""));
  EXPECT_EQ(sent ? std::string("stored") : sent.error(), refused);
}

// An upload that another machine's write replaced on a server that named no
// version after it (here lighttpd behind a relay that drops the ETag of an
// upload's answer, the file then replaced as a server that tested both
// uploads' conditions together would): the next pass merges it again as this
// side's edit, so it reaches both vaults.
TEST(UnconfirmedUploadTest, AnUploadOverwrittenUnseenIsMergedAgain) {
  WebDavServer dav;
  ASSERT_TRUE(dav.ok()) << dav.log();
  peers::Relay relay(origin_of(dav));
  relay.drop_upload_etags(true);
  Device a(dav.url(remote_name));
  Device b(relay.url(remote_name));
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_TRUE(a.add("e-base", "共用"));
  ASSERT_TRUE(a.add("e-gone", "B 删掉的"));
  ASSERT_EQ(sync_test::join(a, b), "synced | REMOTE_VAULT_DIFFERENT | synced");
  const auto remote_file = dav.file(remote_name);
  const std::string before = vault_test::read_bytes(remote_file);
  // The share's file replaced through the share, as another machine would.
  auto replace_remote = [&](const std::string& text) {
    auto http = sync::client();
    ASSERT_TRUE(http);
    const auto config = sync_test::share_at(dav.url(remote_name));
    auto copy = sync::remote(*http, config);
    ASSERT_TRUE(copy && *copy);
    ASSERT_TRUE(sync::put(*http, config, text, (*copy)->etag));
  };

  // A's pass stores its edit; the file is then put back as it was, as if
  // A's upload had not landed yet.
  ASSERT_TRUE(a.add("e-a", "A 的"));
  ASSERT_EQ(a.pass(), "synced");
  const std::string from_a = vault_test::read_bytes(remote_file);
  replace_remote(before);
  // B's pass uploads its edits over the file it downloaded...
  ASSERT_TRUE(b.add("e-b", "B 的"));
  ASSERT_TRUE(b.rename("e-base", "B 改的"));
  ASSERT_TRUE(b.edit([](domain::Snapshot& s) {
    std::erase_if(s.entities, [](const auto& e) { return e.id == "e-gone"; });
  }));
  ASSERT_EQ(b.pass(), "synced");
  auto state = sync::read(b.service);
  ASSERT_TRUE(state && *state && (*state)->unconfirmed);
  // ...and A's upload lands after it, replacing it.
  replace_remote(from_a);

  EXPECT_EQ(b.pass(), "synced");
  EXPECT_EQ(a.pass(), "synced");
  EXPECT_EQ(b.pass(), "synced");
  EXPECT_EQ(a.content(), b.content());
  for (const char* kept : {"e-a", "e-b", "B 改的"}) EXPECT_TRUE(a.holds(kept)) << kept;
  EXPECT_FALSE(a.holds("e-gone"));
  state = sync::read(b.service);
  ASSERT_TRUE(state && *state);
  EXPECT_FALSE((*state)->unconfirmed) << "a pass that found the server holding its merge";
}

// A State as the earlier build wrote it (no check remembered, no upload
// waiting to be seen) keeps working: the next pass checks the server once
// and syncs; a State with nothing waiting is written in that form again.
TEST(EarlierStateTest, AStateOfTheEarlierFormKeepsSyncing) {
  WebDavServer dav;
  ASSERT_TRUE(dav.ok()) << dav.log();
  Device a(dav.url(remote_name));
  Device b(dav.url(remote_name));
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_TRUE(a.add("e-base", "共用"));
  ASSERT_EQ(sync_test::join(a, b), "synced | REMOTE_VAULT_DIFFERENT | synced");

  // The earlier form, sealed as that build sealed it.
  auto state = sync::read(a.service);
  ASSERT_TRUE(state && *state);
  sync::State earlier = **state;
  ASSERT_TRUE(earlier.checked);
  earlier.checked.reset();
  earlier.unconfirmed.reset();
  const std::string text = base::json::to_compact(earlier);
  ASSERT_EQ(text.find("\"checked\""), std::string::npos);
  ASSERT_EQ(text.rfind("{\"config\":", 0), 0u);
  ASSERT_TRUE(text.ends_with(",\"conflicts\":[]}")) << text.substr(text.size() - 40);
  ASSERT_TRUE(a.service.seal_local(
      vault::sync_record, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));

  ASSERT_TRUE(a.add("e-a", "A 的"));
  ASSERT_TRUE(b.add("e-b", "B 的"));
  EXPECT_EQ(a.pass(), "synced");
  EXPECT_EQ(b.pass(), "synced");
  EXPECT_EQ(a.pass(), "synced");
  EXPECT_EQ(a.content(), b.content());
  EXPECT_TRUE(a.holds("e-b"));
  state = sync::read(a.service);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->checked, dav.url(remote_name));

  // Round trip of a State with an upload waiting to be seen.
  sync::State waiting = **state;
  waiting.unconfirmed = sync::replaced(*waiting.baseline, domain::Snapshot{});
  auto back = base::json::from_text<sync::State>(base::json::to_compact(waiting));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->unconfirmed);
  EXPECT_EQ(base::json::to_compact(*back), base::json::to_compact(waiting));
}

}  // namespace servers_test

namespace servers_test {

// The check's file: beside the remote file on the same server, never the
// remote file itself (nor another host when the address names none but the
// server), created, tried twice and deleted.
TEST(CheckTest, TheCheckUsesAFileOfItsOwnBesideTheRemoteFile) {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::set<std::string> files;
  peers::Server server([&](const peers::Request& r) -> peers::Reply {
    std::lock_guard lock(mutex);
    seen.push_back(r.method + " " + r.target);
    if (r.method == "DELETE") return {.status = files.erase(r.path) ? 204 : 404};
    if (r.header("If-Match") || files.contains(r.path)) return {.status = 412};
    files.insert(r.path);
    return {.status = 201};
  });
  ASSERT_TRUE(server.ok());
  auto http = sync::client();
  ASSERT_TRUE(http);
  const std::pair<std::string, std::string> cases[] = {
      {"/dav/vellamor.nivar-backup.json", "/dav/vellamor.nivar-backup.json.check-"},
      {"", "/vellamor.check-"},
  };
  for (const auto& [path, stem] : cases) {
    seen.clear();
    auto checked = sync::check_conditions(*http, sync_test::share_at(server.url() + path));
    EXPECT_TRUE(checked) << checked.error();
    ASSERT_EQ(seen.size(), 4u) << path;
    const std::string target = seen[0].substr(4);
    EXPECT_TRUE(target.starts_with(stem) && target.size() == stem.size() + 16) << target;
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT " + target, "PUT " + target, "PUT " + target, "DELETE " + target}));
    EXPECT_TRUE(files.empty());
  }
}

}  // namespace servers_test

namespace servers_test {

// A download caught in another machine's write (a weak ETag, a payload cut
// short) and an upload answered 423 Locked are tried once more: the pass
// completes; caught twice, the pass ends with the message of the second.
TEST(RetryTest, ATransientAnswerIsTriedOnceMore) {
  WebDavServer dav;
  ASSERT_TRUE(dav.ok()) << dav.log();
  std::string origin = dav.url("");
  origin.pop_back();
  peers::Relay relay(origin);
  Device a(dav.url(remote_name));
  Device b(relay.url(remote_name));
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(sync_test::join(a, b), "synced | REMOTE_VAULT_DIFFERENT | synced");
  sync::testing::ScopedRetryPause quick(std::chrono::milliseconds(1));
  using Spoil = peers::Relay::Spoil;
  const struct {
    Spoil how;
    std::string twice;
  } cases[] = {
      {Spoil::weak_etag, std::string(sync::msg_weak_etag)},
      {Spoil::torn, "远端不是澄页加密备份"},
      {Spoil::locked, sync::upload_status_message(423)},
  };
  int round = 0;
  for (const auto& c : cases) {
    for (int times : {1, 2}) {
      const std::string id = "e-" + std::to_string(round++);
      ASSERT_TRUE(a.add(id, "A"));
      ASSERT_EQ(a.pass(), "synced");
      ASSERT_TRUE(b.add(id + "-b", "B"));
      relay.spoil(std::string(remote_name), c.how, times);
      EXPECT_EQ(b.pass(), times == 1 ? "synced" : c.twice) << static_cast<int>(c.how) << " " << times;
      relay.spoil(std::string(remote_name), c.how, 0);
      ASSERT_EQ(b.pass(), "synced");
      EXPECT_TRUE(b.holds(id));
    }
  }
}

}  // namespace servers_test
