// The application's default icon (window and tray): a near-black tile with
// rounded, partly transparent corners and a brass block in its centre, drawn
// in code so the program needs no image files beside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fv::platform {

inline constexpr int ICON_SIZE = 32;

// Rows top to bottom, four bytes a pixel: red, green, blue, alpha (not premultiplied).
using IconPixels = std::array<std::uint8_t, static_cast<std::size_t>(ICON_SIZE* ICON_SIZE * 4)>;

IconPixels default_icon_rgba();

}  // namespace fv::platform
