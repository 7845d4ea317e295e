// The window's default icon: the mark picture rasterised at 32 by 32 pixels.
#pragma once

#include <array>
#include <cstdint>

namespace desktop::gtk {

inline constexpr int icon_size = 32;

// The mark (a rounded square, the initial as one open stroke, a dot) as
// 32 × 32 RGBA pixels, rows top to bottom, colour not premultiplied.
std::array<std::uint8_t, icon_size * icon_size * 4> icon_pixels();

}  // namespace desktop::gtk
