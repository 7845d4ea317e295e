/*
 * Checks the JSON form of the vault header, its encrypted records and its KDF parameters in both
 * directions. The table tests send text through read_compact, which parses it and writes the
 * result back, or turns the failure into text, so a good and a bad input are judged by the same
 * string comparison. The other tests mostly start from values built in code, or compare parsed
 * values with ==, which also covers what a text prefix leaves out. The constants at the top are
 * pieces of one sample header, which header() joins together.
 */
#include <gtest/gtest.h>

#include <string>

#include "vault/formats.h"

namespace {

using base::json::from_text;
using base::json::to_compact;
using vault::EncryptedRecord;
using vault::KdfParams;
using vault::VaultMeta;

// These pieces are spelt just as the writer spells them, without spaces and with keys in field
// order, because header() is used as expected output as well as input. A space added here would
// still parse, but the "object" case would fail.
const std::string kdf = R"({"memoryKib":65536,"iterations":3,"lanes":4})";
const std::string wrapped = R"({"id":"key","nonce":[1,2],"ciphertext":[3]})";
const std::string salt = "[0,255,16]";

// The tail lands after the wrappedKey object and before the closing brace, so it has to bring its
// own leading comma: `,"note":1` gives `...[3]},"note":1}`. With no tail the result is a complete,
// valid header.
std::string header(const std::string& tail = "") {
  return R"({"vaultId":"v","formatVersion":1,"kdfName":"Argon2id","kdfParams":)" + kdf + R"(,"salt":)" + salt +
         R"(,"cipherSuite":"XChaCha20-Poly1305","wrappedKey":)" + wrapped + tail + "}";
}

// T can't be deduced from the argument, so each call names the record type. The "ERROR " prefix
// can't be confused with a record that was read, since the compact form of these records starts
// with "{".
template <class T>
std::string read_compact(const std::string& text) {
  auto r = from_text<T>(text);
  return r ? to_compact(*r) : "ERROR " + r.error();
}

// Reading is strict about shape and type but doesn't judge values. Missing, extra and repeated
// keys fail, and so does 1.0 where an integer belongs, yet version 7, "argon2i" and all-zero cost
// parameters are read without complaint. A header that parses is therefore not yet one the vault
// can use. In the array form the position replaces the key, in the order header() lists them.
TEST(VaultMetaRecord, Reading) {
  // One string is both input and expected output. The reordered and array inputs must come back as
  // this same text, so the output order comes from the type and not from the input.
  const std::string canonical = header();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // compact output, or "ERROR " and the start of the failure
  } cases[] = {
      {"object", canonical, canonical},
      {"keys in another order",
       R"({"wrappedKey":)" + wrapped + R"(,"salt":)" + salt +
           R"(,"cipherSuite":"XChaCha20-Poly1305","kdfParams":)" + kdf +
           R"(,"kdfName":"Argon2id","formatVersion":1,"vaultId":"v"})",
       canonical},
      {"array form, nested arrays", R"(["v",1,"Argon2id",[65536,3,4],[0,255,16],"XChaCha20-Poly1305",["key",[1,2],[3]]])",
       canonical},
      {"array of six", R"(["v",1,"Argon2id",[65536,3,4],[0,255,16],"XChaCha20-Poly1305"])",
       "ERROR invalid length 6, expected struct VaultMeta with 7 elements"},
      {"array of eight", R"(["v",1,"Argon2id",[65536,3,4],[0,255,16],"XChaCha20-Poly1305",["key",[],[]],1])",
       "ERROR invalid length 8, expected fewer elements in array"},
      {"kdfParams array of two", R"(["v",1,"Argon2id",[65536,3],[],"X",["key",[],[]]])",
       "ERROR invalid length 2, expected struct KdfParams with 3 elements"},
      {"no wrappedKey",
       R"({"vaultId":"v","formatVersion":1,"kdfName":"Argon2id","kdfParams":)" + kdf + R"(,"salt":[],"cipherSuite":"c"})",
       "ERROR missing field `wrappedKey`"},
      {"extra key", header(R"(,"note":1)"),
       "ERROR unknown field `note`, expected one of `vaultId`, `formatVersion`, `kdfName`, `kdfParams`, `salt`, "
       "`cipherSuite`, `wrappedKey`"},
      {"salt twice", header(R"(,"salt":[1])"), "ERROR duplicate field `salt`"},
      {"salt as Base64 text", R"(["v",1,"A",[1,1,1],"AAECAw==","c",["key",[],[]]])",
       R"(ERROR invalid type: string "AAECAw==", expected a sequence)"},
      {"salt as hex text", R"(["v",1,"A",[1,1,1],"00010203","c",["key",[],[]]])",
       R"(ERROR invalid type: string "00010203", expected a sequence)"},
      {"byte 256", R"(["v",1,"A",[1,1,1],[256],"c",["key",[],[]]])", "ERROR invalid value: integer `256`, expected u8"},
      {"byte -1", R"(["v",1,"A",[1,1,1],[-1],"c",["key",[],[]]])", "ERROR invalid value: integer `-1`, expected u8"},
      {"byte 1.0", R"(["v",1,"A",[1,1,1],[1.0],"c",["key",[],[]]])", "ERROR invalid type: floating point `1.0`"},
      {"formatVersion 1.0", R"(["v",1.0,"A",[1,1,1],[],"c",["key",[],[]]])",
       "ERROR invalid type: floating point `1.0`, expected u32"},
      {"formatVersion 1e0", R"(["v",1e0,"A",[1,1,1],[],"c",["key",[],[]]])", "ERROR invalid type: floating point"},
      {"formatVersion as text", R"(["v","1","A",[1,1,1],[],"c",["key",[],[]]])",
       R"(ERROR invalid type: string "1", expected u32)"},
      {"formatVersion true", R"(["v",true,"A",[1,1,1],[],"c",["key",[],[]]])", "ERROR invalid type: boolean `true`"},
      {"wrong values of the right type are read",
       R"(["v",7,"argon2i",[0,0,0],[1,2,3],"none",["k",[],[]]])",
       R"({"vaultId":"v","formatVersion":7,"kdfName":"argon2i","kdfParams":{"memoryKib":0,"iterations":0,"lanes":0},)"
       R"("salt":[1,2,3],"cipherSuite":"none","wrappedKey":{"id":"k","nonce":[],"ciphertext":[]}})"},
      {"memoryKib 2^32-1 is read", R"(["v",1,"A",[4294967295,1,1],[],"c",["key",[],[]]])",
       R"({"vaultId":"v","formatVersion":1,"kdfName":"A","kdfParams":{"memoryKib":4294967295,)"},
      {"memoryKib 2^32 is not", R"(["v",1,"A",[4294967296,1,1],[],"c",["key",[],[]]])",
       "ERROR invalid value: integer `4294967296`, expected u32"},
      {"null salt", R"(["v",1,"A",[1,1,1],null,"c",["key",[],[]]])", "ERROR invalid type: null, expected a sequence"},
      {"null vaultId", R"([null,1,"A",[1,1,1],[],"c",["key",[],[]]])", "ERROR invalid type: null, expected a string"},
      {"null wrappedKey", R"(["v",1,"A",[1,1,1],[],"c",null])",
       "ERROR invalid type: null, expected struct EncryptedRecord"},
      {"a string", R"("header")", R"(ERROR invalid type: string "header", expected struct VaultMeta)"},
      {"escaped text decoded", R"(["\u0076",1,"A",[1,1,1],[],"c",["key",[],[]]])", R"({"vaultId":"v",)"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, so an entry may stop early: the 1e0 case ends before the number,
    // leaving its spelling in the message open. An empty expected string would match everything,
    // so each entry needs enough text to tell its outcome apart.
    std::string got = read_compact<VaultMeta>(c.text);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

TEST(VaultMetaRecord, ArrayAndObjectFormsReadTheSameHeader) {
  auto object = from_text<VaultMeta>(header());
  auto array = from_text<VaultMeta>(R"(["v",1,"Argon2id",[65536,3,4],[0,255,16],"XChaCha20-Poly1305",["key",[1,2],[3]]])");
  // Stops the test if either parse failed, because the lines below dereference both results.
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  // Equality alone would also hold if both forms lost the same field, so two byte fields are
  // checked against literal values. The salt includes 0 and 255, the two ends of a byte.
  EXPECT_EQ(object->salt, (vault::Bytes{0, 255, 16}));
  EXPECT_EQ(object->wrapped_key.nonce, (vault::Bytes{1, 2}));
}

// The text must hold exactly one value. Spaces, tabs, carriage returns and line feeds may surround
// it, but a second value after it is an error. Nonces of 0 and 12 bytes are both read, so the
// reader enforces no nonce length. Cases with control characters or the byte 0xff use ordinary
// literals, since a raw literal would keep the backslash sequences as plain characters.
TEST(EncryptedRecordRecord, WholeBytesReader) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty nonce is read", R"({"id":"x","nonce":[],"ciphertext":[]})", R"({"id":"x","nonce":[],"ciphertext":[]})"},
      {"12-byte nonce is read", R"(["x",[0,0,0,0,0,0,0,0,0,0,0,0],[1]])",
       R"({"id":"x","nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":[1]})"},
      {"followed by a line feed", "{\"id\":\"x\",\"nonce\":[],\"ciphertext\":[]}\n",
       R"({"id":"x","nonce":[],"ciphertext":[]})"},
      {"followed by white space", " \t\r\n[\"x\",[],[]] \r\n\t", R"({"id":"x","nonce":[],"ciphertext":[]})"},
      {"followed by a second value", R"({"id":"x","nonce":[],"ciphertext":[]} {})", "ERROR trailing characters"},
      {"invalid UTF-8 in text", "{\"id\":\"\xff\",\"nonce\":[],\"ciphertext\":[]}", "ERROR invalid UTF-8"},
      {"ciphertext missing", R"({"id":"x","nonce":[]})", "ERROR missing field `ciphertext`"},
      {"id a number", R"({"id":1,"nonce":[],"ciphertext":[]})", "ERROR invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string got = read_compact<EncryptedRecord>(c.text);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

TEST(KdfParamsRecord, WritesTheCreationValuesCompactly) {
  // The three numbers differ from one another, so two swapped fields would show up in the text.
  EXPECT_EQ(to_compact(KdfParams{65536, 3, 4}), R"({"memoryKib":65536,"iterations":3,"lanes":4})");
  EXPECT_EQ(read_compact<KdfParams>(R"({"lanes":4,"iterations":3,"memoryKib":65536})"),
            R"({"memoryKib":65536,"iterations":3,"lanes":4})");
  // Both "lanes" entries hold the same value, and the text is still refused: the repeated key is
  // the error, not a conflict between values.
  EXPECT_TRUE(read_compact<KdfParams>(R"({"memoryKib":1,"iterations":1,"lanes":1,"lanes":1})")
                  .starts_with("ERROR duplicate field `lanes`"));
}

TEST(EncryptedRecordRecord, EscapesTextAndReadsItBack) {
  EncryptedRecord r{"a\"b\nc\x01", {0, 255}, {}};
  const std::string text = to_compact(r);
  EXPECT_EQ(text, R"({"id":"a\"b\nc\u0001","nonce":[0,255],"ciphertext":[]})");
  auto back = from_text<EncryptedRecord>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// Fields are set by name here, so a member written under the wrong key can't be hidden by a
// matching mistake in the reader.
TEST(VaultMetaRecord, WritesEveryFieldInOrder) {
  VaultMeta m;
  m.vault_id = "id";
  m.format_version = 1;
  m.kdf_name = "Argon2id";
  m.kdf_params = {65536, 3, 4};
  m.salt = {1, 2};
  m.cipher_suite = "XChaCha20-Poly1305";
  // 48 zero bytes are too long to spell out, so the expected text stops after the first one, at
  // `[0,`. The comparison after reading back covers the remaining bytes and their count.
  m.wrapped_key = {"key", {9}, vault::Bytes(48, 0)};
  const std::string text = to_compact(m);
  EXPECT_TRUE(text.starts_with(R"({"vaultId":"id","formatVersion":1,"kdfName":"Argon2id",)"
                               R"("kdfParams":{"memoryKib":65536,"iterations":3,"lanes":4},"salt":[1,2],)"
                               R"("cipherSuite":"XChaCha20-Poly1305","wrappedKey":{"id":"key","nonce":[9],"ciphertext":[0,)"))
      << text;
  auto back = from_text<VaultMeta>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
