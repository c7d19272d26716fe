// A host-side stand-in for the firmware's LCD driver, for the controller
// tests: the same bus accesses, register layouts and initialisation sequences
// as the board's driver, written against a PanelBus. It lets the tests drive
// every controller "as the firmware would" without running any firmware.
#pragma once

#include "sim/devices/lcd_controller.h"
#include "sim/output/png_writer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace lcdtest {

struct RegWrite {
    uint8_t reg;
    uint16_t value;
};

// The three power-up sequences, register writes in order (waits left out:
// the models have no timing).
inline const std::vector<RegWrite>& hx8347d_sequence() {
    static const std::vector<RegWrite> seq = {
        {0xEA, 0x0000}, {0xEB, 0x0020}, {0xEC, 0x000C}, {0xED, 0x00C4}, {0xE8, 0x0040},
        {0xE9, 0x0038}, {0xF1, 0x0001}, {0xF2, 0x0010}, {0x27, 0x00A3}, {0x40, 0x0001},
        {0x41, 0x0000}, {0x42, 0x0000}, {0x43, 0x0010}, {0x44, 0x000E}, {0x45, 0x0024},
        {0x46, 0x0004}, {0x47, 0x0050}, {0x48, 0x0002}, {0x49, 0x0013}, {0x4A, 0x0019},
        {0x4B, 0x0019}, {0x4C, 0x0016}, {0x50, 0x001B}, {0x51, 0x0031}, {0x52, 0x002F},
        {0x53, 0x003F}, {0x54, 0x003F}, {0x55, 0x003E}, {0x56, 0x002F}, {0x57, 0x007B},
        {0x58, 0x0009}, {0x59, 0x0006}, {0x5A, 0x0006}, {0x5B, 0x000C}, {0x5C, 0x001D},
        {0x5D, 0x00CC}, {0x1B, 0x001B}, {0x1A, 0x0001}, {0x24, 0x002F}, {0x25, 0x0057},
        {0x23, 0x0086}, {0x18, 0x0036}, {0x19, 0x0001}, {0x01, 0x0000}, {0x1F, 0x0088},
        {0x1F, 0x0080}, {0x1F, 0x0090}, {0x1F, 0x00D0}, {0x17, 0x0005}, {0x01, 0x0000},
        {0x02, 0x0000}, {0x03, 0x0000}, {0x04, 0x0001}, {0x05, 0x003F}, {0x06, 0x0000},
        {0x07, 0x0000}, {0x08, 0x0000}, {0x09, 0x00EF}, {0x16, 0x0028}, {0x36, 0x0000},
        {0x36, 0x0004}, {0x28, 0x0038}, {0x28, 0x003C},
    };
    return seq;
}

inline const std::vector<RegWrite>& spfd5408b_sequence() {
    static const std::vector<RegWrite> seq = {
        {0x01, 0x0100}, {0x02, 0x0700}, {0x03, 0x1030}, {0x04, 0x0000}, {0x08, 0x0202},
        {0x09, 0x0000}, {0x0A, 0x0000}, {0x0C, 0x0000}, {0x0D, 0x0000}, {0x0F, 0x0000},
        {0x10, 0x0000}, {0x11, 0x0000}, {0x12, 0x0000}, {0x13, 0x0000}, {0x11, 0x0007},
        {0x10, 0x12B0}, {0x12, 0x01BD}, {0x13, 0x1400}, {0x29, 0x000E}, {0x20, 0x0000},
        {0x21, 0x013F}, {0x30, 0x0B0D}, {0x31, 0x1923}, {0x32, 0x1C26}, {0x33, 0x261C},
        {0x34, 0x2419}, {0x35, 0x0D0B}, {0x36, 0x1006}, {0x37, 0x0610}, {0x38, 0x0706},
        {0x39, 0x0304}, {0x3A, 0x0E05}, {0x3B, 0x0E01}, {0x3C, 0x010E}, {0x3D, 0x050E},
        {0x3E, 0x0403}, {0x3F, 0x0607}, {0x50, 0x0000}, {0x51, 0x00EF}, {0x52, 0x0000},
        {0x53, 0x013F}, {0x60, 0xA700}, {0x61, 0x0001}, {0x6A, 0x0000}, {0x80, 0x0000},
        {0x81, 0x0000}, {0x82, 0x0000}, {0x83, 0x0000}, {0x84, 0x0000}, {0x85, 0x0000},
        {0x90, 0x0010}, {0x92, 0x0000}, {0x93, 0x0003}, {0x95, 0x0110}, {0x97, 0x0000},
        {0x98, 0x0000}, {0x03, 0x1018}, {0x07, 0x0112},
    };
    return seq;
}

