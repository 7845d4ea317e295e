// Small platform actions: opening links, cancelling speech, the browser view.
#include <string>

#include "base/url.h"
#include "cloud/client.h"
#include "desktop/bodies.h"
#include "desktop/frame.h"
#include "domain/checks.h"

namespace desktop::bodies {

using frame::fail;

namespace {

// The download page of the runtime library the speech tool needs on Windows.
inline constexpr std::string_view voice_prerequisite_url =
    "https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist";

}  // namespace

Reply open_vaultwarden(Shell& shell, const Arguments& args) {
  auto reference = args.get<std::string>("reference");
  if (!reference) return fail(reference.error());
  if (auto ok = domain::valid_url(*reference); !ok) return fail(ok.error());
  // What was checked is what is opened: the serialisation of the same parse.
  auto url = base::parse_url(*reference);
  if (!url) return fail("URL 无效");
  if (!shell.platform.open_url(url->href(), true)) return fail("无法打开 Vaultwarden 引用");
  return frame::null();
}

Reply open_voice_prerequisite(Shell& shell, const Arguments&) {
  if (!shell.platform.open_url(voice_prerequisite_url, true))
    return fail("无法打开官方下载，请使用浏览器访问 Microsoft Visual C++ v14 下载页");
  return frame::null();
}

Reply cancel_voice_transcription(Shell& shell, const Arguments&) {
  shell.state.voice_cancel->fetch_add(1);
  return frame::null();
}

Reply cloud_open_payment(Shell& shell, const Arguments& args) {
  auto text = args.get<std::string>("url");
  if (!text) return fail(text.error());
  return frame::answer(
      cloud::open_payment(*text, [&shell](std::string_view url) { return shell.platform.open_url(url, true); }));
}

Reply web_open(Shell& shell, const Arguments&) {
  auto web = shell.web.handle.lock();
  if (!web) return fail(web.error());
  if (!**web) return fail("网页端口不可用，请检查 5011 是否已占用");
  // The token travels in the fragment, which the browser never sends.
  std::string link = "http://localhost:" + std::to_string((**web)->port) + "/#access=";
  link += (**web)->token.view();
  bool opened = shell.platform.open_url(link, true).has_value();
  base::wipe(link);
  if (!opened) return fail("无法打开浏览器");
  return frame::null();
}

}  // namespace desktop::bodies
