// The website account capture: the origin that is stored, de-duplication,
// and the entity and relation it builds.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "service_support.h"

namespace {

using namespace std::chrono_literals;
using vault::ServiceAccess;
using vault::VaultService;
using vault_test::VaultDir;

// Identities of every kind the capture meets: an active mail address and
// identity, an archived mail address and an active entity of another
// category.
domain::Snapshot identities() {
  domain::Snapshot s;
  auto with = [](std::string id, std::string category, std::string status) {
    domain::Entity e = vault_test::entity(std::move(id), "Identity " + category);
    e.category = std::move(category);
    e.status = std::move(status);
    return e;
  };
  s.entities = {with("e-mail", "Email", "ACTIVE"), with("e-id", "Identity", "ACTIVE"),
                with("e-old", "Email", "ARCHIVED"), with("e-svc", "Service", "ACTIVE")};
  return s;
}

struct Captures {
  VaultDir v;
  Captures() {
    if (v.create()) (void)v.service.save(identities(), {});
  }
  std::uint64_t revision() {
    auto s = v.service.load();
    return s ? s->revision : 0;
  }
};

const domain::Entity* find_entity(const domain::Snapshot& s, std::string_view id) {
  for (const domain::Entity& e : s.entities)
    if (e.id == id) return &e;
  return nullptr;
}

std::string origin_of(const domain::Entity& e) {
  for (const domain::Field& f : e.fields)
    if (f.key == "origin" && f.value.is_string()) return f.value.get<std::string>();
  return "";
}

TEST(WebsiteCapture, TheOriginDecidesWhetherAnAccountIsNew) {
  Captures c;
  struct Case {
    const char* url;
    const char* origin;
    const char* same_as;  // the URL of an earlier case whose entity this one is, or nullptr
  };
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a?b#c", "https://example.com", nullptr},
      {"https://example.com/x", "https://example.com", "HTTPS://Example.COM:443/a?b#c"},
      {"https://example.com", "https://example.com", "HTTPS://Example.COM:443/a?b#c"},
      {"http://example.com", "http://example.com", nullptr},
      {"http://example.com:80/login", "http://example.com", "http://example.com"},
      {"https://example.com:8443/", "https://example.com:8443", nullptr},
      {"https://user:pw@例子.测试/", "https://xn--fsqu00a.xn--0zwm56d", nullptr},
      {"https://XN--FSQU00A.xn--0zwm56d/other", "https://xn--fsqu00a.xn--0zwm56d", "https://user:pw@例子.测试/"},
      {"http://[0:0::1]:8080/p", "http://[::1]:8080", nullptr},
      {"  https://192.168.0.1\t/ ", "https://192.168.0.1", nullptr},
  };
  std::map<std::string, std::string> ids;  // by URL
  for (const Case& k : cases) {
    const std::uint64_t before = c.revision();
    auto got = c.v.service.capture("Sign in", k.url, "e-mail");
    ASSERT_TRUE(got) << k.url << ": " << got.error();
    const domain::Entity* account = find_entity(got->snapshot, got->entity_id);
    ASSERT_TRUE(account) << k.url;
    EXPECT_EQ(origin_of(*account), k.origin) << k.url;
    if (k.same_as) {
      EXPECT_EQ(got->entity_id, ids[k.same_as]) << k.url;
      EXPECT_EQ(got->snapshot.revision, before) << k.url;
      EXPECT_EQ(c.revision(), before) << k.url << ": nothing is saved";
    } else {
      EXPECT_EQ(got->snapshot.revision, before + 1) << k.url;
      EXPECT_EQ(c.revision(), before + 1) << k.url;
    }
    ids[k.url] = got->entity_id;
  }
  auto stored = c.v.service.load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entities.size(), identities().entities.size() + 6);
  EXPECT_EQ(stored->relations.size(), 6u);
  // Neither the credentials nor any path, query or fragment are stored.
  const std::string json = base::json::to_compact(*stored);
  for (const char* part : {"user", "pw@", ":pw", "/a?b", "#c", "login", "例子"})
    EXPECT_EQ(json.find(part), std::string::npos) << part;
}

