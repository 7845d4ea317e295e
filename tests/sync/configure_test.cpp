// Configuring sync: the address and length checks, what a new setting keeps
// of the stored State, and the self-hosted set-up from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "sync/configure.h"
#include "vault/sealed.h"
#include "vault/service_support.h"

using namespace vellamor;

namespace {

// Expected both for an address refused for its scheme, host, user part, query or fragment and for
// a user name or password over its limit. An empty address, or one without a scheme, gets a
// different message.
constexpr std::string_view long_message = "WebDAV 需要 HTTPS；本机可用 HTTP。填写不含账号密码的文件地址。";

// Leaves kind at its default, which the stored States below show as "webdav"; tests of the server
// kind set it afterwards.
sync::Config webdav(std::string url, std::string username = "me", std::string password = "pw-1") {
  sync::Config c;
  c.url = std::move(url);
  c.username = std::move(username);
  c.password = std::move(password);
  return c;
}

// GoogleTest builds a new fixture for each test, so no State carries over from one test to
// another. Within a test the vault is shared by its cases.
struct ConfigureTest : ::testing::Test {
  vault_test::VaultDir vault;
  void SetUp() override { ASSERT_TRUE(vault.create()); }

  // The stored State written out, or "none".
  std::string stored() {
    // An error, an absent State and a stored one all become text, so one comparison covers the
    // three and a failure prints what was there.
    auto state = sync::read(vault.service);
    if (!state) return state.error();
    return *state ? base::json::to_compact(**state) : "none";
  }
  // A State with history: a baseline, a last sync and pending conflicts.
  void store_with_history(const sync::Config& config) {
    // Written with sync::write and not through configure, since configure would drop the
    // conflicts. A failed assertion in this helper leaves only the helper, and the calling test
    // goes on.
    sync::State s;
    s.config = config;
    s.baseline = vault_test::small_memory();
    s.last_sync = "2026-01-02T03:04:05Z";
    s.conflicts = {"c1", "c2"};
    ASSERT_TRUE(sync::write(vault.service, s));
  }
};

// Runs each address through configure and compares the stored form or the message, so trimming,
// completion and refusal are checked in one table.
TEST_F(ConfigureTest, AddressChecks) {
  struct Case {
    std::string kind;
    std::string url;
    std::string result;  // the stored address, or the message
  };
  // Blanks and tabs around an address go, and a path ending in a slash gains the default file
  // name, but a bare host stays as typed and letter case is kept. Plain http passes for the three
  // loopback spellings, not for a neighbouring loopback number. The last row has both a wrong kind
  // and an empty address: getting the kind's message shows that the kind is checked first.
  const Case cases[] = {
      {"webdav", "  https://dav.example/f.json \t", "https://dav.example/f.json"},
      {"webdav", " https://dav.example/dir/ ", "https://dav.example/dir/vellamor.nivar-backup.json"},
      {"webdav", "HTTPS://DAV.Example/F", "HTTPS://DAV.Example/F"},
      {"webdav", "https://dav.example", "https://dav.example"},
      {"webdav", "https://dav.example:8443", "https://dav.example:8443"},
      {"server", "http://localhost:8080/api/sync", "http://localhost:8080/api/sync"},
      {"webdav", "http://127.0.0.1/f", "http://127.0.0.1/f"},
      {"webdav", "http://[::1]:9/f", "http://[::1]:9/f"},
      {"webdav", "HTTP://LOCALHOST/f", "HTTP://LOCALHOST/f"},
      {"webdav", "http://dav.example/f", std::string(long_message)},
      {"webdav", "http://127.0.0.2/f", std::string(long_message)},
      {"webdav", "ftp://dav.example/f", std::string(long_message)},
      {"webdav", "https://user@dav.example/f", std::string(long_message)},
      {"webdav", "https://:pw@dav.example/f", std::string(long_message)},
      {"webdav", "https://h/f?", std::string(long_message)},
      {"webdav", "https://h/f?a=1", std::string(long_message)},
      {"webdav", "https://h/f#", std::string(long_message)},
      {"webdav", "https://h/f#x", std::string(long_message)},
      {"webdav", "mailto:me@h", std::string(long_message)},
      {"webdav", "", "WebDAV 地址无效"},
      {"server", "   ", "WebDAV 地址无效"},
      {"webdav", "dav.example/f", "WebDAV 地址无效"},
      {"webdav", "https://exa mple/", "WebDAV 地址无效"},
      {"WebDAV", "https://h/f", "同步类型无效"},
      {"ftp", "", "同步类型无效"},
  };
  // Later rows configure over the State left by accepted ones. That does not disturb them, because
  // the helper's password is never empty and nothing needs to be taken from a saved State.
  for (const Case& c : cases) {
    auto config = webdav(c.url);
    config.kind = c.kind;
    auto status = sync::configure(vault.service, config);
    std::string got = status ? status->url : status.error();
    EXPECT_EQ(got, c.result) << c.kind << " " << c.url;
    if (status) {
      // The status carries no password. The address is spliced in unescaped, which works because
      // no accepted address holds a quote or backslash.
      EXPECT_EQ(base::json::to_compact(*status), R"({"configured":true,"kind":")" + c.kind + R"(","url":")" + c.result +
                                                     R"(","username":"me","automatic":false,"lastSync":null,"conflicts":[]})");
    }
  }
}

