/*
 * Checks a session's shape, sizes before content for the token, and answers one message whichever
 * rule is broken.
 */
#include "cloud/session.h"

namespace cloud {

std::expected<void, std::string> CloudSession::validate(const CloudSession& session) {
  auto damaged = [] { return std::unexpected(std::string(msg_session_damaged)); };
  std::string_view token = session.token.view();
  if (token.size() < 20 || token.size() > 8192) return damaged();
  for (std::size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    // Bytes from 0x80 up pass this test, so other UTF-8 text is accepted: C2 A0 also gets through
    // the pair check below.
    if (c < 0x20 || c == 0x7F) return damaged();
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < token.size()) {
      auto next = static_cast<unsigned char>(token[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return damaged();
    }
  }
  // An empty e-mail passes.
  if (session.email.size() > 320) return damaged();
  if (session.expires_at <= 0) return damaged();
  return {};
}

}  // namespace cloud