TEST(WebsiteCapture, RefusedCapturesStoreNothing) {
  Captures c;
  struct Case {
    const char* name;
    std::string title;
    std::string url;
    std::string identity;
    const char* expected;
  };
  const std::string url_8193 = "https://example.com/" + std::string(8193 - 20, 'a');
  const Case cases[] = {
      {"a title of 2,001 bytes", std::string(2001, 't'), "https://example.com", "e-mail", "捕获内容过长"},
      {"a URL of 8,193 bytes", "t", url_8193, "e-mail", "捕获内容过长"},
      {"the lengths come before the identity", std::string(2001, 't'), "https://example.com", "nobody",
       "捕获内容过长"},
      {"an unknown identity", "t", "https://example.com", "nobody", "选择的身份不存在或未启用"},
      {"an archived mail address", "t", "https://example.com", "e-old", "选择的身份不存在或未启用"},
      {"an entity of another category", "t", "https://example.com", "e-svc", "选择的身份不存在或未启用"},
      {"the identity comes before the URL", "t", "not a url", "nobody", "选择的身份不存在或未启用"},
      {"an FTP address", "t", "ftp://x", "e-mail", "仅接受 http/https 网页"},
      {"a mail link", "t", "mailto:someone@example.com", "e-mail", "仅接受 http/https 网页"},
      {"a file URL", "t", "file:///etc/hosts", "e-mail", "仅接受 http/https 网页"},
      {"a web socket", "t", "wss://example.com/", "e-mail", "仅接受 http/https 网页"},
      {"no URL at all", "t", "not a url", "e-mail", "网页 URL 无效"},
      {"an empty URL", "t", "", "e-mail", "网页 URL 无效"},
      {"a scheme without a host", "t", "https://", "e-mail", "网页 URL 无效"},
      {"a bad host", "t", "https://exa mple.com/", "e-mail", "网页 URL 无效"},
  };
  const std::string file = vault_test::read_bytes(c.v.db());
  for (const Case& k : cases) {
    auto got = c.v.service.capture(k.title, k.url, k.identity);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error(), k.expected) << k.name;
  }
  EXPECT_TRUE(vault_test::read_bytes(c.v.db()) == file);
}

TEST(WebsiteCapture, TheLongestTitleAndURLAreAccepted) {
  Captures c;
  const std::string url = "https://example.com/" + std::string(8192 - 20, 'a');
  ASSERT_EQ(url.size(), 8192u);
  auto got = c.v.service.capture(std::string(2000, 't'), url, "e-mail");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(find_entity(got->snapshot, got->entity_id)->name, std::string(200, 't'));
}

TEST(WebsiteCapture, TheEntityAndRelationItBuilds) {
  base::ScopedWallClock fixed([] { return base::WallTime(std::chrono::seconds(1717243200)); });
  Captures c;
  auto got = c.v.service.capture("Example 登录", "https://example.com/login", "e-mail");
  ASSERT_TRUE(got) << got.error();
  const domain::Snapshot& s = got->snapshot;
  ASSERT_EQ(s.entities.size(), 5u);
  ASSERT_EQ(s.relations.size(), 1u);
  const domain::Entity& e = s.entities.back();
  EXPECT_EQ(e.id, got->entity_id);
  EXPECT_TRUE(vault_test::is_lower_v4(e.id));
  EXPECT_EQ(e.name, "Example 登录");
  EXPECT_EQ(e.template_id, "website-account");
  EXPECT_EQ(e.category, "Website Account");
  EXPECT_EQ(e.status, "ACTIVE");
  EXPECT_EQ(e.privacy, "PRIVATE");
  EXPECT_EQ(e.tags, std::vector<std::string>{"captured"});
  EXPECT_EQ(e.created_at, "2024-06-01T12:00:00+00:00");
  EXPECT_EQ(e.updated_at, e.created_at);
  ASSERT_EQ(e.fields.size(), 1u);
  const domain::Field& f = e.fields[0];
  EXPECT_TRUE(vault_test::is_lower_v4(f.id));
  EXPECT_EQ(f.entity_id, e.id);
  EXPECT_EQ(f.key, "origin");
  EXPECT_EQ(f.value_type, "url");
  EXPECT_EQ(base::json::compact(f.value), R"("https://example.com")");
  EXPECT_EQ(f.privacy, "PRIVATE");
  EXPECT_TRUE(f.searchable);
  EXPECT_FALSE(f.source_of_truth);
  const domain::Relation& r = s.relations[0];
  EXPECT_TRUE(vault_test::is_lower_v4(r.id));
  EXPECT_EQ(r.source_id, e.id);
  EXPECT_EQ(r.type, "REGISTERED_WITH");
  EXPECT_EQ(r.target_id, "e-mail");
  EXPECT_FALSE(r.note);
  EXPECT_EQ(r.privacy, "PRIVATE");
  EXPECT_EQ(r.created_at, e.created_at);
  EXPECT_NE(e.id, f.id);
  EXPECT_NE(f.id, r.id);

  // An "Identity" is linked as what the account authenticates with.
  auto other = c.v.service.capture("Example", "https://example.com", "e-id");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->snapshot.relations.back().type, "AUTHENTICATES_WITH");
}

