#pragma once
// The default window icon: 32 x 32 pixels, 4 bytes per pixel (red, green, blue, alpha),
// rows from the top, stored uncompressed in the program.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tolk::host {

inline constexpr std::size_t kWindowIconSize = 32;
using WindowIcon = std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>;

const WindowIcon& default_window_icon();

}  // namespace tolk::host
