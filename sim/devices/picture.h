// A picture of the panel as a person looking at the board sees it: 320 pixels
// wide, 240 high, row 0 at the top, pixel 0 of a row at the left. Pixels are
// the RGB565 words the controller holds.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct Picture {
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    std::vector<uint16_t> rgb565 = std::vector<uint16_t>(kWidth * kHeight, 0);

    uint16_t at(int row, int col) const { return rgb565[row * kWidth + col]; }
    uint16_t& at(int row, int col) { return rgb565[row * kWidth + col]; }
    bool operator==(const Picture&) const = default;
};

} // namespace sim