TEST(WebsiteCapture, TheName) {
  Captures c;
  const std::string cjk_300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "页";
    return s;
  }();
  struct Case {
    const char* name;
    std::string title;
    const char* url;
    std::string expected;
  };
  const Case cases[] = {
      {"300 characters keep the first 200, not bytes", cjk_300, "https://a.example", cjk_300.substr(0, 600)},
      {"surrounding spaces are kept", "  Padded  ", "https://b.example", "  Padded  "},
      {"spaces only give the host", " \t\u3000 ", "https://C.example:8443/x", "c.example"},
      {"an empty title gives the host", "", "https://xn--fsqu00a.xn--0zwm56d", "xn--fsqu00a.xn--0zwm56d"},
      {"an IPv6 host keeps its brackets", "   ", "http://[::1]:8080/", "[::1]"},
      {"200 spaces before the text give the host", std::string(200, ' ') + "late", "https://d.example", "d.example"},
  };
  for (const Case& k : cases) {
    auto got = c.v.service.capture(k.title, k.url, "e-mail");
    ASSERT_TRUE(got) << k.name << ": " << got.error();
    EXPECT_EQ(find_entity(got->snapshot, got->entity_id)->name, k.expected) << k.name;
  }
}

TEST(WebsiteCapture, AnAccountIsKeyedOnOriginIdentityAndRelationType) {
  Captures c;
  auto mail = c.v.service.capture("Example", "https://example.com", "e-mail");
  auto id = c.v.service.capture("Example", "https://example.com", "e-id");
  ASSERT_TRUE(mail && id);
  EXPECT_NE(mail->entity_id, id->entity_id);
  EXPECT_EQ(id->snapshot.relations.size(), 2u);

  // The mail address becomes an "Identity": the link it had no longer
  // matches, so the site is captured again rather than linked twice.
  domain::Snapshot s = id->snapshot;
  for (domain::Entity& e : s.entities)
    if (e.id == "e-mail") e.category = "Identity";
  ASSERT_TRUE(c.v.service.save(s, {}));
  auto again = c.v.service.capture("Example", "https://example.com", "e-mail");
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->entity_id, mail->entity_id);
  EXPECT_EQ(again->snapshot.relations.back().type, "AUTHENTICATES_WITH");

  // The same site for the same identity is still the account added before.
  auto repeated = c.v.service.capture("Example", "https://example.com", "e-id");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->entity_id, id->entity_id);
}

TEST(WebsiteCapture, ARepeatedCaptureSavesNothingButCountsAsActivity) {
  vault_test::FakeIdleClock clock;
  Captures c;
  ASSERT_TRUE(c.v.service.set_idle_minutes(5));
  auto first = c.v.service.capture("Example", "https://example.com", "e-mail");
  ASSERT_TRUE(first);
  const std::string file = vault_test::read_bytes(c.v.db());
  clock.advance(4min);
  auto second = c.v.service.capture("Another title", "https://example.com/other", "e-mail");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entity_id, first->entity_id);
  EXPECT_EQ(second->snapshot.revision, first->snapshot.revision);
  EXPECT_TRUE(vault_test::read_bytes(c.v.db()) == file);
  clock.advance(4min);
  EXPECT_TRUE(c.v.service.unlocked());

  clock.advance(5min);
  auto idle = c.v.service.capture("Example", "https://example.com", "e-mail");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "Vault 已锁定，请重新解锁");
  EXPECT_TRUE(vault_test::all_zero(ServiceAccess::key_buffer(c.v.service)));
}

}  // namespace
