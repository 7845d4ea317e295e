/*
 * Checks the table of files built into the program: lookup by exact key, the content type chosen
 * from a name's ending, and that the index page asks for nothing the table lacks. The first test
 * reads its list of keys out of the page's own text, so renaming a file without changing the page
 * fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "assets/assets.h"

namespace {

TEST(Assets, IndexPageAndEveryFileItNames) {
  auto index = assets::find("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string page(index->text());
  EXPECT_NE(page.find("<html"), std::string::npos);
  // Every file the page asks for is in the table.
  int asked = 0;
  for (std::string_view attribute : {"src=\"", "href=\""}) {
    for (std::size_t at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
      // at is where the attribute's name begins, so its value starts attribute.size() later:
      // src="/a.js" found at 10 gives from = 15, and the path runs to the next quote.
      const std::size_t from = at + attribute.size();
      const std::string path = page.substr(from, page.find('"', from) - from);
      // Only paths from the root can be keys; other links are neither looked up nor counted.
      if (!path.starts_with("/")) continue;
      EXPECT_TRUE(assets::find(path)) << path << " is asked for but not embedded";
      ++asked;
    }
  }
  EXPECT_GE(asked, 3);  // the script, the stylesheet, the mark
  EXPECT_TRUE(assets::find("/nivar-recorder.worklet.js"));
  for (const assets::File& f : assets::all()) EXPECT_FALSE(f.bytes.empty()) << f.path;
  // The count is exact, so embedding another file means changing it here.
  EXPECT_EQ(assets::all().size(), 5u);
}

TEST(Assets, KeysAreExact) {
  EXPECT_TRUE(assets::find("/mark.svg"));
  for (const char* key : {"mark.svg", "//mark.svg", "/mark%2Esvg", "/MARK.SVG", "/", "", "/assets"})
    EXPECT_FALSE(assets::find(key)) << key;
}

// The ending counts with its dot and its case: /js and /a.JS get the fallback type, as does the
// unlisted .json.
TEST(Assets, ContentTypeByEnding) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"/a.js", "text/javascript"},        {"/a.css", "text/css"},
      {"/a.svg", "image/svg+xml"},         {"/index.html", "text/html; charset=utf-8"},
      {"/a.json", "application/octet-stream"}, {"/a.JS", "application/octet-stream"},
      {"/js", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(assets::content_type(c.name), c.type) << c.name;
}

}  // namespace
