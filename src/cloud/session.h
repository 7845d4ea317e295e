// The user's sign-in to the vendor cloud: the bearer token, the account's
// e-mail and the moment the session ends (Unix time in milliseconds).
//
// The token is a credential: it lives in a buffer that is overwritten when
// released, in every copy. The session is never part of the snapshot's JSON;
// the vault stores it as a record of its own, which is its only JSON form
// (compact writer, readers from bytes and buffered content).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/secret.h"
#include "base/secret_json.h"

namespace cloud {

struct CloudSession {
  base::SecretString token;
  std::string email;
  std::int64_t expires_at = 0;

  CloudSession() = default;
  CloudSession(std::string_view token_text, std::string email_text, std::int64_t expires)
      : token(token_text), email(std::move(email_text)), expires_at(expires) {}
  CloudSession(const CloudSession& other)
      : token(other.token.view()), email(other.email), expires_at(other.expires_at) {}
  CloudSession& operator=(const CloudSession& other) {
    if (this != &other) {
      token = base::SecretString(other.token.view());
      email = other.email;
      expires_at = other.expires_at;
    }
    return *this;
  }
  CloudSession(CloudSession&&) noexcept = default;
  CloudSession& operator=(CloudSession&&) noexcept = default;

  // Token 20 to 8192 bytes without control characters, e-mail at most 320
  // bytes, expiry above 0; else "云会话损坏，请重新登录". Expiry is not compared
  // with the current time: a session that has run out is still a valid record.
  static std::expected<void, std::string> validate(const CloudSession& session);
};

inline constexpr std::string_view msg_session_damaged = "云会话损坏，请重新登录";

}  // namespace cloud

namespace base::json {

template <>
struct Schema<cloud::CloudSession> {
  using R = cloud::CloudSession;
  static constexpr std::string_view name = "CloudSession";
  static constexpr auto fields = std::tuple{
      field("token", &R::token, Presence::required),
      field("email", &R::email, Presence::required),
      field("expiresAt", &R::expires_at, Presence::required),
  };
};

}  // namespace base::json
