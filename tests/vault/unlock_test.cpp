#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "vault/argon2id.h"
#include "vault/crypto.h"

namespace {

using vault::CryptoProvider;
using vault::VaultMeta;
using vault_test::cheap_kdf;
using vault_test::text_of;

const std::string password = "correct horse battery staple";

VaultMeta fixed_header() {
  VaultMeta m;
  m.vault_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  m.format_version = 1;
  m.kdf_name = "Argon2id";
  m.kdf_params = {65536, 3, 4};
  for (int i = 0; i < 16; ++i) m.salt.push_back(static_cast<std::uint8_t>(i * 17));
  m.cipher_suite = "XChaCha20-Poly1305";
  m.wrapped_key = {"key", vault::Bytes(24, 9), vault::Bytes(48, 8)};
  return m;
}

// A header made as vault creation makes it, at the cheapest cost.
vault::NewVaultKey cheap_vault() {
  vault::ScopedCreationKdfParams cheap(cheap_kdf);
  auto made = vault::wrap_new_key(password);
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

TEST(WrapAad, IsFrozenForAFixedHeader) {
  // The stored format: every wrapped key ever written is bound to these bytes.
  EXPECT_EQ(text_of(vault::wrap_aad(fixed_header())),
            R"(["vellamor.vault.wrap","0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0",1,"Argon2id",)"
            R"({"memoryKib":65536,"iterations":3,"lanes":4},)"
            R"([0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255],"XChaCha20-Poly1305"])");
}

TEST(WrapAad, LeavesTheWrappedKeyOutAndWritesTextAsStored) {
  VaultMeta a = fixed_header();
  VaultMeta b = a;
  b.wrapped_key = {"other", vault::Bytes(3, 1), {}};
  EXPECT_EQ(vault::wrap_aad(a), vault::wrap_aad(b));

  VaultMeta odd = a;
  odd.vault_id = "A\"\n\x01";
  odd.salt.clear();
  EXPECT_EQ(text_of(vault::wrap_aad(odd)),
            R"(["vellamor.vault.wrap","A\"\n\u0001",1,"Argon2id",{"memoryKib":65536,"iterations":3,"lanes":4},[],)"
            R"("XChaCha20-Poly1305"])");
}

TEST(RecordAad, IsLabelVaultIdColonRecordId) {
  const std::string vault_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  const std::string record_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  auto item = vault::record_aad(vault_id, record_id);
  EXPECT_EQ(item.size(), 95u);
  EXPECT_EQ(text_of(item), "vellamor.vault.record:" + vault_id + ":" + record_id);
  auto manifest = vault::record_aad(vault_id, "manifest");
  EXPECT_EQ(manifest.size(), 67u);
  EXPECT_EQ(text_of(manifest), "vellamor.vault.record:" + vault_id + ":manifest");
}

TEST(UuidText, AcceptsTheTextForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", true},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0", true},
      {"0f1e2d3c4b5a49788695a4b3c2d1e0f0", true},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0}", true},
      {"urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"{0f1e2d3c4b5a49788695a4b3c2d1e0f0}", false},
      {"urn:uuid:0f1e2d3c4b5a49788695a4b3c2d1e0f0", false},
      {"URN:UUID:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", false},
      {"0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0f0", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},
      {" 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", false},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vault::is_uuid_text(c.text), c.ok) << "'" << c.text << "'";
}

TEST(WrapNewKey, MakesTheCreationHeader) {
  vault::NewVaultKey made = cheap_vault();
  const VaultMeta& m = made.meta;
  EXPECT_TRUE(vault_test::is_lower_v4(m.vault_id)) << m.vault_id;
  EXPECT_EQ(m.format_version, 1u);
  EXPECT_EQ(m.kdf_name, "Argon2id");
  EXPECT_EQ(m.kdf_params, cheap_kdf);
  EXPECT_EQ(m.salt.size(), 16u);
  EXPECT_EQ(m.cipher_suite, "XChaCha20-Poly1305");
  EXPECT_EQ(m.wrapped_key.id, "key");
  EXPECT_EQ(m.wrapped_key.nonce.size(), 24u);
  EXPECT_EQ(m.wrapped_key.ciphertext.size(), 48u);
  EXPECT_EQ(made.vault_key.size(), 32u);

  auto key = vault::unlock_key(m, password);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(vault_test::to_hex(key->span()), vault_test::to_hex(made.vault_key.span()));

  vault::NewVaultKey other = cheap_vault();
  EXPECT_NE(other.meta.vault_id, m.vault_id);
  EXPECT_NE(other.meta.salt, m.salt);
  EXPECT_NE(vault_test::to_hex(other.vault_key.span()), vault_test::to_hex(made.vault_key.span()));
}

TEST(WrapNewKey, RealCostRoundTrip) {
  auto made = vault::wrap_new_key("十二个字符的中文主密码在这里");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->meta.kdf_params, (vault::KdfParams{65536, 3, 4}));
  auto key = vault::unlock_key(made->meta, "十二个字符的中文主密码在这里");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(vault_test::to_hex(key->span()), vault_test::to_hex(made->vault_key.span()));
}

