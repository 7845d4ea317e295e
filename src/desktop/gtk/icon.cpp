/*
 * Draws the mark with cairo on an image surface, then converts each pixel to RGBA bytes. The
 * shapes are painted in order, each over the one before.
 */
#include "desktop/gtk/icon.h"

#include <cairo.h>

#include <cmath>
#include <cstring>

namespace desktop::gtk {

namespace {

// `rgb` is 0xRRGGBB; cairo wants each channel from 0 to 1.
void set_colour(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

}  // namespace

std::array<std::uint8_t, icon_size * icon_size * 4> icon_pixels() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon_size, icon_size);
  cairo_t* cr = cairo_create(surface);
  // The mark is drawn on a 64 × 64 grid.
  cairo_scale(cr, icon_size / 64.0, icon_size / 64.0);

  const double r = 15;
  cairo_new_sub_path(cr);
  // Each arc is joined to the previous one's end by a straight line, which draws the sides.
  cairo_arc(cr, 64 - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, 64 - r, 64 - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, 64 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  set_colour(cr, 0x443752);
  cairo_fill(cr);

  cairo_move_to(cr, 18, 17);
  cairo_line_to(cr, 30, 44);
  cairo_line_to(cr, 42, 17);
  cairo_set_line_width(cr, 4.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  set_colour(cr, 0xf8f5fe);
  cairo_stroke(cr);

  // The stroke before cleared the path, so no line leads to this circle.
  cairo_arc(cr, 43, 47, 4.5, 0, 2 * M_PI);
  set_colour(cr, 0xbdd9c5);
  cairo_fill(cr);

  cairo_destroy(cr);
  // Pending drawing must reach the memory before it is read directly.
  cairo_surface_flush(surface);

  // Cairo keeps premultiplied ARGB in native-endian words.
  std::array<std::uint8_t, icon_size * icon_size * 4> out{};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows may be padded, so they are stepped by the stride, not by the width.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < icon_size; ++y) {
    for (int x = 0; x < icon_size; ++x) {
      std::uint32_t argb;
      std::memcpy(&argb, data + y * stride + x * 4, 4);
      std::uint8_t a = argb >> 24;
      auto unpremultiply = [a](std::uint32_t c) -> std::uint8_t {
        // Half of `a` is added to round to nearest: c = 64 with a = 128 gives 16384 / 128 = 128. A
        // zero alpha must not divide.
        return a == 0 ? 0 : static_cast<std::uint8_t>((c * 255 + a / 2) / a);
      };
      std::uint8_t* px = out.data() + (y * icon_size + x) * 4;
      px[0] = unpremultiply((argb >> 16) & 0xff);
      px[1] = unpremultiply((argb >> 8) & 0xff);
      px[2] = unpremultiply(argb & 0xff);
      px[3] = a;
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace desktop::gtk