TEST_F(ConfigureTest, LengthLimits) {
  struct Case {
    std::size_t username, password;
    bool accepted;
  };
  // Both limits are met exactly in the first row; each of the others exceeds one limit by one and
  // keeps the other field at a single character, so the refusal can have just one cause.
  const Case cases[] = {{500, 8192, true}, {501, 1, false}, {1, 8193, false}};
  for (const Case& c : cases) {
    auto status = sync::configure(vault.service, webdav("https://h/f", std::string(c.username, 'u'),
                                                        std::string(c.password, 'p')));
    EXPECT_EQ(status.has_value(), c.accepted) << c.username << " " << c.password;
    if (!c.accepted) {
      EXPECT_EQ(status.error(), long_message);
    }
  }
}

// The kept parts depend on whether address and user name match the saved ones. A match keeps the
// baseline and last sync, and an empty password then means the saved one. Otherwise the history
// starts from null and a password is required.
TEST_F(ConfigureTest, WhatANewSettingKeeps) {
  // Saved in completed form, so a row that types just the directory matches after the file name is
  // added.
  const auto saved = webdav("https://h/dir/vellamor.nivar-backup.json", "me", "old-pw");
  struct Case {
    std::string name;
    sync::Config config;
    std::string result;  // what is stored afterwards (config and kept history), or the message
  };
  // The ending expected when history is kept. The conflicts are empty although the stored State
  // had c1 and c2: configuring drops them even for the same endpoint.
  const std::string history = R"("lastSync":"2026-01-02T03:04:05Z","conflicts":[]})";
  // Stops at the opening brace of the baseline, so its contents need not be spelled out; a dropped
  // baseline would read null there.
  auto kept = [&](std::string config) { return R"({"config":)" + config + R"(,"baseline":{)"; };
  // The second row has a leading blank, so trimming must come before the comparison with the saved
  // address. The last row differs from it just in the case of the scheme, which is enough to lose
  // the saved password.
  const Case cases[] = {
      {"same endpoint, empty password", webdav("https://h/dir/", "me", ""),
       kept(R"({"kind":"webdav","url":"https://h/dir/vellamor.nivar-backup.json","username":"me","password":"old-pw","automatic":false})")},
      {"same endpoint, new password", webdav(" https://h/dir/vellamor.nivar-backup.json", "me", "new-pw"),
       kept(R"({"kind":"webdav","url":"https://h/dir/vellamor.nivar-backup.json","username":"me","password":"new-pw","automatic":false})")},
      {"other address, new password", webdav("https://h/other.json", "me", "new-pw"),
       R"({"config":{"kind":"webdav","url":"https://h/other.json","username":"me","password":"new-pw","automatic":false},"baseline":null,"lastSync":null,"conflicts":[]})"},
      {"other address, empty password", webdav("https://h/other.json", "me", ""), "请输入 WebDAV 应用密码"},
      {"other user name, empty password", webdav("https://h/dir/", "you", ""), "请输入 WebDAV 应用密码"},
      {"other user name, new password", webdav("https://h/dir/", "you", "new-pw"),
       R"({"config":{"kind":"webdav","url":"https://h/dir/vellamor.nivar-backup.json","username":"you","password":"new-pw","automatic":false},"baseline":null,"lastSync":null,"conflicts":[]})"},
      {"address written otherwise is another endpoint", webdav("HTTPS://h/dir/", "me", ""), "请输入 WebDAV 应用密码"},
  };
  for (const Case& c : cases) {
    // Stored afresh for each row, since an accepted row replaces the State that the next one is
    // compared with.
    store_with_history(saved);
    const std::string before = stored();
    auto status = sync::configure(vault.service, c.config);
    const std::string after = stored();
    if (!status) {
      EXPECT_EQ(status.error(), c.result) << c.name;
      EXPECT_EQ(after, before) << c.name << ": a refusal stores nothing";
      continue;
    }
    // For a new endpoint the expected text is the whole State, so the prefix test covers
    // everything; for a kept one the ending is tested below.
    EXPECT_TRUE(after.starts_with(c.result)) << c.name << "\n" << after;
    if (c.result.ends_with(R"("baseline":{)")) {
      EXPECT_TRUE(after.ends_with(history)) << c.name << "\n" << after;
      EXPECT_EQ(status->last_sync, "2026-01-02T03:04:05Z");
    }
    EXPECT_TRUE(status->conflicts.empty()) << c.name;
  }
}

TEST_F(ConfigureTest, FirstSettingNeedsAPassword) {
  // Nothing is stored yet, so the empty password has no saved one to stand for.
  auto status = sync::configure(vault.service, webdav("https://h/f", "me", ""));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "请输入 WebDAV 应用密码");
  EXPECT_EQ(stored(), "none");
}

TEST_F(ConfigureTest, DamagedRecordBlocksConfiguring) {
  // The brackets balance: 128 nested arrays inside the outer object, 129 levels in all. It is
  // sealed directly as raw bytes, bypassing sync::write.
  const std::string deep = R"({"config":{"url":"u","username":"","password":"p","automatic":false},"baseline":)" +
                           std::string(128, '[') + std::string(128, ']') + "}";
  ASSERT_TRUE(vault.service.seal_local(vault::sync_record,
                                       {reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size()}));
  // The new setting is acceptable in itself, so the refusal comes from the record already there:
  // configure reads it and does not simply overwrite it.
  auto status = sync::configure(vault.service, webdav("https://h/f"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "同步设置损坏");
}

TEST_F(ConfigureTest, LockedVault) {
  vault.service.lock();
  auto status = sync::configure(vault.service, webdav("https://h/f"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Vault 已锁定，请重新解锁");
}

// Sets or unsets an environment variable for one test.
class ScopedEnv {
 public:
  // A null value unsets the variable while "" sets it to empty, two cases the tests tell apart.
  // The name is kept as a pointer, so it must outlive the object; the callers pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Removes the variable and does not bring back an earlier value, so each block sets what it
  // needs.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The blocks run in order on one vault, and each relies on the State the one before left.
TEST_F(ConfigureTest, ServerFromTheEnvironment) {
  const char* url = "http://localhost:7000/api/sync";
  {
    // The token is set and the address is not, which shows that the address alone switches the
    // set-up on.
    ScopedEnv address("VELLAMOR_SELF_SYNC_URL", nullptr);
    ScopedEnv token("VELLAMOR_ACCESS_TOKEN", "tok");
    // Unset: nothing is read, so even a damaged record is no failure.
    ASSERT_TRUE(vault.service.seal_local(vault::sync_record, {reinterpret_cast<const std::uint8_t*>("x"), 1}));
    EXPECT_TRUE(sync::initialize_server(vault.service));
    // The damaged record has to go, or the blocks below would start from it instead of an empty
    // vault.
    ASSERT_TRUE(vault.service.clear_sync());
  }
  // Stays set for the rest of the test, while each block below brings its own token.
  ScopedEnv address("VELLAMOR_SELF_SYNC_URL", url);
  {
    ScopedEnv token("VELLAMOR_ACCESS_TOKEN", nullptr);
    EXPECT_EQ(sync::initialize_server(vault.service).error(), "服务器密钥缺失");
  }
  {
    ScopedEnv token("VELLAMOR_ACCESS_TOKEN", "");
    // An empty token is present, so it passes the missing-token check and fails later as an empty
    // password, with no saved State to supply one.
    EXPECT_EQ(sync::initialize_server(vault.service).error(), "请输入 WebDAV 应用密码");
  }
  {
    ScopedEnv token("VELLAMOR_ACCESS_TOKEN", "tok-1");
    ASSERT_TRUE(sync::initialize_server(vault.service));
    EXPECT_EQ(stored(),
              R"({"config":{"kind":"server","url":"http://localhost:7000/api/sync","username":"","password":"tok-1","automatic":true},"baseline":null,"lastSync":null,"conflicts":[]})");
  }
  {
    // A matching server State: an empty token keeps the saved one, history
    // stays, conflicts go, automatic sync comes on.
    auto saved = webdav(url, "", "tok-1");
    // Without this the State would count as WebDAV and be left alone, as the last block shows.
    saved.kind = "server";
    store_with_history(saved);
    ScopedEnv token("VELLAMOR_ACCESS_TOKEN", "");
    ASSERT_TRUE(sync::initialize_server(vault.service));
    const std::string after = stored();
    EXPECT_TRUE(after.starts_with(
        R"({"config":{"kind":"server","url":"http://localhost:7000/api/sync","username":"","password":"tok-1","automatic":true},"baseline":{)"))
        << after;
    EXPECT_TRUE(after.ends_with(R"("lastSync":"2026-01-02T03:04:05Z","conflicts":[]})")) << after;
  }
  {
    // A server State of another address, and a WebDAV State, stay alone.
    ScopedEnv token("VELLAMOR_ACCESS_TOKEN", nullptr);
    // Differs from the configured address in its port alone.
    auto other = webdav("http://localhost:7001/api/sync", "", "t");
    other.kind = "server";
    // The token is unset, which failed above on an empty vault. Success here shows that a State of
    // another endpoint ends the set-up before the token is asked for.
    for (const auto& saved : {other, webdav(url, "", "t")}) {
      store_with_history(saved);
      const std::string before = stored();
      EXPECT_TRUE(sync::initialize_server(vault.service));
      EXPECT_EQ(stored(), before);
    }
  }
}

// The first run stores the address with the file name added, so the stored text differs from the
// variable. The second run must still succeed and leave that State as it is, with tok-1 and not
// tok-2.
TEST_F(ConfigureTest, ServerAddressEndingInSlashIsSetUpOnce) {
  ScopedEnv address("VELLAMOR_SELF_SYNC_URL", "http://localhost:7000/");
  {
    ScopedEnv token("VELLAMOR_ACCESS_TOKEN", "tok-1");
    ASSERT_TRUE(sync::initialize_server(vault.service));
  }
  ScopedEnv token("VELLAMOR_ACCESS_TOKEN", "tok-2");
  ASSERT_TRUE(sync::initialize_server(vault.service));
  EXPECT_EQ(stored(),
            R"({"config":{"kind":"server","url":"http://localhost:7000/vellamor.nivar-backup.json","username":"","password":"tok-1","automatic":true},"baseline":null,"lastSync":null,"conflicts":[]})");
}

// The address rules of configure hold for the environment too: plain http to a remote host is
// refused, and the token is not stored either.
TEST_F(ConfigureTest, ServerAddressRefusedLeavesNothing) {
  ScopedEnv address("VELLAMOR_SELF_SYNC_URL", "http://sync.example/api/sync");
  ScopedEnv token("VELLAMOR_ACCESS_TOKEN", "tok");
  EXPECT_EQ(sync::initialize_server(vault.service).error(), long_message);
  EXPECT_EQ(stored(), "none");
}

}  // namespace
