#include "host/window_icon.hpp"

namespace tolk::host {

namespace {

// A rounded square in the accent blue holding a light round speech mark, drawn at build
// time. (The page icon is a separate image.)
constexpr WindowIcon draw_icon() {
  WindowIcon px{};
  constexpr int n = static_cast<int>(kWindowIconSize);
  constexpr int radius = 7;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance into the rounded corner, in squared pixels.
      int cx = x < radius ? radius : (x > n - 1 - radius ? n - 1 - radius : x);
      int cy = y < radius ? radius : (y > n - 1 - radius ? n - 1 - radius : y);
      int dx = x - cx, dy = y - cy;
      bool inside = dx * dx + dy * dy <= radius * radius;
      // The speech mark: a disc centred a little above the middle, with a short tail.
      int bx = x - 16, by = y - 14;
      bool disc = bx * bx + by * by <= 8 * 8;
      bool tail = y >= 19 && y <= 25 && x >= 9 && x <= 9 + (25 - y);
      std::size_t i = static_cast<std::size_t>((y * n + x) * 4);
      if (!inside) continue;  // transparent
      if (disc || tail) {
        px[i] = 244, px[i + 1] = 246, px[i + 2] = 251, px[i + 3] = 255;
      } else {
        px[i] = 37, px[i + 1] = 99, px[i + 2] = 235, px[i + 3] = 255;
      }
    }
  }
  return px;
}

constexpr WindowIcon kIcon = draw_icon();

}  // namespace

const WindowIcon& default_window_icon() { return kIcon; }

}  // namespace tolk::host
