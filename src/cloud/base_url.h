// The vendor cloud's https base address, without a trailing "/". Every
// comparison with the cloud's address (the model configuration's "cloud"
// kind, the cloud client's allowed paths, the pages it opens) uses this one
// constant. It is a setting, not a secret; until the service's address is
// configured it points at a reserved example domain.
#pragma once

#include <string_view>

namespace cloud {

inline constexpr std::string_view cloud_base_url = "https://cloud.vellamor.example";

}  // namespace cloud
