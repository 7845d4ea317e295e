// Every operation of the vault service on a vault whose idle time has run
// out, and on one that is locked: the operations that record activity lock
// it (the key wiped) and answer "Vault 已锁定，请重新解锁"; those that only
// read or hand data over answer "Vault 已锁定" and leave the key where it
// is. Neither kind writes a file or records activity.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "service_support.h"
#include "vault/sealed.h"

namespace vault_test {
namespace {

using namespace std::chrono_literals;
using vault::ServiceAccess;
using vault::VaultService;

constexpr std::string_view refused = "Vault 已锁定";
constexpr std::string_view locked_again = "Vault 已锁定，请重新解锁";

// The message of a failed call, or "ok".
template <class R>
std::string answer_of(const R& result) {
  return result ? std::string("ok") : result.error();
}

struct LockedCase {
  const char* operation;
  std::function<std::string(VaultService&)> call;
  std::string_view message;
  bool wipes_the_key;  // on an expired vault
};

const LockedCase locked_cases[] = {
    {"load", [](VaultService& s) { return answer_of(s.load()); }, refused, false},
    {"backup", [](VaultService& s) { return answer_of(s.backup()); }, refused, false},
    {"read_local", [](VaultService& s) { return answer_of(s.read_local(vault::lock_policy_record)); }, refused,
     false},
    {"seal_local", [](VaultService& s) { return answer_of(s.seal_local(vault::sync_record, vault::as_bytes("x"))); },
     refused, false},
    {"sync_backup", [](VaultService& s) { return answer_of(s.sync_backup(small_memory(0))); }, refused, false},
    {"apply_sync", [](VaultService& s) { return answer_of(s.apply_sync(small_memory(0))); }, refused, false},
    {"save", [](VaultService& s) { return answer_of(s.save(small_memory(1), {})); }, locked_again, true},
    {"set_idle_minutes", [](VaultService& s) { return answer_of(s.set_idle_minutes(15)); }, locked_again, true},
    {"set_cloud_session",
     [](VaultService& s) {
       return answer_of(s.set_cloud_session(cloud::CloudSession("token-0123456789abcdefghij", "me@example.com", 1)));
     },
     locked_again, true},
    {"set_cloud_session none", [](VaultService& s) { return answer_of(s.set_cloud_session(std::nullopt)); },
     locked_again, true},
    {"set_device_unlock", [](VaultService& s) { return answer_of(s.set_device_unlock(false)); }, locked_again, true},
    {"capture",
     [](VaultService& s) { return answer_of(s.capture("Site", "https://example.org/", "e-mail")); }, locked_again,
     true},
};

TEST(Locked, EveryOperationOnAnExpiredOrLockedVault) {
  for (const LockedCase& c : locked_cases) {
    SCOPED_TRACE(c.operation);
    FakeIdleClock clock;
    VaultDir v;
    ASSERT_TRUE(v.create());
    ASSERT_TRUE(v.service.save(small_memory(0), {}));
    ASSERT_TRUE(v.service.set_idle_minutes(5));
    const auto names = listing(v.dir.path());
    const std::string stored = read_bytes(v.db());
    const std::string policy = read_bytes(v.file("nivar.lock-policy"));

    // Exactly at the idle time the vault counts as locked.
    clock.advance(5min);
    const auto activity = ServiceAccess::last_activity(v.service);
    EXPECT_EQ(c.call(v.service), c.message);
    EXPECT_EQ(all_zero(ServiceAccess::key_buffer(v.service)), c.wipes_the_key);
    EXPECT_FALSE(v.service.unlocked());
    EXPECT_EQ(ServiceAccess::last_activity(v.service), activity) << "a refusal counted as activity";
    // An expired key that was kept is wiped by the next check that may lock.
    if (!c.wipes_the_key) {
      EXPECT_TRUE(v.service.expire_if_idle());
    }

    // Locked outright, every operation answers the same.
    v.service.lock();
    EXPECT_EQ(c.call(v.service), c.message);

    EXPECT_EQ(listing(v.dir.path()), names);
    EXPECT_TRUE(read_bytes(v.db()) == stored);
    EXPECT_TRUE(read_bytes(v.file("nivar.lock-policy")) == policy);
  }
}

}  // namespace
}  // namespace vault_test
