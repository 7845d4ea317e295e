// The sync State in the vault's sealed record: its JSON forms, what a
// damaged record reads as, and the status the page sees.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "sync/state.h"
#include "vault/sealed.h"
#include "vault/service_support.h"

using namespace vellamor;

namespace {

// Drives sync::write, sync::read and sync::status against a real vault in its own directory,
// created afresh for each test. Cases either write a State and compare the decrypted text, or seal
// hand-made text and compare what a read makes of it. One test alters the sealed file on disk
// under a service that already holds a State, and checks its answers against those of a newly
// unlocked service. Results are mostly flattened to strings, so a success, an absence and an error
// message can all be compared in one expectation.
struct StateTest : ::testing::Test {
  vault_test::VaultDir vault;
  void SetUp() override { ASSERT_TRUE(vault.create()); }

  // Goes round sync::write, so text that it would never produce can still be validly encrypted. A
  // read then gets past authentication and fails, if at all, on the JSON.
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

// The members stand in the order the writer uses, so the same text serves as input and as part of
// the expected output.
constexpr std::string_view config_json =
    R"({"kind":"webdav","url":"https://dav.example/f.json","username":"me","password":"pw-SECRET","automatic":true})";

TEST_F(StateTest, NothingStoredIsTheUnconfiguredStatus) {
  auto status = sync::status(vault.service);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(base::json::to_compact(*status),
            R"({"configured":false,"kind":"webdav","url":"","username":"","automatic":false,"lastSync":null,"conflicts":[]})");
  // Two layers: the outer result says the read worked, the inner optional that there was nothing
  // to read. An absent record is therefore no error.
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
  // Out of alphabetical order on purpose: a writer or reader that sorted the labels would fail the
  // comparisons below.
  state.conflicts = {"b", "a"};
  ASSERT_TRUE(sync::write(vault.service, state));
  const std::string text = sealed();
  // Only the text around the baseline is spelled out. The baseline's own records are covered by
  // the round trip below, which compares the whole text.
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
  // The status is also turned into a JSON value and printed from there, a second route to text
  // that must leave the password out as well.
  EXPECT_EQ(base::json::compact(base::json::to_value(*status)).find("pw-SECRET"), std::string::npos);
}

TEST_F(StateTest, ReadingFormsAndDamage) {
  struct Case {
    std::string plaintext;
    std::string read_as;  // the State written back, or the message
  };
  const std::string config(config_json);
  const std::string written_config = config;
  // Accepted forms come first. Members may be left out of an object, and a missing kind reads as
  // "webdav"; an array gives them by position, so ["server","u","","t",true] is kind, url,
  // username, password, automatic. An array must be complete: [config,null] is refused. So are
  // unknown or repeated keys, wrong types, text after the value, empty input and 128 nested
  // arrays. "conflicts" may be absent but not null, while "baseline" may be null.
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
    // Each case replaces the record of the one before, so a refused text must give the message and
    // not the State read earlier.
    seal(c.plaintext);
    auto state = sync::read(vault.service);
    std::string got = state ? (*state ? base::json::to_compact(**state) : "none") : state.error();
    EXPECT_EQ(got, c.read_as) << c.plaintext.substr(0, 200);
  }
}

// The service keeps the State it last read or wrote; whatever happens to
// the sealed file behind its back is read as a service that keeps nothing
// reads it.
TEST_F(StateTest, ChangesBehindTheKeptStateAreRead) {
  // The conflicts and time a State read shows, or the message.
  auto shown = [](const std::expected<std::optional<sync::State>, std::string>& read) -> std::string {
    if (!read) return read.error();
    if (!*read) return "none";
    std::string out = (*read)->last_sync.value_or("-");
    for (const auto& label : (*read)->conflicts) out += " " + label;
    return out;
  };
  auto state = [](std::string last_sync, std::string label) {
    sync::State s;
    s.config.url = "https://dav.example/f.json";
    s.config.password = "pw-SECRET";
    s.baseline = vault_test::small_memory();
    s.last_sync = std::move(last_sync);
    s.conflicts = {std::move(label)};
    return s;
  };
  const auto file = vault.file("nivar.sync");
  // A vault of its own supplies a complete, well-formed record. Copied into the first vault, it
  // has to fail at authentication rather than at parsing.
  vault_test::VaultDir other_vault;
  ASSERT_TRUE(other_vault.create());
  ASSERT_TRUE(sync::write(other_vault.service, state("2026-04-04T00:00:00Z", "other vault")));
  const std::string of_other_vault = vault_test::read_bytes(other_vault.file("nivar.sync"));

  struct Case {
    const char* name;
    // Gets the file's bytes after the first and after the second write; the service under test
    // holds the second when this runs.
    std::function<void(const std::string& older, const std::string& current)> change;
    const char* read_as;
  };
  const Case cases[] = {
      {"another process writes its State",
       [&](const std::string&, const std::string&) {
         // Of the same length, at once: the file's size and, on coarse
         // clocks, its times may well stay as they were.
         const pid_t child = ::fork();
         // The child writes through its own service, so the parent's is told nothing. It leaves by
         // _exit, which keeps it from carrying on with the parent's tests or running inherited
         // exit handlers.
         if (child == 0) {
           vault::VaultService own(vault.db());
           const bool done = own.unlock(vault_test::password) &&
                             sync::write(own, state("2026-03-03T00:00:00Z", "three"));
           ::_exit(done ? 0 : 1);
         }
         // Starts as a failure: if the fork or the wait fails, nothing overwrites -1 and the
         // assertion below stops the case.
         int status = -1;
         ::waitpid(child, &status, 0);
         ASSERT_EQ(status, 0);
       },
       "2026-03-03T00:00:00Z three"},
      {"the same bytes written again",
       [&](const std::string&, const std::string& current) { vault_test::write_bytes(file, current); },
       "2026-02-02T00:00:00Z two"},
      {"an older State copied back",
       [&](const std::string& older, const std::string&) { vault_test::write_bytes(file, older); },
       "2026-01-01T00:00:00Z one"},
      {"a byte of the ciphertext changed",
       [&](const std::string&, const std::string& current) {
         std::string flipped = current;
         // The searched text is 14 characters long, so this is the first digit of the first
         // ciphertext byte. That number goes up by one, modulo 256: 17 becomes 18, 255 becomes 0.
         // It stays a valid byte, so the record still parses and only authentication can refuse
         // it.
         const std::size_t at = flipped.find("\"ciphertext\":[") + 14;
         const std::size_t digits = flipped.find_first_not_of("0123456789", at);
         flipped.replace(at, digits - at, std::to_string((std::stoi(flipped.substr(at, digits - at)) + 1) % 256));
         vault_test::write_bytes(file, flipped);
       },
       "认证失败：密码错误或数据被篡改"},
      {"a byte that breaks the record",
       [&](const std::string&, const std::string& current) {
         std::string broken = current;
         // Unlike the changed ciphertext byte, this spoils the syntax, hence the message for
         // damage and not the one for failed authentication.
         broken[broken.size() / 2] = '}';
         vault_test::write_bytes(file, broken);
       },
       "同步设置损坏"},
      {"another vault's State copied in",
       [&](const std::string&, const std::string&) { vault_test::write_bytes(file, of_other_vault); },
       "认证失败：密码错误或数据被篡改"},
      {"the file removed", [&](const std::string&, const std::string&) { std::filesystem::remove(file); }, "none"},
      {"a directory in its place",
       [&](const std::string&, const std::string&) {
         // The file has to go first, since a directory cannot be created over it.
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       "同步设置读取失败"},
      {"grown past its limit",
       [&](const std::string&, const std::string&) {
         // One byte over is enough. The original record still stands at the front, yet the answer
         // is about size, not damage.
         std::filesystem::resize_file(file, vault::max_sealed_bytes + 1);
       },
       "同步设置超过容量限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory or an oversized file here; remove_all clears
    // either, and does nothing if the path is absent.
    std::filesystem::remove_all(file);
    ASSERT_TRUE(sync::write(vault.service, state("2026-01-01T00:00:00Z", "one")));
    const std::string older = vault_test::read_bytes(file);
    ASSERT_TRUE(sync::write(vault.service, state("2026-02-02T00:00:00Z", "two")));
    const std::string current = vault_test::read_bytes(file);
    ASSERT_EQ(shown(sync::read(vault.service)), "2026-02-02T00:00:00Z two");
    // Without a kept State the case would prove nothing, as every read would go to the file
    // anyway.
    ASSERT_TRUE(vault::ServiceAccess::keeps_local(vault.service));

    c.change(older, current);
    EXPECT_EQ(shown(sync::read(vault.service)), c.read_as);
    // Asked after a read has already met the change, so the answer must also hold the second time.
    auto status = sync::status(vault.service);
    // Builds the same format as `shown`, with "none" for an unconfigured status, so one expected
    // string serves both calls.
    std::string status_shown = !status ? status.error() : !status->configured ? "none" : status->last_sync.value_or("-");
    if (status)
      for (const auto& label : status->conflicts) status_shown += " " + label;
    EXPECT_EQ(status_shown, c.read_as);
    // A service that keeps nothing reads the same.
    vault::VaultService fresh(vault.db());
    ASSERT_TRUE(fresh.unlock(vault_test::password));
    EXPECT_EQ(shown(sync::read(fresh)), c.read_as);
  }
}

// What the service keeps is what a read of the written file gives, member
// for member.
TEST_F(StateTest, TheKeptStateIsTheStateReadBack) {
  sync::State state;
  // Kind and automatic differ from their defaults, "webdav" and false, and the baseline has a
  // revision other than 0, so a member dropped on either path shows up.
  state.config.kind = "server";
  state.config.url = "https://dav.example/f.json";
  state.config.password = "pw-SECRET";
  state.config.automatic = true;
  state.baseline = vault_test::small_memory(7);
  state.last_sync = "2026-01-02T03:04:05Z";
  state.conflicts = {"b", "a"};
  std::optional<sync::Digest> written;
  ASSERT_TRUE(sync::write(vault.service, state, &written));
  std::optional<sync::Digest> kept_digest;
  auto kept = sync::read(vault.service, &kept_digest);
  // This service has neither read nor written the State, so its answer has to come from the file.
  vault::VaultService fresh(vault.db());
  ASSERT_TRUE(fresh.unlock(vault_test::password));
  std::optional<sync::Digest> read_digest;
  auto read = sync::read(fresh, &read_digest);
  ASSERT_TRUE(kept && *kept && read && *read);
  EXPECT_EQ(base::json::to_compact(**kept), base::json::to_compact(**read));
  EXPECT_EQ(base::json::to_compact(**kept), base::json::to_compact(state));
  // Needed before the comparisons: if no call filled in a digest, three empty optionals would
  // compare equal and pass.
  ASSERT_TRUE(written);
  EXPECT_EQ(kept_digest, written);
  EXPECT_EQ(read_digest, written);
}

// A locked vault must answer with an error; an unconfigured status here would look the same as a
// vault where sync was never set up.
TEST_F(StateTest, LockedVault) {
  vault.service.lock();
  auto status = sync::status(vault.service);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Vault 已锁定");
  EXPECT_EQ(sync::write(vault.service, sync::State{}).error(), "Vault 已锁定");
}

}  // namespace