inline const std::vector<RegWrite>& default_sequence() {
    static const std::vector<RegWrite> seq = {
        {0xE5, 0x8000}, {0x00, 0x0001}, {0x01, 0x0100}, {0x02, 0x0700}, {0x03, 0x1030},
        {0x04, 0x0000}, {0x08, 0x0202}, {0x09, 0x0000}, {0x0A, 0x0000}, {0x0C, 0x0000},
        {0x0D, 0x0000}, {0x0F, 0x0000}, {0x10, 0x0000}, {0x11, 0x0000}, {0x12, 0x0000},
        {0x13, 0x0000}, {0x10, 0x17B0}, {0x11, 0x0137}, {0x12, 0x0139}, {0x13, 0x1D00},
        {0x29, 0x0013}, {0x20, 0x0000}, {0x21, 0x0000}, {0x30, 0x0006}, {0x31, 0x0101},
        {0x32, 0x0003}, {0x35, 0x0106}, {0x36, 0x0B02}, {0x37, 0x0302}, {0x38, 0x0707},
        {0x39, 0x0007}, {0x3C, 0x0600}, {0x3D, 0x020B}, {0x50, 0x0000}, {0x51, 0x00EF},
        {0x52, 0x0000}, {0x53, 0x013F}, {0x60, 0x2700}, {0x61, 0x0001}, {0x6A, 0x0000},
        {0x80, 0x0000}, {0x81, 0x0000}, {0x82, 0x0000}, {0x83, 0x0000}, {0x84, 0x0000},
        {0x85, 0x0000}, {0x90, 0x0010}, {0x92, 0x0000}, {0x93, 0x0003}, {0x95, 0x0110},
        {0x97, 0x0000}, {0x98, 0x0000}, {0x03, 0x1018}, {0x07, 0x0173},
    };
    return seq;
}

// The driver's operations, in each controller's own register layout. Driver
// positions: Xpos = line (top down), Ypos = column with 319 at the left edge.
class Driver {
public:
    explicit Driver(sim::LcdController& lcd) : lcd_(lcd) {}

    void write_reg(uint8_t reg, uint16_t value) {
        lcd_.bus_write(false, reg);
        lcd_.bus_write(true, value);
    }
    uint16_t read_reg(uint8_t reg) {
        lcd_.bus_write(false, reg);
        return lcd_.bus_read(true);
    }
    void ram_prepare() { lcd_.bus_write(false, 0x22); }
    void ram(uint16_t pixel) { lcd_.bus_write(true, pixel); }

    // Identification, then the matching sequence. `skip_last` leaves out the
    // final write (the one that switches the display on).
    void init(bool skip_last = false) {
        id_ = read_reg(0x00);
        const auto& seq = id_ == 0x0047   ? hx8347d_sequence()
                          : id_ == 0x5408 ? spfd5408b_sequence()
                                          : default_sequence();
        for (size_t i = 0; i + (skip_last ? 1 : 0) < seq.size(); ++i)
            write_reg(seq[i].reg, seq[i].value);
    }
    bool hx() const { return id_ == 0x0047; }

    // Controller column for a driver column: mirrored on the HX8347D.
    uint16_t column(uint16_t ypos) const { return hx() ? 319 - ypos : ypos; }

    void set_cursor(uint16_t xpos, uint16_t ypos) {
        if (hx()) {
            write_reg(0x02, ypos >> 8);
            write_reg(0x03, ypos & 0xFF);
            write_reg(0x06, 0);
            write_reg(0x07, xpos);
        } else {
            write_reg(0x20, xpos);
            write_reg(0x21, ypos);
        }
    }

    void clear(uint16_t color) {
        clear_with([color](int) { return color; });
    }
    template <class F> void clear_with(F pixel_for_index) {
        if (hx())
            set_cursor(0, 0);
        else
            set_cursor(0, 319);
        ram_prepare();
        for (int i = 0; i < 240 * 320; ++i)
            ram(pixel_for_index(i));
    }

    // LCD_DrawLine: a run rightward along the line (direction 0) or downward.
    void draw_line(uint16_t xpos, uint16_t ypos, uint16_t length, bool down, uint16_t color) {
        const uint16_t col = column(ypos);
        set_cursor(xpos, col);
        if (!down) {
            ram_prepare();
            for (int i = 0; i < length; ++i)
                ram(color);
            return;
        }
        for (int i = 0; i < length; ++i) {
            ram_prepare();
            ram(color);
            set_cursor(++xpos, col);
        }
    }

    // LCD_WriteBMP with the cursor placed on the bottom-left pixel first;
    // `pixels` are the rows of a 320x240 picture, bottom row first.
    void write_bmp(const std::vector<uint16_t>& pixels) {
        if (read_reg(0x00) == 0x0047) {
            write_reg(0x16, 0x68);
            set_cursor(0, 0);
        } else {
            write_reg(0x03, 0x1008);
            set_cursor(239, 319);
        }
        ram_prepare();
        for (uint16_t p : pixels)
            ram(p);
        if (read_reg(0x00) == 0x0047) {
            write_reg(0x16, 0x28);
        } else {
            write_reg(0x03, 0x1018);
            set_cursor(0, 0);
        }
    }

private:
    sim::LcdController& lcd_;
    uint16_t id_ = 0;
};

// Rows of `pic` bottom-up, as a BMP file holds them.
inline std::vector<uint16_t> bmp_rows(const sim::Picture& pic) {
    std::vector<uint16_t> out;
    out.reserve(pic.rgb565.size());
    for (int row = sim::Picture::kHeight - 1; row >= 0; --row)
        for (int col = 0; col < sim::Picture::kWidth; ++col)
            out.push_back(pic.at(row, col));
    return out;
}

// Debugging aid: with LCD_TEST_DUMP_DIR set, writes `pic` there as NAME.png.
inline void dump(const sim::Picture& pic, const std::string& name) {
    if (const char* dir = std::getenv("LCD_TEST_DUMP_DIR"))
        sim::write_png(std::string(dir) + "/" + name + ".png", pic, nullptr);
}

} // namespace lcdtest
