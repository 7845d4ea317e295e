/*
 * Checks CryptoProvider's encryption and decryption against a published vector, by round trips and
 * with damaged input. Most tests seal a record under one shared key and associated data, change a
 * copy of some input, and expect decryption to refuse it. Refusals are compared by their text,
 * which separates a record of impossible size, a failed authentication, an encryption that could
 * not run and a library that was not set up. The shared constants are never altered; tests work on
 * copies.
 */
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "vault/crypto.h"

namespace {

using vault::CryptoProvider;
using vault::EncryptedRecord;
using vault_test::from_hex;

// Parentheses matter here: they give 32 bytes of 0x11, while braces would give a vector of the two
// values 32 and 0x11.
const vault::Bytes key(32, 0x11);
const std::string aad = "associated";

// Round trips would also pass with a construction that is wrong in the same way in both
// directions. A vector from outside ties the result to the standard algorithm.
TEST(Cipher, OpensThePublishedExtendedNonceVector) {
  // The XChaCha20-Poly1305 AEAD vector published with the construction's
  // description (key 80..9f, nonce 40..57).
  vault::Bytes k;
  // 0x80 to 0x9f inclusive is 32 bytes, the key length; 0x40 to 0x57 below is 24, the nonce
  // length.
  for (int i = 0x80; i <= 0x9f; ++i) k.push_back(static_cast<std::uint8_t>(i));
  EncryptedRecord record;
  record.id = "vector";
  for (int i = 0x40; i <= 0x57; ++i) record.nonce.push_back(static_cast<std::uint8_t>(i));
  // The last row is the 16-byte tag, which the record keeps directly behind the encrypted text.
  record.ciphertext = from_hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
      "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812"
      "f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  auto plaintext = CryptoProvider::decrypt(k, record, from_hex("50515253c0c1c2c3c4c5c6c7"));
  ASSERT_TRUE(plaintext) << plaintext.error();
  EXPECT_EQ(plaintext->view(),
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
            "would be it.");
}

TEST(Cipher, RoundTripKeepsIdAndAppendsTag) {
  auto record = CryptoProvider::encrypt(key, "r1", vault::as_bytes("hello"), vault::as_bytes(aad));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->id, "r1");
  EXPECT_EQ(record->nonce.size(), 24u);
  // The cipher is a stream cipher, so the text keeps its 5 bytes and the tag adds 16, 21 in total.
  EXPECT_EQ(record->ciphertext.size(), 5u + 16u);
  auto plaintext = CryptoProvider::decrypt(key, *record, vault::as_bytes(aad));
  ASSERT_TRUE(plaintext) << plaintext.error();
  EXPECT_EQ(plaintext->view(), "hello");

  // The id is not examined; only the associated data binds a place.
  record->id = "elsewhere";
  EXPECT_TRUE(CryptoProvider::decrypt(key, *record, vault::as_bytes(aad)));
}

TEST(Cipher, EmptyPlaintextIsATagAlone) {
  auto record = CryptoProvider::encrypt(key, "e", {}, {});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ciphertext.size(), 16u);
  auto plaintext = CryptoProvider::decrypt(key, *record, {});
  ASSERT_TRUE(plaintext) << plaintext.error();
  // An empty result is a success, to be told apart from a refusal, so callers must test the
  // returned value and not its size.
  EXPECT_TRUE(plaintext->empty());
}

TEST(Cipher, EveryEncryptionDrawsANewNonce) {
  auto a = CryptoProvider::encrypt(key, "x", vault::as_bytes("same"), vault::as_bytes(aad));
  auto b = CryptoProvider::encrypt(key, "x", vault::as_bytes("same"), vault::as_bytes(aad));
  ASSERT_TRUE(a && b);
  // Key, id, text and associated data are the same, so only the nonce can make the results differ.
  // Using a nonce twice under one key would reveal how the two plaintexts differ.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
}

TEST(Cipher, MalformedRecordsAreRefusedBeforeAnyWork) {
  auto good = CryptoProvider::encrypt(key, "x", vault::as_bytes("payload"), vault::as_bytes(aad));
  ASSERT_TRUE(good);
  // "payload" is 7 bytes, so an intact ciphertext has 7 + 16 = 23. The nonce cases keep that
  // length and the ciphertext cases keep the 24-byte nonce, so each row breaks one rule. 15 bytes
  // is one short of a bare tag.
  struct Case {
    const char* name;
    std::size_t nonce_length;
    std::size_t ciphertext_length;
  } cases[] = {
      {"12-byte nonce", 12, 23}, {"empty nonce", 0, 23},         {"25-byte nonce", 25, 23},
      {"15-byte ciphertext", 24, 15}, {"empty ciphertext", 24, 0},
  };
  for (const Case& c : cases) {
    EncryptedRecord r = *good;
    // Shortens the nonce or, for 25, appends a zero byte.
    r.nonce.resize(c.nonce_length);
    r.ciphertext.resize(c.ciphertext_length);
    auto plaintext = CryptoProvider::decrypt(key, r, vault::as_bytes(aad));
    ASSERT_FALSE(plaintext) << c.name;
    // This text differs from the authentication error, which shows that the lengths are judged
    // separately from the tag.
    EXPECT_EQ(plaintext.error(), "加密记录损坏") << c.name;
  }
}

