/*
 * Checks how a snapshot becomes a list of encrypted records, one per item plus a last record named
 * "manifest" that holds the revision and a hash of each item record, and how that list is read
 * back. The tests build a snapshot, encode it, then compare the decoded result or damage the
 * records and compare the exact error message. Helpers share one key and one vault id, and can
 * seal arbitrary plaintext or rebuild the manifest, so a fault can be placed behind the checks
 * that would otherwise stop it. The first tests cover the JSON forms of the record wrapper and the
 * manifest; the later ones cover limits, long lists handled on several threads and streaming.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "domain/records.h"
#include "support.h"
#include "vault/codec.h"

// Stand-ins for the item kinds that other areas define: the codec only needs
// a record with a key table per kind.
namespace fake {

struct Capture {
  std::string raw_text;
};
struct Proposal {
  std::string id;
};
struct Settings {
  std::string model;
};
struct Session {
  std::string token;
};

// The members stand in the order in which an encode writes the kinds. The lists may hold any
// number of items, while the two optionals hold at most one each, which is why a decode that meets
// a second record of either kind has to refuse it.
struct Snapshot {
  std::uint64_t revision = 0;
  std::vector<domain::Entity> entities;
  std::vector<domain::Relation> relations;
  std::vector<domain::Event> events;
  std::vector<Capture> captures;
  std::vector<Proposal> proposals;
  std::optional<Settings> ai_config;
  std::optional<Session> cloud_session;
};

// Passes every snapshot but one holding an entity named "refused".
std::expected<void, std::string> validate(const Snapshot& s) {
  for (const auto& e : s.entities)
    if (e.name == "refused") return std::unexpected(std::string("实体被拒绝"));
  return {};
}

}  // namespace fake

namespace base::json {
// These specializations must be declared before anything instantiates the record type for the fake
// snapshot. The order of the fields is also the order of the array form: with one field, a Capture
// may be written as ["t"]. Because the key is required, data such as {"id":"p"} cannot pass for a
// Capture.
template <>
struct Schema<fake::Capture> {
  static constexpr std::string_view name = "Capture";
  static constexpr auto fields = std::tuple{field("rawText", &fake::Capture::raw_text, Presence::required)};
};
template <>
struct Schema<fake::Proposal> {
  static constexpr std::string_view name = "Proposal";
  static constexpr auto fields = std::tuple{field("id", &fake::Proposal::id, Presence::required)};
};
template <>
struct Schema<fake::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{field("model", &fake::Settings::model, Presence::required)};
};
template <>
struct Schema<fake::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{field("token", &fake::Session::token, Presence::required)};
};
}  // namespace base::json

namespace {

using base::json::from_text;
using base::json::to_compact;
using vault::EncryptedRecord;
using vault::RecordKind;
using Record = vault::SnapshotRecord<fake::Snapshot>;
using Records = std::vector<EncryptedRecord>;

// The default key for sealing and opening; the test that needs a wrong key copies it and flips one
// bit.
const vault::Bytes key(32, 0x42);
// Part of the authenticated data of each record, compared by bytes: the same id in upper case
// counts as another vault.
const std::string vault_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// Fills in the timestamps, which an entity's JSON needs, and gives status and privacy the values
// that the reader supplies when those keys are absent.
domain::Entity entity(std::string id, std::string name = "n") {
  domain::Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "ACTIVE";
  e.privacy = "PRIVATE";
  e.created_at = e.updated_at = "2024-01-01T00:00:00+00:00";
  return e;
}

// Holds at least one item of each kind, nine in all, and several tests rely on the positions this
// gives after an encode: 0 and 1 are entities, 2 the relation, 3 the event, 4 the capture, 5 and 6
// proposals, 7 the model configuration, 8 the cloud session and 9 the manifest. Adding an item
// here shifts those indexes and the expected counts.
fake::Snapshot full_snapshot() {
  fake::Snapshot s;
  // The same 7 is the default revision in remake_manifest and is written into the handmade
  // manifests below, so they must change together.
  s.revision = 7;
  s.entities = {entity("e1", "first"), entity("e2", "second")};
  domain::Relation r;
  r.id = "r1";
  r.source_id = "e1";
  r.type = "USES";
  r.target_id = "e2";
  r.privacy = "PRIVATE";
  r.created_at = "2024-01-01T00:00:00+00:00";
  s.relations = {r};
  domain::Event ev;
  ev.id = "v1";
  ev.entity_id = "e1";
  ev.type = "EXPIRY";
  ev.status = "UNKNOWN";
  s.events = {ev};
  s.captures = {{"remember this"}};
  s.proposals = {{"p1"}, {"p2"}};
  s.ai_config = fake::Settings{"small"};
  s.cloud_session = fake::Session{"token"};
  return s;
}

// Compares two snapshots through their written items.
std::string dump(const fake::Snapshot& s) {
  std::string out = std::to_string(s.revision) + "|" + to_compact(s.entities) + "|" + to_compact(s.relations) + "|" +
                    to_compact(s.events) + "|" + to_compact(s.captures) + "|" + to_compact(s.proposals) + "|";
  out += s.ai_config ? to_compact(*s.ai_config) : "none";
  out += "|";
  out += s.cloud_session ? to_compact(*s.cloud_session) : "none";
  return out;
}

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. The
// streamed error is evaluated only when the expectation fails, which keeps error() from being
// called on a result that holds a value. After a failure the caller gets an empty list.
Records encode(const fake::Snapshot& s) {
  auto records = vault::encode_items(key, vault_id, s, fake::validate);
  EXPECT_TRUE(records) << records.error();
  return records ? *records : Records{};
}

// The key and vault id default to those used by encode, so a test passes them only when it wants a
// mismatch.
std::expected<fake::Snapshot, std::string> decode(const Records& records, const vault::Bytes& k = key,
                                                  const std::string& id = vault_id) {
  return vault::decode_items<fake::Snapshot>(k, id, records, fake::validate);
}

// Rebuilds the authenticated data from the record's current id, so a record renamed after sealing
// does not open here. A failure comes back as text starting with "ERROR ", which callers can tell
// from a plaintext, since a written item or manifest starts with a brace. The text is copied out
// before the decrypted buffer goes away.
std::string plaintext_of(const EncryptedRecord& r) {
  auto p = vault::CryptoProvider::decrypt(key, r, vault::record_aad(vault_id, r.id));
  return p ? std::string(p->view()) : "ERROR " + p.error();
}

// Seals any text under the given id with the authenticated data that a decode expects. The result
// passes decryption even if the text is no valid item, which lets a test reach the checks that
// come after it.
EncryptedRecord seal(const std::string& id, const std::string& plaintext) {
  auto r = vault::CryptoProvider::encrypt(key, id, vault::as_bytes(plaintext), vault::record_aad(vault_id, id));
  EXPECT_TRUE(r);
  return *r;
}

// A manifest over `records` as they stand (the last one, the old manifest,
// replaced).
void remake_manifest(Records& records, std::uint64_t revision = 7) {
  // The manifest must be last, since whatever record stands there is dropped. Call this after the
  // other changes to the list: the hashes are taken from the records at this moment, and a later
  // change would fail the integrity check instead of the one under test.
  records.pop_back();
  vault::Manifest m{revision, vault::sorted_record_hashes(records, records.size())};
  records.push_back(seal("manifest", to_compact(m)));
}

// ------------------------------------------------------------ Record

TEST(RecordWrapper, Reading) {
  // The canonical form: differing spellings of one item must all be written back as this text. The
  // kind decides which type the data is read into, so data that comes first cannot be read into
  // its type until the kind is known. That is why several faults below appear with the two keys in
  // either order.
  const std::string capture = R"({"kind":"Capture","data":{"rawText":"t"}})";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // compact output, or "ERROR"
  } cases[] = {
      {"kind first", capture, capture},
      {"data first", R"({"data":{"rawText":"t"},"kind":"Capture"})", capture},
      {"data first with white space", R"({ "data" : { "rawText" : "t" } , "kind" : "Capture" })", capture},
      {"other keys skipped", R"({"v":[1,{"x":null}],"kind":"Capture","extra":"x","data":{"rawText":"t"},"z":2})",
       capture},
      {"array form", R"(["Capture",{"rawText":"t"}])", capture},
      {"item in array form", R"({"kind":"Capture","data":["t"]})", capture},
      {"every kind: Entity",
       R"({"kind":"Entity","data":{"id":"e","name":"n","createdAt":"a","updatedAt":"b"}})",
       R"({"kind":"Entity","data":{"id":"e","name":"n","templateId":null,"category":"","status":"ACTIVE","privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"a","updatedAt":"b"}})"},
      {"every kind: Relation", R"(["Relation",["r","a","T","b",null,"P","c"]])",
       R"({"kind":"Relation","data":{"id":"r","sourceId":"a","type":"T","targetId":"b","note":null,"privacy":"P","createdAt":"c"}})"},
      {"every kind: Event", R"(["Event",{"id":"v","entityId":"e","type":"EXPIRY","status":"UNKNOWN"}])",
       R"({"kind":"Event","data":{"id":"v","entityId":"e","type":"EXPIRY","dueAt":null,"recurrence":null,"policy":null,"status":"UNKNOWN","note":null}})"},
      {"every kind: Proposal", R"(["Proposal",{"id":"p"}])", R"({"kind":"Proposal","data":{"id":"p"}})"},
      {"every kind: AiConfig", R"(["AiConfig",{"model":"m"}])", R"({"kind":"AiConfig","data":{"model":"m"}})"},
      {"every kind: CloudSession", R"(["CloudSession",{"token":"t"}])",
       R"({"kind":"CloudSession","data":{"token":"t"}})"},
      {"kind in lower case", R"({"kind":"capture","data":{"rawText":"t"}})", "ERROR"},
      {"unknown kind after data", R"({"data":{"rawText":"t"},"kind":"Note"})", "ERROR"},
      {"kind not a string", R"({"kind":3,"data":{"rawText":"t"}})", "ERROR"},
      {"no data", R"({"kind":"Capture"})", "ERROR"},
      {"no kind", R"({"data":{"rawText":"t"}})", "ERROR"},
      {"kind twice", R"({"kind":"Capture","kind":"Capture","data":{"rawText":"t"}})", "ERROR"},
      {"data twice", R"({"kind":"Capture","data":{"rawText":"t"},"data":{"rawText":"t"}})", "ERROR"},
      {"data twice, before kind", R"({"data":{"rawText":"t"},"data":{"rawText":"t"},"kind":"Capture"})", "ERROR"},
      {"data of another kind", R"({"kind":"Capture","data":{"id":"p"}})", "ERROR"},
      {"data of another kind, before kind", R"({"data":{"id":"p"},"kind":"Capture"})", "ERROR"},
      {"repeated key inside buffered data", R"({"data":{"rawText":"t","rawText":"u"},"kind":"Capture"})", "ERROR"},
      {"array of one", R"(["Capture"])", "ERROR"},
      {"array of three", R"(["Capture",{"rawText":"t"},1])", "ERROR"},
      {"empty array", "[]", "ERROR"},
      {"null", "null", "ERROR"},
      {"trailing value", capture + " {}", "ERROR"},
      {"trailing white space", capture + " \n", capture},
  };
  for (const auto& c : cases) {
    auto r = from_text<Record>(c.text);
    std::string got = r ? to_compact(*r) : "ERROR " + r.error();
    // A prefix match lets the bare word ERROR accept any message from the reader. For a success
    // the expected text is a whole JSON object, so nothing can follow it and the match amounts to
    // equality.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

// Each name must map to the enumerator whose number is its place in this list, for example
// "Proposal" to 4, and back to the same name. Lookup is case-sensitive, and "Manifest" is not a
// kind, because the manifest is recognized by its record id and has no kind wrapper.
TEST(RecordWrapper, KindNamesAndOrder) {
  const char* names[] = {"Entity", "Relation", "Event", "Capture", "Proposal", "AiConfig", "CloudSession"};
  for (std::size_t i = 0; i < 7; ++i) {
    auto kind = vault::record_kind(names[i]);
    ASSERT_TRUE(kind) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind), i) << names[i];
    EXPECT_EQ(vault::record_kind_name(*kind), names[i]);
  }
  EXPECT_FALSE(vault::record_kind("entity"));
  EXPECT_FALSE(vault::record_kind("Manifest"));
}

// ------------------------------------------------------------ Manifest

TEST(ManifestRecord, Reading) {
  // The manifest is read more strictly than an item record: an unknown key is an error here but is
  // skipped there. The array form takes the values in key order, the revision and then the list,
  // and each pair must be an array of exactly two strings. The revision covers the full unsigned
  // 64-bit range, so 18446744073709551615 is accepted and -1 is not.
  const std::string canonical = R"({"revision":3,"recordHashes":[["a","h1"],["b","h2"]]})";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"object", canonical, canonical},
      {"keys swapped", R"({"recordHashes":[["a","h1"],["b","h2"]],"revision":3})", canonical},
      {"array form", R"([3,[["a","h1"],["b","h2"]]])", canonical},
      {"empty list", R"({"revision":0,"recordHashes":[]})", R"({"revision":0,"recordHashes":[]})"},
      {"largest revision", R"([18446744073709551615,[]])", R"({"revision":18446744073709551615,"recordHashes":[]})"},
      {"negative revision", R"([-1,[]])", "ERROR"},
      {"no revision", R"({"recordHashes":[]})", "ERROR missing field `revision`"},
      {"no list", R"({"revision":1})", "ERROR missing field `recordHashes`"},
      {"unknown key", R"({"revision":1,"recordHashes":[],"x":1})", "ERROR unknown field `x`"},
      {"revision twice", R"({"revision":1,"revision":1,"recordHashes":[]})", "ERROR duplicate field `revision`"},
      {"pair of one", R"([1,[["a"]]])", "ERROR"},
      {"pair of three", R"([1,[["a","b","c"]]])", "ERROR"},
      {"pair as object", R"([1,[{"id":"a","hash":"b"}]])", "ERROR"},
      {"pair of numbers", R"([1,[[1,2]]])", "ERROR"},
      {"list null", R"([1,null])", "ERROR"},
      {"array of three", R"([1,[],2])", "ERROR"},
      {"trailing value", canonical + "1", "ERROR"},
  };
  for (const auto& c : cases) {
    auto r = from_text<vault::Manifest>(c.text);
    std::string got = r ? to_compact(*r) : "ERROR " + r.error();
    // Where the expected text goes on after ERROR, the start of the reader's message is checked as
    // well, including the name of the key at fault.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

TEST(RecordHash, IsSha256OfNonceThenCiphertext) {
  // SHA-256("abc"), however the bytes are split between nonce and ciphertext;
  // the id takes no part.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The braces give the id, the nonce and the ciphertext. Three different ids and three different
  // splits of the same three bytes lead to one digest, so the hash alone does not bind a record to
  // its id; the id stands beside it in the manifest pair.
  EXPECT_EQ(vault::record_hash({"x", {}, {'a', 'b', 'c'}}), abc);
  EXPECT_EQ(vault::record_hash({"y", {'a'}, {'b', 'c'}}), abc);
  EXPECT_EQ(vault::record_hash({"z", {'a', 'b', 'c'}, {}}), abc);
  EXPECT_EQ(vault::record_hash({"x", {}, {}}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The second argument limits the hashing to the first four records, so "skip" is left out, just as
// a manifest leaves out itself. The order is by byte value: "B" is 0x42, "a" 0x61, "b" 0x62, and
// the first byte of the accented letter is 0xc3.
TEST(RecordHash, PairsSortByIdThenHashAsBytes) {
  Records records = {{"b", {}, {1}}, {"a", {}, {2}}, {"\xc3\xa9", {}, {3}}, {"B", {}, {4}}, {"skip", {}, {}}};
  auto pairs = vault::sorted_record_hashes(records, 4);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].id, "B");
  EXPECT_EQ(pairs[1].id, "a");
  EXPECT_EQ(pairs[2].id, "b");
  EXPECT_EQ(pairs[3].id, "\xc3\xa9");  // a byte above 0x7f sorts last
  // Shows that a hash travels with its id through the sort: "b" was the first record and ends up
  // third.
  EXPECT_EQ(pairs[2].hash, vault::record_hash(records[0]));
}

// ------------------------------------------------------------ encode / decode

TEST(SnapshotCodec, RoundTripWritesKindsInOrderManifestLast) {
  const fake::Snapshot s = full_snapshot();
  Records records = encode(s);
  // Nine items and the manifest.
  ASSERT_EQ(records.size(), 10u);
  const char* kinds[] = {"Entity", "Entity", "Relation", "Event", "Capture", "Proposal", "Proposal", "AiConfig",
                         "CloudSession"};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_TRUE(vault_test::is_lower_v4(records[i].id)) << records[i].id;
    // Collected in a set, so that a repeated id would leave fewer than nine entries at the end.
    ids.insert(records[i].id);
    EXPECT_TRUE(plaintext_of(records[i]).starts_with(std::string(R"({"kind":")") + kinds[i] + R"(","data":{)"))
        << plaintext_of(records[i]);
    EXPECT_EQ(records[i].nonce.size(), 24u);
  }
  EXPECT_EQ(ids.size(), 9u);
  // The full text of one item pins the key order and shows that unset members are still written,
  // as null, an empty string or an empty list.
  EXPECT_EQ(plaintext_of(records[1]),
            R"({"kind":"Entity","data":{"id":"e2","name":"second","templateId":null,"category":"","status":"ACTIVE",)"
            R"("privacy":"PRIVATE","tags":[],"fields":[],"createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("updatedAt":"2024-01-01T00:00:00+00:00"}})");
  EXPECT_EQ(records.back().id, "manifest");
  // The manifest's plaintext is read directly as a Manifest; it is not wrapped in a kind and data
  // as the items are.
  auto manifest = from_text<vault::Manifest>(plaintext_of(records.back()));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->revision, 7u);
  // The pairs are in sorted order rather than record order, and cover the nine items but not the
  // manifest itself.
  EXPECT_EQ(manifest->record_hashes, vault::sorted_record_hashes(records, 9));

  auto back = decode(records);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(dump(*back), dump(s));
}

// Even without items there is a manifest, which carries the revision. This keeps an empty snapshot
// apart from lost data: a list with no records at all is refused as lacking its manifest.
TEST(SnapshotCodec, EmptySnapshotIsTheManifestAlone) {
  fake::Snapshot s;
  s.revision = 5;
  Records records = encode(s);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "manifest");
  EXPECT_EQ(plaintext_of(records[0]), R"({"revision":5,"recordHashes":[]})");
  auto back = decode(records);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(dump(*back), dump(s));
  EXPECT_FALSE(back->ai_config);
  EXPECT_FALSE(back->cloud_session);
}

// Reversing the records puts the manifest first, so a decode has to find it by id and not by
// place. The hashes still match because both sides sort them. Only the entities and the proposals
// have more than one item here, so only those two lists change their order.
TEST(SnapshotCodec, ListsFollowTheOrderOfTheRecords) {
  const fake::Snapshot s = full_snapshot();
  Records records = encode(s);
  std::reverse(records.begin(), records.end());
  auto back = decode(records);
  ASSERT_TRUE(back) << back.error();
  fake::Snapshot reversed = s;
  std::reverse(reversed.entities.begin(), reversed.entities.end());
  std::reverse(reversed.proposals.begin(), reversed.proposals.end());
  EXPECT_EQ(dump(*back), dump(reversed));
}

TEST(SnapshotCodec, EveryEncodeIsFresh) {
  const fake::Snapshot s = full_snapshot();
  Records a = encode(s), b = encode(s);
  ASSERT_EQ(a.size(), b.size());
  // Stops before the last record, since the manifest has the same fixed id in both results.
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    EXPECT_NE(a[i].id, b[i].id);
    EXPECT_NE(a[i].nonce, b[i].nonce);
    EXPECT_NE(a[i].ciphertext, b[i].ciphertext);
  }
  auto da = decode(a), db = decode(b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(dump(*da), dump(*db));
}

// The first half expects the encode to return the validator's own message. The second half needs
// sealed records of a snapshot that the validator refuses, so it encodes with one that passes
// everything and lets decode apply the real rule.
TEST(SnapshotCodec, ValidationComesFirstAndLast) {
  fake::Snapshot s = full_snapshot();
  s.entities[0].name = "refused";
  auto refused = vault::encode_items(key, vault_id, s, fake::validate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "实体被拒绝");

  // A stored snapshot that no longer passes the rules is refused on reading.
  Records records = vault::encode_items(key, vault_id, s, [](const fake::Snapshot&) -> std::expected<void, std::string> {
                      return {};
                    }).value();
  auto back = decode(records);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "实体被拒绝");
}

// The message shows which check stopped the decode. Changed bytes in an item give the integrity
// message rather than the authentication one, because the hashes are compared with the manifest
// before items are opened. Faults inside an item therefore need remake_manifest to get past that
// comparison.
TEST(SnapshotCodec, DecodeChecks) {
  const Records good = encode(full_snapshot());
  const std::string integrity = "完整性校验失败：记录缺失或被篡改";
  const std::string auth = "认证失败：密码错误或数据被篡改";
  struct Case {
    const char* name;
    std::function<void(Records&)> change;
    std::string message;
  } cases[] = {
      {"no records", [](Records& r) { r.clear(); }, "完整性清单缺失，数据已损坏"},
      {"manifest dropped", [](Records& r) { r.pop_back(); }, "完整性清单缺失，数据已损坏"},
      {"manifest renamed", [](Records& r) { r.back().id = "Manifest"; }, "完整性清单缺失，数据已损坏"},
      {"item dropped", [](Records& r) { r.erase(r.begin()); }, integrity},
      {"item added", [](Records& r) { r.insert(r.begin(), seal("00000000-0000-4000-8000-000000000000", R"({"kind":"Proposal","data":{"id":"x"}})")); }, integrity},
      {"ciphertexts swapped", [](Records& r) { std::swap(r[0].ciphertext, r[1].ciphertext); }, integrity},
      {"item bytes changed", [](Records& r) { r[2].ciphertext[0] ^= 1; }, integrity},
      {"item nonce changed", [](Records& r) { r[2].nonce[0] ^= 1; }, integrity},
      {"item renamed", [](Records& r) { r[2].id = "00000000-0000-4000-8000-000000000000"; }, integrity},
      {"two records with one id", [](Records& r) { r[1].id = r[0].id; }, "重复或无效存储 ID"},
      {"manifest twice", [](Records& r) { r.insert(r.begin(), r.back()); }, "重复或无效存储 ID"},
      {"id of 101 bytes", [](Records& r) { r[3].id = std::string(101, 'i'); }, "重复或无效存储 ID"},
      {"id of 100 bytes passes the id check", [](Records& r) { r[3].id = std::string(100, 'i'); }, integrity},
      {"manifest bytes changed", [](Records& r) { r.back().ciphertext[5] ^= 1; }, auth},
      {"manifest nonce short", [](Records& r) { r.back().nonce.resize(12); }, "加密记录损坏"},
      {"manifest not a manifest", [](Records& r) { r.back() = seal("manifest", R"({"revision":7})"); }, "完整性清单损坏"},
      {"manifest not JSON", [](Records& r) { r.back() = seal("manifest", "7"); }, "完整性清单损坏"},
      {"manifest pairs out of order",
       [](Records& r) {
         // The hashes are right and only the first two pairs trade places. The refusal shows that
         // the list is compared in its sorted order, not as a set.
         r.pop_back();
         vault::Manifest m{7, vault::sorted_record_hashes(r, r.size())};
         std::swap(m.record_hashes[0], m.record_hashes[1]);
         r.push_back(seal("manifest", to_compact(m)));
       },
       integrity},
      {"item renamed under a new manifest",
       [](Records& r) {
         // With the new manifest the hash comparison passes, and what fails is opening the item:
         // it was sealed with the old id in its authenticated data.
         r[2].id = "00000000-0000-4000-8000-000000000000";
         remake_manifest(r);
       },
       auth},
      {"item not a Record",
       [](Records& r) {
         // Properly sealed under its own id and listed in the new manifest, so decryption succeeds
         // and the missing data is found only when the plaintext is read.
         r[0] = seal(r[0].id, R"({"kind":"Entity"})");
         remake_manifest(r);
       },
       "加密记录结构损坏"},
      {"item of a lower-case kind",
       [](Records& r) {
         r[0] = seal(r[0].id, R"({"kind":"entity","data":{"id":"e1","name":"n"}})");
         remake_manifest(r);
       },
       "加密记录结构损坏"},
      {"item not JSON",
       [](Records& r) {
         r[0] = seal(r[0].id, "");
         remake_manifest(r);
       },
       "加密记录结构损坏"},
      {"second model configuration",
       [](Records& r) {
         // Goes in at the front, so the configuration already in the snapshot becomes the second
         // one, at which the decode stops.
         r.insert(r.begin(), seal("00000000-0000-4000-8000-000000000001", R"({"kind":"AiConfig","data":{"model":"x"}})"));
         remake_manifest(r);
       },
       "重复模型配置"},
      {"second cloud session",
       [](Records& r) {
         // Inserted before the manifest and not after it, because remake_manifest drops the last
         // record. The item is in the array form, which counts as a cloud session just the same.
         r.insert(r.end() - 1, seal("00000000-0000-4000-8000-000000000001", R"(["CloudSession",["t"]])"));
         remake_manifest(r);
       },
       "重复云会话"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    Records records = good;
    c.change(records);
    auto back = decode(records);
    // Ends the test if the decode succeeded, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(back) << c.name;
    EXPECT_EQ(back.error(), c.message) << c.name;
  }
}

// The manifest as an encode writes it is matched as text; every other form
// its reader takes must verify alike, and every near miss of the written
// form must fail as the reader and the comparison say.
TEST(SnapshotCodec, ManifestInEveryFormItsReaderTakes) {
  const Records good = encode(full_snapshot());
  Records items = good;
  items.pop_back();
  const auto pairs = vault::sorted_record_hashes(items, items.size());
  // The texts below take the first pair apart from the rest and swap the two, which needs at least
  // two pairs.
  ASSERT_GE(pairs.size(), 2u);
  // Writes the pairs from the given index on, each with a comma before it, so that head followed
  // by list(1, ...) is the whole list. Only the pair at that index takes its id from the argument.
  // The case with swapped pairs removes the leading comma with substr(1).
  auto list = [&](std::size_t from, const std::string& first_id) {
    std::string out;
    for (std::size_t i = from; i < pairs.size(); ++i)
      out += ",[\"" + (i == from ? first_id : pairs[i].id) + "\",\"" + pairs[i].hash + "\"]";
    return out;
  };
  const std::string rest = list(1, pairs[1].id);
  const std::string head = "[\"" + pairs[0].id + "\",\"" + pairs[0].hash + "\"]";
  // The first id with its first character written as an escape.
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(pairs[0].id[0]));
  const std::string escaped_head =
      "[\"" + std::string(escaped) + pairs[0].id.substr(1) + "\",\"" + pairs[0].hash + "\"]";
  const std::string damaged = "完整性清单损坏";
  const std::string integrity = "完整性校验失败：记录缺失或被篡改";
  // Two messages are kept apart: the damaged one means that the text could not be read as a
  // manifest, the integrity one that it was read but does not match the records. A leading zero is
  // no JSON number, and 18446744073709551616 is one more than 64 bits can hold, so both count as
  // damaged.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "" when it verifies with revision 7
  } cases[] = {
      {"as written", "{\"revision\":7,\"recordHashes\":[" + head + rest + "]}", ""},
      {"white space", "{ \"revision\" : 7 ,\n\"recordHashes\":[ " + head + rest + " ] }\n", ""},
      {"keys swapped", "{\"recordHashes\":[" + head + rest + "],\"revision\":7}", ""},
      {"array form", "[7,[" + head + rest + "]]", ""},
      {"an id with an escape", "{\"revision\":7,\"recordHashes\":[" + escaped_head + rest + "]}", ""},
      {"revision with a leading zero", "{\"revision\":07,\"recordHashes\":[" + head + rest + "]}", damaged},
      {"revision beyond 64 bits",
       "{\"revision\":18446744073709551616,\"recordHashes\":[" + head + rest + "]}", damaged},
      {"no revision digits", "{\"revision\":,\"recordHashes\":[" + head + rest + "]}", damaged},
      {"a value after it", "{\"revision\":7,\"recordHashes\":[" + head + rest + "]}7", damaged},
      {"one pair short", "{\"revision\":7,\"recordHashes\":[" + head + "]}", integrity},
      {"one pair more", "{\"revision\":7,\"recordHashes\":[" + head + rest + ",[\"x\",\"y\"]]}", integrity},
      {"a hash changed",
       "{\"revision\":7,\"recordHashes\":[[\"" + pairs[0].id + "\",\"" + std::string(64, '0') + "\"]" + rest + "]}",
       integrity},
      {"pairs swapped", "{\"revision\":7,\"recordHashes\":[" + rest.substr(1) + "," + head + "]}", integrity},
  };
  for (const Case& c : cases) {
    Records records = items;
    // The text is sealed properly each time, so authentication passes and the outcome depends on
    // the manifest's text alone.
    records.push_back(seal("manifest", c.text));
    auto back = decode(records);
    if (c.expected.empty()) {
      ASSERT_TRUE(back) << c.name << ": " << back.error();
      EXPECT_EQ(back->revision, 7u) << c.name;
    } else {
      ASSERT_FALSE(back) << c.name;
      EXPECT_EQ(back.error(), c.expected) << c.name;
    }
  }
}

// A long manifest, whose pairs are compared in parts: a near miss anywhere
// (in the last pair, in two neighbours whose lengths cancel out, across the
// first and the last part) fails as the reader says, and a form other than
// the written one far in is still read and verified.
TEST(SnapshotCodec, LongManifestComparedInParts) {
  fake::Snapshot s = full_snapshot();
  s.entities.clear();
  // The 3000 entities replace the two of the full snapshot, which leaves seven other items: 3007
  // pairs, with the middle one at index 1503.
  for (int i = 0; i < 3000; ++i) s.entities.push_back(entity(vault_test::numbered("e", i), vault_test::numbered("n", i)));
  const Records good = encode(s);
  Records items = good;
  items.pop_back();
  auto pairs = vault::sorted_record_hashes(items, items.size());
  const std::size_t n = pairs.size(), mid = n / 2;
  using Pairs = std::vector<vault::RecordHash>;
  // Has to produce the same text as the encode does for these pairs; otherwise the near misses
  // would differ from the written form in more than the one intended place.
  auto text_of = [](const Pairs& p, const std::string& between = ",") {
    std::string out = "{\"revision\":7,\"recordHashes\":[";
    for (std::size_t i = 0; i < p.size(); ++i)
      out += (i > 0 ? between : "") + "[\"" + p[i].id + "\",\"" + p[i].hash + "\"]";
    return out + "]}";
  };
  // Works on a copy, so each case differs from the true pairs by its own change alone.
  auto changed = [&](const std::function<void(Pairs&)>& change) {
    Pairs p = pairs;
    change(p);
    return text_of(p);
  };
  const std::string integrity = "完整性校验失败：记录缺失或被篡改";
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Records&)> change;  // of the item records, or none
    std::string expected;                  // "" when it verifies with revision 7
  } cases[] = {
      {"as written", text_of(pairs), {}, ""},
      {"white space before the last pair",
       [&] {
         std::string t = text_of(pairs);
         // The search finds the comma before the last pair; adding one puts the space after that
         // comma, where JSON allows white space.
         return t.insert(t.rfind(",[\"" + pairs.back().id) + 1, " ");
       }(),
       {}, ""},
      {"the last id with an escape",
       [&] {
         std::string t = text_of(pairs);
         const std::size_t at = t.rfind(pairs.back().id);
         return t.replace(at, 1, "\\u00" + std::string(1, "0123456789abcdef"[pairs.back().id[0] >> 4]) +
                                     std::string(1, "0123456789abcdef"[pairs.back().id[0] & 15]));
       }(),
       {}, ""},
      {"the last hash changed", changed([](Pairs& p) { p.back().hash[63] = p.back().hash[63] == '0' ? '1' : '0'; }), {},
       integrity},
      {"the last hash in capitals", changed([](Pairs& p) {
         // The cast is needed because std::toupper is undefined for negative values. The hashes
         // are compared as text, so the same digest in capitals does not match.
         for (char& c : p.back().hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }), {}, integrity},
      {"one id a character longer, the next one shorter",
       changed([&](Pairs& p) {
         // An id has 36 characters, so these two become 37 and 35 and their sum stays 72. The
         // whole text keeps its length and the pairs after them keep their offsets, so a
         // comparison of lengths or of later parts would notice nothing.
         p[mid].id += "0";
         p[mid + 1].id.pop_back();
       }),
       {}, integrity},
      {"the first and the last pair swapped", changed([](Pairs& p) { std::swap(p.front(), p.back()); }), {},
       integrity},
      {"the first and the last hash swapped", changed([](Pairs& p) { std::swap(p.front().hash, p.back().hash); }), {},
       integrity},
      {"the last item changed", text_of(pairs), [](Records& r) { r[r.size() - 2].ciphertext[0] ^= 1; }, integrity},
      {"the last item changed and the manifest too", text_of(pairs),
       [](Records& r) {
         // Breaks the item's hash and the manifest's own encryption together. The expected message
         // is the manifest's, since its hashes mean nothing until it has been authenticated.
         r[r.size() - 2].ciphertext[0] ^= 1;
         r.back().ciphertext[5] ^= 1;
       },
       "认证失败：密码错误或数据被篡改"},
  };
  for (const Case& c : cases) {
    Records records = items;
    records.push_back(seal("manifest", c.text));
    // Runs after the manifest is in place, because the changes count back from it: the last item
    // is at size minus 2. Cases without a change hold an empty function, and calling that would
    // throw.
    if (c.change) c.change(records);
    auto back = decode(records);
    if (c.expected.empty()) {
      ASSERT_TRUE(back) << c.name << ": " << back.error();
      EXPECT_EQ(back->revision, 7u) << c.name;
      EXPECT_EQ(dump(*back), dump(s)) << c.name;
    } else {
      ASSERT_FALSE(back) << c.name;
      EXPECT_EQ(back.error(), c.expected) << c.name;
    }
  }
}

// A record's hash covers neither the key nor the vault id, so a mismatch in either can show only
// as a failed authentication. The authenticated data takes the vault id as it is spelled, which
// makes upper case a different vault.
TEST(SnapshotCodec, RecordsAreBoundToTheirVaultAndKey) {
  const Records good = encode(full_snapshot());
  vault::Bytes other_key = key;
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    vault::Bytes key;
    std::string vault_id;
  } cases[] = {
      {"other key", other_key, vault_id},
      {"other vault", key, "00000000-0000-4000-8000-000000000000"},
      {"vault id in upper case", key, "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"},
  };
  for (const auto& c : cases) {
    auto back = decode(good, c.key, c.vault_id);
    ASSERT_FALSE(back) << c.name;
    EXPECT_EQ(back.error(), "认证失败：密码错误或数据被篡改") << c.name;
  }
}

TEST(SnapshotCodec, ExtraKeysInAnItemRecordAreSkipped) {
  Records records = encode(full_snapshot());
  // Position 4 is the capture of the full snapshot. It keeps its id but gets an unknown key, and
  // its data comes before its kind; the decode must still take the new text.
  records[4] = seal(records[4].id, R"({"note":"later","data":{"rawText":"changed"},"kind":"Capture"})");
  remake_manifest(records);
  auto back = decode(records);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->captures.size(), 1u);
  EXPECT_EQ(back->captures[0].raw_text, "changed");
  EXPECT_EQ(back->revision, 7u);
}

TEST(SnapshotCodec, DecodeLimitsComeBeforeEverythingElse) {
  // 260,002 records pass the count (and then lack a manifest); one more fails.
  Records many(260002);
  // Distinct ids keep the check for repeated ids from answering in place of the missing manifest.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].id = std::to_string(i);
  auto at_limit = decode(many);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), "完整性清单缺失，数据已损坏");
  // The 260,003rd record is a manifest, so the earlier complaint no longer applies and the count
  // alone is the reason for refusal.
  many.push_back({"manifest", {}, {}});
  auto over = decode(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "记录容量超过限制");

  // 64 MiB of ciphertext passes the size check (and then fails the
  // manifest's decryption); one byte more fails, even with repeated ids.
  Records big = {{"x", {}, vault::Bytes(67108864 - 100, 0)}, {"manifest", vault::Bytes(24, 0), vault::Bytes(100, 0)}};
  // The sizes are 67108864 - 100 and 100, exactly the limit together. The manifest's nonce has its
  // full 24 bytes, so the decode gets as far as authentication and is not stopped by the nonce
  // length.
  auto exact = decode(big);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error(), "认证失败：密码错误或数据被篡改");
  big[1].ciphertext.push_back(0);
  // Both records now share an id, which would be refused on its own. The capacity message shows
  // that the sizes are added up before the ids are checked.
  big[0].id = "manifest";
  auto larger = decode(big);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error(), "记录容量超过限制");
}

TEST(SnapshotCodec, EncodeLimitCountsTheManifest) {
  // 260,002 items make 260,003 records with the manifest: one too many. (The
  // count of 260,002 itself passes; the decode test above shows that.)
  fake::Snapshot s;
  // Default proposals are enough, as the validator looks only at entities. An encode over the
  // limit has its own message, which differs from that of a decode.
  s.proposals.resize(260002);
  auto over = vault::encode_items(key, vault_id, s, fake::validate);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "记录容量超过限制，未修改数据库");
}

TEST(SnapshotCodec, EncodeCiphertextLimitIsInclusive) {
  // One capture plus the manifest: the item's text is sized so that the two
  // ciphertexts add up to exactly 64 MiB.
  const std::size_t manifest_plaintext =
      base::json::compact_size_of(vault::Manifest{0, {{std::string(36, 'i'), std::string(64, 'h')}}});
  // Each ciphertext is 16 bytes longer than its plaintext, hence the 2 * 16 below. The manifest
  // with a one-digit revision, one 36-character id and one 64-character hash takes 139 bytes and
  // the empty capture 40, which leaves 67108864 - 32 - 139 - 40 = 67108653 characters. The letter
  // x needs no escape, so each adds one byte.
  const std::size_t empty_capture_plaintext = std::string_view(R"({"kind":"Capture","data":{"rawText":""}})").size();
  fake::Snapshot s;
  s.captures.push_back({std::string(67108864 - 2 * 16 - manifest_plaintext - empty_capture_plaintext, 'x')});
  auto exact = vault::encode_items(key, vault_id, s, fake::validate);
  ASSERT_TRUE(exact) << exact.error();
  std::size_t total = 0;
  for (const auto& r : *exact) total += r.ciphertext.size();
  EXPECT_EQ(total, 67108864u);
  auto back = decode(*exact);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->captures[0].raw_text.size(), s.captures[0].raw_text.size());

  // One more character is one more byte of ciphertext, just past the limit.
  s.captures[0].raw_text.push_back('x');
  auto over = vault::encode_items(key, vault_id, s, fake::validate);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "记录容量超过限制，未修改数据库");
}


// Long lists are sealed and opened on several threads; the outcome must be
// the one of a walk in order: the same lists back, and the first fault in
// record order answered, whichever thread met which fault first.
// Records of two long lists shuffled together, so that each part of a
// decode opens items of both kinds: every list still follows the order of
// its records.
TEST(SnapshotCodec, LongListsShuffledTogetherFollowTheirRecords) {
  fake::Snapshot s = full_snapshot();
  s.entities.clear();
  s.proposals.clear();
  for (int i = 0; i < 2000; ++i) s.entities.push_back(entity(vault_test::numbered("e", i), vault_test::numbered("n", i)));
  for (int i = 0; i < 1500; ++i) s.proposals.push_back({vault_test::numbered("p", i)});
  Records records = encode(s);
  const Records items(records.begin(), records.end() - 1);
  // The item at each encoded position: entities, then the relation, the
  // event and the capture, then proposals, the model configuration and the
  // cloud session.
  const std::size_t entities = s.entities.size(), proposals_from = entities + 3;
  Records shuffled;
  fake::Snapshot expected = s;
  expected.entities.clear();
  expected.proposals.clear();
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Steps through 3505 items seven at a time and wraps around: k = 500 gives 3500 and k = 501
    // gives 3507 - 3505 = 2. As the step shares no factor with the count, each item is taken
    // exactly once.
    const std::size_t i = (k * 7) % items.size();  // 7 shares no factor with the count
    shuffled.push_back(items[i]);
    // The expected lists grow in the order in which the records are handed over. Items of the
    // other kinds are not added, because their single entries were copied from the original
    // snapshot.
    if (i < entities) expected.entities.push_back(s.entities[i]);
    else if (i >= proposals_from && i < proposals_from + s.proposals.size())
      expected.proposals.push_back(s.proposals[i - proposals_from]);
  }
  // Since 7 is prime, a remainder other than zero is enough to prove that the shuffle was
  // complete; 3505 leaves 5. It guards against a later change of the list sizes.
  ASSERT_NE(items.size() % 7, 0u);
  // The original manifest stays valid, because its pairs are sorted and do not depend on the order
  // of the records.
  shuffled.push_back(records.back());
  auto back = decode(shuffled);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(dump(*back), dump(expected));
}

TEST(SnapshotCodec, LongListsKeepTheirOrderAndTheFirstFault) {
  fake::Snapshot s = full_snapshot();
  s.entities.clear();
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    s.entities.push_back(entity("e" + n, "n" + n));
  }
  const Records good = encode(s);
  // The eight are the relation, the event, the capture, two proposals, the model configuration,
  // the cloud session and the manifest.
  ASSERT_EQ(good.size(), 3000u + 8u);
  auto back = decode(good);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(dump(*back), dump(s));

  auto not_a_record_at = [](std::size_t i) {
    return [i](Records& r) { r[i] = seal(r[i].id, R"({"kind":"Entity"})"); };
  };
  // Inserts two, so that the repeat lies right at this place. A single one at 3 would clash only
  // with the snapshot's own configuration near the end, and the fault would no longer be the early
  // one.
  auto model_configurations_at = [](std::size_t i) {
    return [i](Records& r) {
      r.insert(r.begin() + static_cast<std::ptrdiff_t>(i),
               {seal("00000000-0000-4000-8000-000000000001", R"({"kind":"AiConfig","data":{"model":"x"}})"),
                seal("00000000-0000-4000-8000-000000000002", R"({"kind":"AiConfig","data":{"model":"y"}})")});
    };
  };
  // Changes the id without sealing again, so the item fails authentication once the manifest has
  // been rebuilt.
  auto renamed_at = [](std::size_t i) {
    return [i](Records& r) { r[i].id = "00000000-0000-4000-8000-00000000000" + std::to_string(i % 10); };
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(Records&)>> changes;
    std::string message;
  } cases[] = {
      {"structure early, authentication late", {not_a_record_at(40), renamed_at(2900)}, "加密记录结构损坏"},
      {"authentication early, structure late",
       {renamed_at(40), not_a_record_at(2900)},
       "认证失败：密码错误或数据被篡改"},
      {"a repeated kind early, structure late", {not_a_record_at(2900), model_configurations_at(3)}, "重复模型配置"},
      {"structure early, a repeated kind late", {model_configurations_at(2900), not_a_record_at(3)}, "加密记录结构损坏"},
  };
  for (const Case& c : cases) {
    Records records = good;
    for (const auto& change : c.changes) change(records);
    // Rebuilt after both changes, so that the hashes match and the two faults are met only while
    // the items are opened. The earlier one in record order must give the message.
    remake_manifest(records);
    auto refused = decode(records);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.message) << c.name;
  }

  // The encode refuses at an item deep in the list, as it would at the first.
  fake::Snapshot deep = s;
  domain::Field f;
  f.id = "f1";
  f.entity_id = "e2500";
  f.key = "layout";
  f.value_type = "json";
  f.privacy = "PRIVATE";
  f.value = base::json::Value::array();
  base::json::Value* inner = &f.value;
  // Nests one array in another until there are 124 of them, and the item's own objects and lists
  // add further levels around these. The pointer to the inner array stays valid because no list is
  // added to again after the step into its element.
  for (int level = 1; level < 124; ++level) {
    inner->push_back(base::json::Value::array());
    inner = &(*inner)[0];
  }
  deep.entities[2500].fields.push_back(f);
  auto refused = vault::encode_items(key, vault_id, deep, fake::validate);
  ASSERT_FALSE(refused);
  // Such a record is refused when it is written rather than when it is read back, and the entities
  // before it do not change the answer.
  EXPECT_EQ(refused.error(), vault::record_too_deep);

  // Streamed while sealed: a reader on another thread gets the items'
  // records in order, exactly those of the result, the manifest left to the
  // result; after a fault, only records before it, and the fault is the
  // answer.
  struct StreamCase {
    const char* name;
    const fake::Snapshot* snapshot;
    std::size_t fault_at;  // SIZE_MAX: none
  } stream_cases[] = {{"sealed", &s, SIZE_MAX}, {"a record too deep", &deep, 2500}};
  for (const StreamCase& c : stream_cases) {
    vault::SealedStream stream;
    Records handed;
    // Asks for whatever follows the records it already has and stops at the first empty answer. So
    // the stream must wait while nothing is ready, and must also end after a fault, or the join
    // below would never return.
    std::thread reader([&] {
      for (auto more = stream.after(0); !more.empty(); more = stream.after(handed.size()))
        handed.insert(handed.end(), more.begin(), more.end());
    });
    const auto items = vault::pending_items(*c.snapshot, c.snapshot->cloud_session);
    auto sealed = vault::seal_items(key, vault_id, items, c.snapshot->revision, nullptr, &stream);
    // The reader thread adds to the list of handed records, so that list may be read here only
    // after the join.
    reader.join();
    if (c.fault_at == SIZE_MAX) {
      ASSERT_TRUE(sealed) << c.name;
      // One fewer than the result, since the manifest is not streamed. The equal sizes also make
      // sure that the comparison on the next line stays within the sealed records.
      ASSERT_EQ(handed.size() + 1, sealed->size()) << c.name;
      EXPECT_TRUE(std::equal(handed.begin(), handed.end(), sealed->begin())) << c.name;
      EXPECT_EQ(sealed->back().id, "manifest") << c.name;
      auto back = decode(*sealed);
      ASSERT_TRUE(back) << c.name << ": " << back.error();
      EXPECT_EQ(dump(*back), dump(*c.snapshot)) << c.name;
      continue;
    }
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_EQ(sealed.error(), vault::record_too_deep) << c.name;
    // An upper bound and not an exact count, because how many records were handed over before the
    // fault depends on the threads. The entity at 2500 is also record 2500, so neither it nor a
    // later record may appear.
    EXPECT_LE(handed.size(), c.fault_at) << c.name;
    // Searching backwards from position 0 is a test of the prefix: each record handed over must
    // open under its own id, even though the encode as a whole failed.
    for (const EncryptedRecord& r : handed) EXPECT_NE(plaintext_of(r).rfind("ERROR", 0), 0u) << c.name;
  }
}

}  // namespace
