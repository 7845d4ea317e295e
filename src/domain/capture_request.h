// The argument of the website-account capture: a web page to record as an
// account registered with one of the memory's identities. Read only, from a
// parsed JSON value (object or array form); `favicon` is accepted and
// ignored. Lengths, the address and the identity are judged by the capture.
#pragma once

#include <optional>
#include <string>

#include "base/json_record.h"

namespace domain {

struct CaptureRequest {
  std::string title;
  std::string url;
  std::optional<std::string> favicon;
  std::string identity_id;
};

}  // namespace domain

namespace base::json {

template <>
struct Schema<domain::CaptureRequest> {
  using R = domain::CaptureRequest;
  static constexpr std::string_view name = "CaptureRequest";
  static constexpr auto fields = std::tuple{
      field("title", &R::title, Presence::required),
      field("url", &R::url, Presence::required),
      field("favicon", &R::favicon, Presence::optional),
      field("identityId", &R::identity_id, Presence::required),
  };
};

}  // namespace base::json
