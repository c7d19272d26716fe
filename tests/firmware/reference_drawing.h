// Reference pictures for the LCD driver's lines and circles and for vistaro's
// dial animations, made here without the firmware: the integer line stepping
// (a tie, num == den, takes the minor step) and the integer circle with its
// decision value, written from their definitions with the driver's integer
// types (16-bit signed line arithmetic; a 32-bit signed decision value over
// unsigned 32-bit coordinates), and the dial's angles in single precision.
// A test compares what the image draws with these, pixel for pixel.
//
// Coordinates are the driver's: x is the line (0..239 from the top), y the
// column (0..319, 319 at the left edge), so (x, y) is picture row x, picture
// column 319 - y.
#pragma once

#include "sim/devices/picture.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace refdraw {

using Point = std::pair<int, int>; // (x, y) in driver coordinates

inline bool on_panel(int x, int y) {
    return x >= 0 && x <= 239 && y >= 0 && y <= 319;
}

// The pixels a line from (x1, y1) to (x2, y2) lights, in the order drawn,
// points off the panel dropped.
inline std::vector<Point> uni_line(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
    auto s16 = [](int v) { return static_cast<int16_t>(v); };
    auto abs16 = [&](int16_t v) { return v > 0 ? v : s16(-v); };
    const int16_t deltax = abs16(s16(x2 - x1)), deltay = abs16(s16(y2 - y1));
    int16_t x = s16(x1), y = s16(y1);
    int16_t xinc1 = x2 >= x1 ? 1 : -1, xinc2 = xinc1;
    int16_t yinc1 = y2 >= y1 ? 1 : -1, yinc2 = yinc1;
    int16_t den, num, numadd, numpixels;
    if (deltax >= deltay) {
        xinc1 = 0;
        yinc2 = 0;
        den = deltax;
        num = s16(deltax / 2);
        numadd = deltay;
        numpixels = deltax;
    } else {
        xinc2 = 0;
        yinc1 = 0;
        den = deltay;
        num = s16(deltay / 2);
        numadd = deltax;
        numpixels = deltay;
    }
    std::vector<Point> out;
    for (int16_t curpixel = 0; curpixel <= numpixels; curpixel = s16(curpixel + 1)) {
        if (on_panel(x, y))
            out.emplace_back(x, y);
        num = s16(num + numadd);
        if (num >= den) {
            num = s16(num - den);
            x = s16(x + xinc1);
            y = s16(y + yinc1);
        }
        x = s16(x + xinc2);
        y = s16(y + yinc2);
    }
    return out;
}

// The points of a circle outline of radius >= 1, eight per pass, in the
// order plotted (points on the axes and diagonals come twice).
inline std::vector<Point> circle(uint16_t xpos, uint16_t ypos, uint16_t radius) {
    int32_t d = 3 - 2 * static_cast<int32_t>(radius);
    uint32_t cur_x = 0, cur_y = radius;
    std::vector<Point> out;
    while (cur_x <= cur_y) {
        const uint32_t px = xpos, py = ypos;
        const uint32_t xs[8] = {px + cur_x, px + cur_x, px - cur_x, px - cur_x,
                                px + cur_y, px + cur_y, px - cur_y, px - cur_y};
        const uint32_t ys[8] = {py + cur_y, py - cur_y, py + cur_y, py - cur_y,
                                py + cur_x, py - cur_x, py + cur_x, py - cur_x};
        for (int i = 0; i < 8; ++i) {
            const int x = static_cast<uint16_t>(xs[i]), y = static_cast<uint16_t>(ys[i]);
            if (on_panel(x, y))
                out.emplace_back(x, y);
        }
        if (d < 0) {
            d = static_cast<int32_t>(static_cast<uint32_t>(d) + 4 * cur_x + 6);
        } else {
            d = static_cast<int32_t>(static_cast<uint32_t>(d) + 4 * (cur_x - cur_y) + 10);
            --cur_y;
        }
        ++cur_x;
    }
    return out;
}

inline std::set<Point> distinct(const std::vector<Point>& points) {
    return {points.begin(), points.end()};
}

struct Canvas {
    sim::Picture pic;
    uint16_t ink = 0;
    void plot(const std::vector<Point>& points) {
        for (const auto& [x, y] : points)
            pic.at(x, 319 - y) = ink;
    }
};

// One pass of a dial animation: where its hand (from the centre) and its tick
// (from the hand's end) end.
struct DialPass {
    int hand_x, hand_y, tick_x, tick_y;
    bool operator==(const DialPass&) const = default;
};

// The passes of the angle loop: fi from 0 in single-precision steps while
// below the bound; cosine and sine in double precision, narrowed to float;
// each end the centre minus the float product of the radius, truncated.
inline std::vector<DialPass> dial_passes() {
    const float bound = std::bit_cast<float>(0x40C90F5Eu); // 6.2831259
    const float step = std::bit_cast<float>(0x3DD676CBu);  // 0.10471877
    std::vector<DialPass> passes;
    for (float fi = 0.0f; fi < bound; fi = fi + step) {
        const float x = static_cast<float>(std::cos(static_cast<double>(fi)));
        const float y = static_cast<float>(std::sin(static_cast<double>(fi)));
        auto end = [&](float r, float v, int centre) { return centre - static_cast<int>(r * v); };
        passes.push_back(
            {end(80.0f, x, 120), end(80.0f, y, 160), end(100.0f, x, 120), end(100.0f, y, 160)});
    }
    return passes;
}

// The last frame of a dial animation: the yellow dial on black; each pass a
// red hand and a white tick; with `sweep` each hand erased in black after its
// pause and, at the end, a yellow line from the centre to the last hand's end.
inline sim::Picture dial_frame(bool sweep) {
    constexpr uint16_t kBlack = 0x0000, kRed = 0xF800, kWhite = 0xFFFF, kYellow = 0xFFE0;
    Canvas c;
    c.ink = kYellow;
    c.plot(circle(120, 160, 110));
    const auto passes = dial_passes();
    for (const auto& p : passes) {
        const auto hx = static_cast<uint16_t>(p.hand_x), hy = static_cast<uint16_t>(p.hand_y);
        c.ink = kRed;
        c.plot(uni_line(120, 160, hx, hy));
        c.ink = kWhite;
        c.plot(uni_line(hx, hy, static_cast<uint16_t>(p.tick_x), static_cast<uint16_t>(p.tick_y)));
        if (sweep) {
            c.ink = kBlack;
            c.plot(uni_line(120, 160, hx, hy));
        }
    }
    if (sweep) {
        c.ink = kYellow;
        c.plot(uni_line(120, 160, static_cast<uint16_t>(passes.back().hand_x),
                        static_cast<uint16_t>(passes.back().hand_y)));
    }
    return c.pic;
}

// How many pixels of two pictures differ.
inline size_t pixels_differing(const sim::Picture& a, const sim::Picture& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.rgb565.size(); ++i)
        n += a.rgb565[i] != b.rgb565[i];
    return n;
}

} // namespace refdraw
