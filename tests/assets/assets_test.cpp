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
  // Every other file is asked for, under its key, by the page or by another file.
  const auto files = assets::all();
  for (const assets::File& f : files) {
    if (f.path == "/index.html") continue;
    bool named = false;
    for (const assets::File& other : files)
      named = named || (other.path != f.path && other.text().find(f.path) != std::string_view::npos);
    EXPECT_TRUE(named) << f.path << " is embedded but nothing asks for it";
    EXPECT_FALSE(f.bytes.empty()) << f.path;
  }
  EXPECT_EQ(assets::all().size(), 5u);
}

TEST(Assets, KeysAreExact) {
  EXPECT_TRUE(assets::find("/mark.svg"));
  for (const char* key : {"mark.svg", "//mark.svg", "/mark%2Esvg", "/MARK.SVG", "/", "", "/assets"})
    EXPECT_FALSE(assets::find(key)) << key;
}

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
