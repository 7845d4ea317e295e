// What an upload replaced on the remote, and the base a later merge takes
// from it: the uploaded version of a record wherever the remote agrees with
// the upload, the version the remote held before it wherever not.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sync/merge.h"
#include "vault/service_support.h"

using namespace vellamor;

namespace upload_base_test {

// Entities by id and name ("" for none), with `linked`, the relation "r"
// from "e-a" to "e-b".
domain::Snapshot side(const std::map<std::string, std::string>& names, bool linked = false) {
  domain::Snapshot s;
  for (const auto& [id, name] : names)
    if (!name.empty()) s.entities.push_back(vault_test::entity(id, name));
  if (linked) s.relations.push_back(vault_test::relation("r", "e-a", "e-b"));
  return s;
}

std::string name_in(const domain::Snapshot& s, const std::string& id) {
  for (const auto& e : s.entities)
    if (e.id == id) return e.name;
  return "";
}

TEST(UploadBase, RecordByRecord) {
  struct Case {
    const char* what;
    std::string before, uploaded, remote, base;  // the name of "e-x" on each; "" for none
  };
  const Case cases[] = {
      {"changed, the remote holds the upload", "x0", "x1", "x1", "x1"},
      {"changed, the upload was replaced", "x0", "x1", "x0", "x0"},
      {"changed, then changed again elsewhere", "x0", "x1", "x2", "x0"},
      {"added, the remote holds it", "", "y", "y", "y"},
      {"added, the upload was replaced", "", "y", "", ""},
      {"removed, the remote holds the removal", "z", "", "", ""},
      {"removed, the upload was replaced", "z", "", "z", "z"},
      {"left alone, changed elsewhere", "w", "w", "w2", "w"},
      {"new elsewhere only", "", "", "v", ""},
  };
  for (const Case& c : cases) {
    const auto before = side({{"e-x", c.before}, {"e-k", "kept"}});
    const auto uploaded = side({{"e-x", c.uploaded}, {"e-k", "kept"}});
    const auto remote = side({{"e-x", c.remote}, {"e-k", "kept"}});
    const auto base = sync::upload_base(uploaded, sync::replaced(uploaded, before), remote);
    EXPECT_EQ(name_in(base, "e-x"), c.base) << c.what;
    EXPECT_EQ(name_in(base, "e-k"), "kept") << c.what;
  }
}

// Every collection counts: a relation the upload added and the server did
// not keep is no part of the base, so the next merge keeps it as new.
TEST(UploadBase, OtherCollectionsToo) {
  const auto before = side({{"e-a", "A"}, {"e-b", "B"}});
  const auto uploaded = side({{"e-a", "A"}, {"e-b", "B"}}, true);
  const auto replaced = sync::replaced(uploaded, before);
  EXPECT_EQ(replaced.added.relations, std::vector<std::string>{"r"});
  EXPECT_TRUE(replaced.added.entities.empty() && replaced.records.entities.empty());
  EXPECT_TRUE(sync::upload_base(uploaded, replaced, before).relations.empty());
  EXPECT_EQ(sync::upload_base(uploaded, replaced, uploaded).relations.size(), 1u);
  auto merged = sync::merge(sync::upload_base(uploaded, replaced, before), uploaded, before, std::nullopt);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->conflicts.empty());
  EXPECT_EQ(merged->snapshot.relations.size(), 1u);
}

}  // namespace upload_base_test
