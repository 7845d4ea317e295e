// Which addresses the window may show, and which page file each names.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app_address.h"

namespace {

TEST(AppAddress, OnlyTheProgramsOwnPagesAreAppAddresses) {
  struct Case {
    std::string_view address;
    std::optional<std::string> key;  // none: not an app address
  };
  const std::vector<Case> cases = {
      {"vellamor://app/index.html", "/index.html"},
      {"vellamor://app/", "/index.html"},
      {"vellamor://app", "/index.html"},
      {"vellamor://app/assets/index-Ep6lob6d.js?v=1#top", "/assets/index-Ep6lob6d.js"},
      {"vellamor://app/mark%2Esvg", "/mark%2Esvg"},
      {"vellamor://app/assets/../mark.svg", "/mark.svg"},
      {"VELLAMOR://app/index.html", "/index.html"},
      {"vellamor://APP/index.html", std::nullopt},
      {"vellamor://app:80/index.html", std::nullopt},
      {"vellamor://user@app/index.html", std::nullopt},
      {"vellamor://user:pass@app/index.html", std::nullopt},
      {"vellamor://other/index.html", std::nullopt},
      {"vellamor:app/index.html", std::nullopt},
      {"vellamor:///index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"http://localhost:5011/", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::page_key(c.address), c.key) << c.address;
    EXPECT_EQ(desktop::is_app_address(c.address), c.key.has_value()) << c.address;
  }
}

}  // namespace