TEST(UnlockKey, RefusesAForeignHeaderWithoutDerivingAKey) {
  const VaultMeta good = cheap_vault().meta;
  struct Case {
    const char* name;
    void (*change)(VaultMeta&);
    const char* message;
  } cases[] = {
      {"formatVersion 2", [](VaultMeta& m) { m.format_version = 2; }, "不支持或损坏的 Vault 格式"},
      {"formatVersion 0", [](VaultMeta& m) { m.format_version = 0; }, "不支持或损坏的 Vault 格式"},
      {"cipherSuite lower case", [](VaultMeta& m) { m.cipher_suite = "xchacha20-poly1305"; }, "不支持或损坏的 Vault 格式"},
      {"cipherSuite other", [](VaultMeta& m) { m.cipher_suite = "AES-256-GCM"; }, "不支持或损坏的 Vault 格式"},
      {"kdfName lower case", [](VaultMeta& m) { m.kdf_name = "argon2id"; }, "不支持或损坏的 Vault 格式"},
      {"vaultId not a UUID", [](VaultMeta& m) { m.vault_id = "my-vault"; }, "不支持或损坏的 Vault 格式"},
      {"vaultId empty", [](VaultMeta& m) { m.vault_id.clear(); }, "不支持或损坏的 Vault 格式"},
      {"bad cipherSuite and bad cost",
       [](VaultMeta& m) {
         m.cipher_suite = "none";
         m.kdf_params.memory_kib = 0;
       },
       "不支持或损坏的 Vault 格式"},
      {"salt 15 bytes", [](VaultMeta& m) { m.salt.pop_back(); }, "KDF 参数或密码格式无效"},
      {"salt 17 bytes", [](VaultMeta& m) { m.salt.push_back(0); }, "KDF 参数或密码格式无效"},
      {"memoryKib 2^32-1", [](VaultMeta& m) { m.kdf_params.memory_kib = 4294967295u; }, "KDF 参数或密码格式无效"},
      {"iterations 11", [](VaultMeta& m) { m.kdf_params.iterations = 11; }, "KDF 参数或密码格式无效"},
  };
  for (const Case& c : cases) {
    VaultMeta m = good;
    c.change(m);
    const std::uint64_t runs = vault::detail::argon2id_runs();
    auto key = vault::unlock_key(m, password);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.message) << c.name;
    EXPECT_EQ(vault::detail::argon2id_runs(), runs) << c.name << ": Argon2id ran";
  }
}

TEST(UnlockKey, AnyChangeToTheHeaderFailsTheTag) {
  const VaultMeta good = cheap_vault().meta;
  struct Case {
    const char* name;
    void (*change)(VaultMeta&);
    const char* password;
    const char* message;
  } cases[] = {
      {"wrong password", [](VaultMeta&) {}, "correct horse battery stapler", "认证失败：密码错误或数据被篡改"},
      {"empty password", [](VaultMeta&) {}, "", "认证失败：密码错误或数据被篡改"},
      {"iterations within bounds", [](VaultMeta& m) { m.kdf_params.iterations = 2; }, nullptr,
       "认证失败：密码错误或数据被篡改"},
      {"lanes within bounds", [](VaultMeta& m) { m.kdf_params.lanes = 2; }, nullptr, "认证失败：密码错误或数据被篡改"},
      {"one salt byte", [](VaultMeta& m) { m.salt[7] ^= 1; }, nullptr, "认证失败：密码错误或数据被篡改"},
      {"another vaultId", [](VaultMeta& m) { m.vault_id = "00000000-0000-4000-8000-000000000000"; }, nullptr,
       "认证失败：密码错误或数据被篡改"},
      {"vaultId in upper case",
       [](VaultMeta& m) {
         for (char& ch : m.vault_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       nullptr, "认证失败：密码错误或数据被篡改"},
      {"wrapped key tag", [](VaultMeta& m) { m.wrapped_key.ciphertext.back() ^= 1; }, nullptr,
       "认证失败：密码错误或数据被篡改"},
      {"wrapped key nonce", [](VaultMeta& m) { m.wrapped_key.nonce[0] ^= 1; }, nullptr, "认证失败：密码错误或数据被篡改"},
      {"wrapped key 12-byte nonce", [](VaultMeta& m) { m.wrapped_key.nonce.resize(12); }, nullptr, "加密记录损坏"},
      {"wrapped key 15 bytes", [](VaultMeta& m) { m.wrapped_key.ciphertext.resize(15); }, nullptr, "加密记录损坏"},
  };
  for (const Case& c : cases) {
    VaultMeta m = good;
    c.change(m);
    auto key = vault::unlock_key(m, c.password ? c.password : password);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.message) << c.name;
  }

  // The wrapped key's own id plays no part.
  VaultMeta renamed = good;
  renamed.wrapped_key.id = "anything";
  EXPECT_TRUE(vault::unlock_key(renamed, password));
}

TEST(UnlockKey, UpperCaseVaultIdOpensWhenTheTagCoversIt) {
  VaultMeta m = cheap_vault().meta;
  for (char& ch : m.vault_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto kek = CryptoProvider::derive_key(password, m.salt, m.kdf_params);
  ASSERT_TRUE(kek);
  const vault::Bytes vault_key(32, 3);
  auto wrapped = CryptoProvider::encrypt(kek->span(), "key", vault_key, vault::wrap_aad(m));
  ASSERT_TRUE(wrapped);
  m.wrapped_key = *wrapped;
  auto key = vault::unlock_key(m, password);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 32u);
}

TEST(UnlockKey, UnwrappedKeyMustBe32Bytes) {
  VaultMeta m = cheap_vault().meta;
  auto kek = CryptoProvider::derive_key(password, m.salt, m.kdf_params);
  ASSERT_TRUE(kek);
  for (std::size_t length : {0u, 31u, 33u}) {
    const vault::Bytes wrong(length, 5);
    auto wrapped = CryptoProvider::encrypt(kek->span(), "key", wrong, vault::wrap_aad(m));
    ASSERT_TRUE(wrapped);
    m.wrapped_key = *wrapped;
    auto key = vault::unlock_key(m, password);
    ASSERT_FALSE(key) << length;
    EXPECT_EQ(key.error(), "Vault Key 损坏") << length;
  }
}

}  // namespace
