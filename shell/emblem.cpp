/*
 * Computes the emblem pixel by pixel from the distance of each pixel's centre to the middle, with
 * radii that scale with the size: at 32 the disc's radius is 15.5, the ring runs from about 9.6 to
 * 12.1 and the dot ends at about 4.3.
 */
#include "shell/emblem.h"

#include <algorithm>
#include <cmath>

namespace vrlq::shell {

// A teal disc with a light ring and a light centre dot, edges smoothed over one pixel.
std::vector<std::uint8_t> emblem_rgba(int size) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4, 0);
    const double c = size / 2.0, outer = size / 2.0 - 0.5;
    // 1 from half a pixel inside the edge, 0 from half a pixel outside, and 0.5 on it.
    auto cover = [](double edge, double d) { return std::clamp(edge - d + 0.5, 0.0, 1.0); };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
            double disc = cover(outer, d);
            if (disc <= 0) continue;
            double ring = cover(outer * 0.78, d) * (1 - cover(outer * 0.62, d));
            double dot = cover(outer * 0.28, d);
            double light = std::max(ring, dot);
            auto mix = [&](double base, double hi) { return static_cast<std::uint8_t>(std::lround(base + (hi - base) * light)); };
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
            p[0] = mix(0x0f, 0xe6);
            p[1] = mix(0x76, 0xf7);
            p[2] = mix(0x6e, 0xf4);
            // Only alpha carries the disc's coverage; the colours are not multiplied by it.
            p[3] = static_cast<std::uint8_t>(std::lround(255 * disc));
        }
    }
    return px;
}

}  // namespace vrlq::shell
