// The two fixed labels that open the associated data of every ciphertext the
// vault writes (see vault/crypto.h for how each is used).
//
// They are part of the stored format: every wrapped vault key, every stored
// record, every backup and every sync payload is authenticated over them.
// Changing a single byte makes every existing vault unreadable, so they must
// never change. Their lengths are fixed too: 19 bytes for the key wrap, and
// 22 bytes, the last a colon, for the records.
#pragma once

#include <string_view>

namespace vault {

inline constexpr std::string_view key_wrap_label = "vellamor.vault.wrap";
inline constexpr std::string_view record_label = "vellamor.vault.record:";

static_assert(key_wrap_label.size() == 19);
static_assert(record_label.size() == 22 && record_label.back() == ':');

}  // namespace vault
