/*
 * Checks key derivation at two levels: the inner argon2id function, which also takes a secret,
 * associated data and a thread count, and CryptoProvider::derive_key, which takes a password, a
 * salt and KdfParams and refuses values out of bounds. Expected keys come from a published vector
 * or, for one lane, from libsodium, which must be initialised first. Some tests also read counters
 * kept by the implementation, so they sample them right around the call under test.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "support.h"
#include "vault/argon2id.h"
#include "vault/crypto.h"

namespace {

using vault::CryptoProvider;
using vault::KdfParams;
using vault_test::cheap_kdf;
using vault_test::from_hex;
using vault_test::to_hex;

// Sixteen bytes is the length derive_key insists on, and also what crypto_pwhash reads through the
// bare pointer, with no length passed. A shorter salt here would make libsodium read past its end.
const vault::Bytes salt16(16, 0x5a);

TEST(Argon2id, PublishedVectorWithSecretAndAssociatedData) {
  // RFC 9106, section 5.3: the Argon2id vector, which also exercises the
  // secret value and associated data that the vault itself never uses.
  const vault::Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  // The output length is itself hashed into an Argon2 result, so a tag of another size would not
  // simply be a shorter or longer version of this one.
  vault::Bytes tag(32);
  vault::detail::Argon2idInput in;
  in.password = password;
  in.salt = salt;
  in.secret = secret;
  in.associated_data = ad;
  // 32 KiB over 4 lanes is 8 KiB each, the least Argon2 allows. It is far below the 8192 KiB that
  // derive_key demands, so this vector can only be run on the inner function.
  in.memory_kib = 32;
  in.iterations = 3;
  in.lanes = 4;
  ASSERT_TRUE(vault::detail::argon2id(tag, in));
  EXPECT_EQ(to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The lanes may run on one thread or one thread each: the key is the same.
TEST(Argon2id, ThreadsDoNotChangeTheKey) {
  const vault::Bytes password(32, 0x01), salt(16, 0x02);
  vault::detail::Argon2idInput in;
  in.password = password;
  in.salt = salt;
  in.memory_kib = 8192;
  in.iterations = 2;
  in.lanes = 4;
  std::vector<std::string> keys;
  for (std::uint32_t threads : {1u, 2u, 4u, 0u}) {
    // A fresh zeroed buffer each round, so a call that wrote nothing couldn't pass by leaving the
    // previous key in place.
    vault::Bytes key(32);
    in.threads = threads;
    ASSERT_TRUE(vault::detail::argon2id(key, in)) << threads << " threads";
    keys.push_back(to_hex(key));
  }
  for (const std::string& k : keys) EXPECT_EQ(k, keys.front());
  // The counterpart to the loop: only the lanes go from 4 to 2, and the key must change. Lanes are
  // thus part of what has to be stored with a vault, while the thread count can be chosen freely
  // on each run.
  in.threads = 1;
  in.lanes = 2;
  vault::Bytes other(32);
  ASSERT_TRUE(vault::detail::argon2id(other, in));
  EXPECT_NE(to_hex(other), keys.front()) << "the lanes themselves do change it";
}

// The working area holds blocks computed from the password: it is handed
// back all zero, and the key is the one the library computes on its own
// memory.
TEST(Argon2id, WorkingAreaIsWipedBeforeItIsHandedBack) {
  // sodium_init returns 1 when the library is already initialised, as it may be after another
  // test, so only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string password = "correct horse battery staple";
  for (std::uint32_t memory_kib : {8192u, 9000u}) {  // whole huge pages, and not
    vault::detail::Argon2idInput in;
    in.password = {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
    in.salt = salt16;
    in.memory_kib = memory_kib;
    in.iterations = 1;
    in.lanes = 1;
    vault::detail::watch_working_area(true);
    vault::Bytes key(32);
    // The result is kept and asserted only after the watch is switched off. An ASSERT here would
    // leave the test at once and keep the watch on for those that follow.
    const bool ok = vault::detail::argon2id(key, in);
    const vault::detail::ReleasedWorkingAreas released = vault::detail::released_working_area_counts();
    vault::detail::watch_working_area(false);
    ASSERT_TRUE(ok) << memory_kib << " KiB";
    // Gives the next check its meaning: if no area had been recorded, a count of zero unwiped
    // areas would pass without proving anything.
    EXPECT_EQ(released.areas, 1u) << memory_kib << " KiB";
    EXPECT_EQ(released.unwiped, 0u) << memory_kib << " KiB";
    unsigned char expected[32];
    // libsodium takes the memory in bytes, hence the factor 1024: 9000 KiB becomes 9216000. It has
    // no lanes argument and always uses one, which is why the input above sets lanes to 1.
    ASSERT_EQ(crypto_pwhash(expected, sizeof expected, password.data(), password.size(), salt16.data(), 1,
                            static_cast<std::size_t>(memory_kib) * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(to_hex(key), to_hex(expected)) << memory_kib << " KiB";
  }
}

TEST(Argon2id, OneLaneMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  const std::string password = "correct horse battery staple";
  struct Case {
    std::uint32_t memory_kib, iterations;
  } cases[] = {{8192, 1}, {8192, 3}, {9000, 2}};
  for (const Case& c : cases) {
    // Goes through derive_key this time, so a mix-up of memory, iterations and lanes on the way to
    // Argon2id would also give a different key.
    auto key = CryptoProvider::derive_key(password, salt16, {c.memory_kib, c.iterations, 1});
    ASSERT_TRUE(key) << key.error();
    unsigned char expected[32];
    ASSERT_EQ(crypto_pwhash(expected, sizeof expected, password.data(), password.size(), salt16.data(), c.iterations,
                            static_cast<std::size_t>(c.memory_kib) * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(to_hex(key->span()), to_hex(expected)) << c.memory_kib << " KiB, " << c.iterations << " passes";
  }
}

// Each limit is tried at its edge and one step beyond: iterations 1 to 10, lanes 1 to 8, a
// password of up to 4096 bytes, a salt of exactly 16. The largest accepted memory has a test of
// its own below.
TEST(DeriveKey, BoundsAreCheckedBeforeAnyWork) {
  const std::string ascii_4096(4096, 'p');
  const std::string ascii_4097(4097, 'p');
  // 1366 × 3 = 4098 bytes, just over the limit of 4096 although there are far fewer characters:
  // the limit counts UTF-8 bytes.
  std::string chinese_4098;  // 1366 characters of three bytes each
  for (int i = 0; i < 1366; ++i) chinese_4098 += "密";
  struct Case {
    const char* name;
    KdfParams params;
    std::size_t salt_length;
    const std::string* password;
    bool accepted;
  };
  const std::string empty;
  const std::string word = "password";
  const Case cases[] = {
      {"memoryKib 8192", {8192, 1, 1}, 16, &word, true},
      {"memoryKib 8191", {8191, 1, 1}, 16, &word, false},
      {"memoryKib 262145", {262145, 1, 1}, 16, &word, false},
      {"memoryKib 2^32-1", {4294967295u, 1, 1}, 16, &word, false},
      {"memoryKib 0", {0, 1, 1}, 16, &word, false},
      {"iterations 10", {8192, 10, 1}, 16, &word, true},
      {"iterations 0", {8192, 0, 1}, 16, &word, false},
      {"iterations 11", {8192, 11, 1}, 16, &word, false},
      {"lanes 8", {8192, 1, 8}, 16, &word, true},
      {"lanes 0", {8192, 1, 0}, 16, &word, false},
      {"lanes 9", {8192, 1, 9}, 16, &word, false},
      {"salt 15 bytes", {8192, 1, 1}, 15, &word, false},
      {"salt 17 bytes", {8192, 1, 1}, 17, &word, false},
      {"salt empty", {8192, 1, 1}, 0, &word, false},
      {"password 4096 bytes", {8192, 1, 1}, 16, &ascii_4096, true},
      {"password 4097 bytes", {8192, 1, 1}, 16, &ascii_4097, false},
      {"password 1366 Chinese characters", {8192, 1, 1}, 16, &chinese_4098, false},
      {"empty password", {8192, 1, 1}, 16, &empty, true},
  };
  for (const Case& c : cases) {
    const vault::Bytes salt(c.salt_length, 7);
    // Sampled anew for each case. An accepted input must raise the count by exactly one and a
    // refused one not at all, which shows that the checks come before the expensive work.
    const std::uint64_t runs = vault::detail::argon2id_runs();
    auto key = CryptoProvider::derive_key(*c.password, salt, c.params);
    if (c.accepted) {
      ASSERT_TRUE(key) << c.name << ": " << key.error();
      EXPECT_EQ(key->size(), 32u) << c.name;
      EXPECT_EQ(vault::detail::argon2id_runs(), runs + 1) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      // Every refusal gives the same message, whichever bound was broken.
      EXPECT_EQ(key.error(), "KDF 参数或密码格式无效") << c.name;
      EXPECT_EQ(vault::detail::argon2id_runs(), runs) << c.name << ": Argon2id ran on a refused input";
    }
  }
}

// 262144 KiB is 256 MiB, which this run really fills. One KiB more is refused in the table above.
TEST(DeriveKey, LargestMemoryIsAccepted) {
  auto key = CryptoProvider::derive_key("password", salt16, {262144, 1, 1});
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 32u);
}

TEST(DeriveKey, EveryInputChangesTheKey) {
  const KdfParams params{8192, 1, 2};
  auto base_key = CryptoProvider::derive_key("password", salt16, params);
  ASSERT_TRUE(base_key);
  vault::Bytes other_salt = salt16;
  // Flips one bit of the last byte, 0x5a to 0x5b, so a derivation that ignored the end of the salt
  // would be caught.
  other_salt[15] ^= 1;
  struct Case {
    const char* name;
    std::string password;
    vault::Bytes salt;
    KdfParams params;
  } cases[] = {
      {"password", "passwore", salt16, params},
      {"salt", "password", other_salt, params},
      {"memory", "password", salt16, {8193, 1, 2}},
      {"iterations", "password", salt16, {8192, 2, 2}},
      {"lanes", "password", salt16, {8192, 1, 1}},
  };
  // Each case differs from the base in one input. Memory of 8193 KiB with 2 lanes is rounded down
  // to 8192 blocks, the same as the base, but Argon2 also hashes the requested figure, so the key
  // still differs.
  for (const Case& c : cases) {
    auto key = CryptoProvider::derive_key(c.password, c.salt, c.params);
    ASSERT_TRUE(key) << c.name;
    EXPECT_NE(to_hex(key->span()), to_hex(base_key->span())) << c.name;
  }
  // Repeating the base inputs must give the base key; otherwise the differences above could come
  // from something other than the inputs.
  auto again = CryptoProvider::derive_key("password", salt16, params);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_hex(again->span()), to_hex(base_key->span()));
}

TEST(DeriveKey, CreationCostIsTheRealOneUnlessATestLowersIt) {
  EXPECT_EQ(vault::creation_kdf_params(), (KdfParams{65536, 3, 4}));
  {
    // The lowered cost lasts only until the inner block closes. The check after it makes sure the
    // override doesn't leak into vaults created later in the same process.
    vault::ScopedCreationKdfParams cheap(cheap_kdf);
    EXPECT_EQ(vault::creation_kdf_params(), cheap_kdf);
  }
  EXPECT_EQ(vault::creation_kdf_params(), (KdfParams{65536, 3, 4}));
}

}  // namespace