TEST(Cipher, AnyChangeFailsAuthentication) {
  auto good = CryptoProvider::encrypt(key, "x", vault::as_bytes("payload"), vault::as_bytes(aad));
  ASSERT_TRUE(good);
  vault::Bytes other_key = key;
  other_key[31] ^= 0x80;
  struct Case {
    const char* name;
    // Each function changes one of the three inputs. Its parameters hide the shared aad and key,
    // so it can reach only the copies passed to it.
    void (*change)(EncryptedRecord&, vault::Bytes& aad, vault::Bytes& key);
  } cases[] = {
      {"first nonce byte", [](EncryptedRecord& r, vault::Bytes&, vault::Bytes&) { r.nonce[0] ^= 1; }},
      {"last nonce byte", [](EncryptedRecord& r, vault::Bytes&, vault::Bytes&) { r.nonce[23] ^= 0x80; }},
      {"first ciphertext byte", [](EncryptedRecord& r, vault::Bytes&, vault::Bytes&) { r.ciphertext[0] ^= 1; }},
      {"tag byte", [](EncryptedRecord& r, vault::Bytes&, vault::Bytes&) { r.ciphertext.back() ^= 1; }},
      {"ciphertext cut short", [](EncryptedRecord& r, vault::Bytes&, vault::Bytes&) { r.ciphertext.pop_back(); }},
      {"associated data byte", [](EncryptedRecord&, vault::Bytes& a, vault::Bytes&) { a[0] ^= 1; }},
      {"associated data longer", [](EncryptedRecord&, vault::Bytes& a, vault::Bytes&) { a.push_back(0); }},
      {"associated data empty", [](EncryptedRecord&, vault::Bytes& a, vault::Bytes&) { a.clear(); }},
      {"other key", [](EncryptedRecord&, vault::Bytes&, vault::Bytes& k) { k[31] ^= 0x80; }},
      {"short key", [](EncryptedRecord&, vault::Bytes&, vault::Bytes& k) { k.pop_back(); }},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so exactly one change is in effect at a time.
    EncryptedRecord r = *good;
    vault::Bytes a(aad.begin(), aad.end());
    vault::Bytes k = key;
    c.change(r, a, k);
    auto plaintext = CryptoProvider::decrypt(k, r, a);
    ASSERT_FALSE(plaintext) << c.name;
    // The cut ciphertext still has 22 bytes, enough for a tag, so it passes the length check and
    // fails here. A short key is reported in the same way as a wrong one.
    EXPECT_EQ(plaintext.error(), "认证失败：密码错误或数据被篡改") << c.name;
  }
}

TEST(Cipher, KeyOfTheWrongLengthCannotEncrypt) {
  const vault::Bytes short_key(31, 1);
  auto record = CryptoProvider::encrypt(short_key, "x", vault::as_bytes("p"), {});
  ASSERT_FALSE(record);
  // Unlike decryption, which answers a short key with the authentication error, encryption has its
  // own message.
  EXPECT_EQ(record.error(), "加密失败");
}

TEST(Cipher, LargePlaintextRoundTrips) {
  vault::Bytes big(1 << 20);
  // 31 is odd, so the low byte runs through all 256 values before it repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  auto record = CryptoProvider::encrypt(key, "big", big, vault::as_bytes(aad));
  ASSERT_TRUE(record);
  auto plaintext = CryptoProvider::decrypt(key, *record, vault::as_bytes(aad));
  ASSERT_TRUE(plaintext);
  // The form with four iterators also compares the lengths.
  EXPECT_TRUE(std::equal(big.begin(), big.end(), plaintext->data(), plaintext->data() + plaintext->size()));
}

// A cipher library that could not be set up stops every call, and with it
// every unlock, instead of going on.
TEST(Cipher, AFailedLibrarySetUpFailsClosed) {
  // Sealed while the library still works, so the refusal to decrypt below cannot be blamed on the
  // record.
  auto sealed = CryptoProvider::encrypt(key, "x", vault::as_bytes("p"), vault::as_bytes(aad));
  ASSERT_TRUE(sealed);
  {
    // The simulated failure lasts until the end of this block; the same record opens again after
    // it.
    vault::ScopedSodiumFailure failed;
    auto record = CryptoProvider::encrypt(key, "x", vault::as_bytes("p"), vault::as_bytes(aad));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "加密组件初始化失败");
    auto opened = CryptoProvider::decrypt(key, *sealed, vault::as_bytes(aad));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "加密组件初始化失败");
  }
  EXPECT_TRUE(CryptoProvider::decrypt(key, *sealed, vault::as_bytes(aad)));
}

}  // namespace
