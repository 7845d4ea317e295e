// The sync State in the vault's sealed record: its JSON forms, what a
// damaged record reads as, and the status the page sees.
#include <gtest/gtest.h>

#include <string>

#include "sync/state.h"
#include "vault/sealed.h"
#include "vault/service_support.h"

using namespace vellamor;

namespace {

struct StateTest : ::testing::Test {
  vault_test::VaultDir vault;
  void SetUp() override { ASSERT_TRUE(vault.create()); }

  void seal(std::string_view plaintext) {
    ASSERT_TRUE(vault.service.seal_local(vault::sync_record,
                                         {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()}));
  }
  std::string sealed() {
    auto plain = vault.service.read_local(vault::sync_record);
    EXPECT_TRUE(plain && *plain);
    return std::string((*plain)->view());
  }
};

constexpr std::string_view config_json =
    R"({"kind":"webdav","url":"https://dav.example/f.json","username":"me","password":"pw-SECRET","automatic":true})";

TEST_F(StateTest, NothingStoredIsTheUnconfiguredStatus) {
  auto status = sync::status(vault.service);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(base::json::to_compact(*status),
            R"({"configured":false,"kind":"webdav","url":"","username":"","automatic":false,"lastSync":null,"conflicts":[]})");
  auto state = sync::read(vault.service);
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);
}

TEST_F(StateTest, WrittenInKeyOrderAndReadBack) {
  sync::State state;
  state.config.url = "https://dav.example/f.json";
  state.config.username = "me";
  state.config.password = "pw-SECRET";
  state.baseline = vault_test::small_memory();
  state.last_sync = "2026-01-02T03:04:05Z";
  state.conflicts = {"b", "a"};
  ASSERT_TRUE(sync::write(vault.service, state));
  const std::string text = sealed();
  EXPECT_TRUE(text.starts_with(
      R"({"config":{"kind":"webdav","url":"https://dav.example/f.json","username":"me","password":"pw-SECRET","automatic":false},"baseline":{"revision":0,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"lastSync":"2026-01-02T03:04:05Z","conflicts":["b","a"]})")) << text;

  auto back = sync::read(vault.service);
  ASSERT_TRUE(back && *back) << (back ? "" : back.error());
  EXPECT_EQ(base::json::to_compact(**back), text);

  // The page's view: stored conflicts in their order, never the password.
  auto status = sync::status(vault.service);
  ASSERT_TRUE(status);
  const std::string shown = base::json::to_compact(*status);
  EXPECT_EQ(shown,
            R"({"configured":true,"kind":"webdav","url":"https://dav.example/f.json","username":"me","automatic":false,"lastSync":"2026-01-02T03:04:05Z","conflicts":["b","a"]})");
  EXPECT_EQ(base::json::compact(base::json::to_value(*status)).find("pw-SECRET"), std::string::npos);
}

TEST_F(StateTest, ReadingFormsAndDamage) {
  struct Case {
    std::string plaintext;
    std::string read_as;  // the State written back, or the message
  };
  const std::string config(config_json);
  const std::string written_config = config;
  const Case cases[] = {
      {R"({"config":)" + config + "}",
       R"({"config":)" + written_config + R"(,"baseline":null,"lastSync":null,"conflicts":[]})"},
      {R"({"config":{"url":"u","username":"","password":"p","automatic":false},"baseline":null,"lastSync":null})",
       R"({"config":{"kind":"webdav","url":"u","username":"","password":"p","automatic":false},"baseline":null,"lastSync":null,"conflicts":[]})"},
      {"  [" + config + ",null,null]\n",
       R"({"config":)" + written_config + R"(,"baseline":null,"lastSync":null,"conflicts":[]})"},
      {R"([["server","u","","t",true],null,"2026-01-01T00:00:00Z",["x"]])",
       R"({"config":{"kind":"server","url":"u","username":"","password":"t","automatic":true},"baseline":null,"lastSync":"2026-01-01T00:00:00Z","conflicts":["x"]})"},
      {"[" + config + ",null]", "同步设置损坏"},
      {R"({"config":)" + config + R"(,"extra":1})", "同步设置损坏"},
      {R"({"config":{"kind":"webdav","url":"u","username":"","password":"p","automatic":false,"port":1}})",
       "同步设置损坏"},
      {R"({"config":)" + config + R"(,"config":)" + config + "}", "同步设置损坏"},
      {R"({"config":["webdav","u","","p"]})", "同步设置损坏"},
      {R"({"config":)" + config + R"(,"conflicts":null})", "同步设置损坏"},
      {R"({"config":)" + config + "} x", "同步设置损坏"},
      {R"({"config":)" + config + R"(,"lastSync":5})", "同步设置损坏"},
      {"\"text\"", "同步设置损坏"},
      {"", "同步设置损坏"},
      {R"({"config":)" + config + R"(,"baseline":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "同步设置损坏"},
  };
  for (const Case& c : cases) {
    seal(c.plaintext);
    auto state = sync::read(vault.service);
    std::string got = state ? (*state ? base::json::to_compact(**state) : "none") : state.error();
    EXPECT_EQ(got, c.read_as) << c.plaintext.substr(0, 200);
  }
}

TEST_F(StateTest, LockedVault) {
  vault.service.lock();
  auto status = sync::status(vault.service);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Vault 已锁定");
  EXPECT_EQ(sync::write(vault.service, sync::State{}).error(), "Vault 已锁定");
}

}  // namespace
