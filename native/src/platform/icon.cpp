/*
 * Draws the default icon in code: a dark rounded tile with a brass square at its centre. Each
 * pixel is sampled on a 4 x 4 grid, and the hits set its colour and its opacity separately. The
 * result is rows of RGBA bytes, top row first.
 */
#include "platform/icon.hpp"

#include <algorithm>
#include <cmath>

namespace fv::platform {

namespace {

struct Rgb {
    double r, g, b;
};

constexpr Rgb TILE{0x1A, 0x1A, 0x17};
constexpr Rgb BRASS{0xD9, 0xA4, 0x41};
constexpr double CORNER_RADIUS = 7.0;
constexpr double BLOCK_HALF = 7.0;  // the brass block spans 14 x 14 pixels
constexpr int SUBSAMPLES = 4;       // per axis, for smooth edges

// Whether point (x, y) lies inside the rounded tile that fills the icon.
bool inside_tile(double x, double y) {
    const double size = ICON_SIZE;
    // Clamping finds the nearest point of the tile shrunk by the radius. Along the edges one
    // offset is zero; in a corner both count, so (0.125, 0.125) gives 2 * 6.875² = 94.5, above 49,
    // and lies outside.
    const double cx = std::clamp(x, CORNER_RADIUS, size - CORNER_RADIUS);
    const double cy = std::clamp(y, CORNER_RADIUS, size - CORNER_RADIUS);
    const double dx = x - cx;
    const double dy = y - cy;
    return dx * dx + dy * dy <= CORNER_RADIUS * CORNER_RADIUS;
}

bool inside_block(double x, double y) {
    const double centre = ICON_SIZE / 2.0;
    return std::abs(x - centre) <= BLOCK_HALF && std::abs(y - centre) <= BLOCK_HALF;
}

std::uint8_t to_byte(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

}  // namespace

IconPixels default_icon_rgba() {
    IconPixels pixels{};
    constexpr double step = 1.0 / SUBSAMPLES;
    for (int row = 0; row < ICON_SIZE; ++row) {
        for (int col = 0; col < ICON_SIZE; ++col) {
            int tile_hits = 0;
            int block_hits = 0;
            for (int sy = 0; sy < SUBSAMPLES; ++sy) {
                for (int sx = 0; sx < SUBSAMPLES; ++sx) {
                    // Samples sit at the centres of the sub-cells: 0.125, 0.375, 0.625 and 0.875
                    // of a pixel.
                    const double x = col + (sx + 0.5) * step;
                    const double y = row + (sy + 0.5) * step;
                    if (inside_tile(x, y)) {
                        ++tile_hits;
                        if (inside_block(x, y)) ++block_hits;
                    }
                }
            }
            const double samples = SUBSAMPLES * SUBSAMPLES;
            const double coverage = tile_hits / samples;
            // The brass share is taken of the tile hits, not of all 16 samples, so transparency at
            // the rim does not darken the colour. The zero case avoids dividing by zero.
            const double brass = tile_hits == 0 ? 0.0 : block_hits / static_cast<double>(tile_hits);
            const auto at = static_cast<std::size_t>((row * ICON_SIZE + col) * 4);
            pixels[at + 0] = to_byte(TILE.r + (BRASS.r - TILE.r) * brass);
            pixels[at + 1] = to_byte(TILE.g + (BRASS.g - TILE.g) * brass);
            pixels[at + 2] = to_byte(TILE.b + (BRASS.b - TILE.b) * brass);
            // Coverage goes into alpha alone and the colour is not premultiplied: 8 hits of 16
            // give 127.5, rounded to 128.
            pixels[at + 3] = to_byte(255.0 * coverage);
        }
    }
    return pixels;
}

}  // namespace fv::platform
