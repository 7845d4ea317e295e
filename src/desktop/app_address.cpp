/*
 * Sorts addresses into the window's own pages and everything else. One parse-and-check helper
 * answers both the yes-or-no question and the file lookup, so the two cannot disagree.
 */
#include "desktop/app_address.h"

#include "base/url.h"

namespace desktop {

namespace {

std::optional<base::Url> app_url(std::string_view address) {
  auto url = base::parse_url(address);
  if (!url) return std::nullopt;
  if (url->scheme != app_scheme || url->host != "app" || url->port || !url->username.empty() ||
      !url->password.empty() || url->opaque_path) {
    return std::nullopt;
  }
  return std::move(*url);
}

}  // namespace

bool is_app_address(std::string_view address) { return app_url(address).has_value(); }

std::optional<std::string> page_key(std::string_view address) {
  auto url = app_url(address);
  if (!url) return std::nullopt;
  std::string path = url->pathname();
  if (path.empty() || path == "/") return std::string("/index.html");
  return path;
}

}  // namespace desktop
