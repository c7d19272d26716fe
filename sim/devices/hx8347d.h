// Himax HX8347D TFT controller.
//
// Hardware modelled. A 16-bit 8080 bus: a write with RS low sets the 8-bit
// index register, a data write with RS high goes to the indexed register.
// Registers are 8 bits wide; only the low byte of a data word counts, except
// for the memory port 0x22, which takes whole RGB565 pixels. GRAM is the
// physical 240 x 320 pixel array of the glass; the memory access control
// register decides, at the moment a pixel is written, where the logical
// (column, page) address lands in it.
//
// Register map (8-bit registers; "stored" = kept and read back, no effect):
//
//   reg        name                      fields modelled                reset
//   0x00       identification            R: 0x47 (W: ignored)           0x47
//   0x01       display mode control      stored; non-zero (partial,     0x00
//                                        scroll, inversion, idle) is
//                                        reported
//   0x02/0x03  column start SC[15:8/7:0] W: also loads the address      0x0000
//   0x04/0x05  column end   EC[15:8/7:0]                                0x00EF
//   0x06/0x07  page start   SP[15:8/7:0] W: also loads the address      0x0000
//   0x08/0x09  page end     EP[15:8/7:0]                                0x013F
//   0x16       memory access control     MY (7), MX (6), MV (5),        0x00
//                                        BGR (3); ML (4) stored
//   0x17       interface pixel format    other than 0x05 (16 bit)       0x00
//                                        reported
//   0x22       memory write / read       W: store pixel, advance
//                                        R: dummy word first, then pixels
//   0x28       display control           GON DTE D1 D0 (bits 5..2):     0x00
//                                        on when all four are set
//   other (power, gamma 0x40..0x5D, oscillator, panel characteristic 0x36,
//          vendor 0xE8..0xF2)                                  stored   0x00
//
// Address counter. Writing any of 0x02, 0x03, 0x06, 0x07 loads the counter
// with (SC, SP). After each pixel the column steps toward EC; a step past EC
// (or from outside SC..EC) goes to SC and steps the page the same way inside
// SP..EP, a page past EP going to SP. There is no decrementing scan: the
// direction on the glass comes from the access control mapping.
//
// Glass mapping, applied when the pixel is written:
//   MV = 1 (landscape, what the firmware uses): row = page, col = column;
//   MV = 0 (portrait): row = column, col = page;
//   then MX = 1 mirrors the row (239 - row), MY = 1 the column (319 - col).
// Under 0x28 a run goes left to right and then one line down; under 0x68 left
// to right and then one line up, page 0 being the bottom line. The MV = 0 case
// follows the same rule: MX and MY mirror the glass's short and long axes
// whichever counter drives them. The display shows black unless display
// control has GON, DTE, D1 and D0 set.
//
// Out of range. The counters are 16 bits. A pixel whose address maps outside
// the glass (column past 319 or page past 239 under MV = 1, past 239/319
// under MV = 0) is dropped and reported once; the counter still advances. A
// window whose start lies above its end contains no address, so every step
// wraps to the start edge; reported once as a guest error.
//
// Not modelled: timing, the power and oscillator sequence, gamma, partial and
// idle modes, scrolling, inversion, 18-bit pixels, the panel characteristic
// register (the glass mapping above is this board's wiring), the refresh
// order (ML; invisible in a still picture) and status reads (RS low reads
// return 0). GRAM is black at power-on.
#pragma once

#include "sim/devices/lcd_controller.h"

#include <array>
#include <vector>

namespace sim {

class Hx8347d final : public LcdController {
public:
    static constexpr uint16_t kId = 0x0047;

    struct Window {
        uint16_t column_start, column_end, page_start, page_end;
        bool operator==(const Window&) const = default;
    };

    // Test-visible state. Reset assigns a fresh one.
    struct State {
        std::array<uint8_t, 256> regs{}; // last low byte written
        uint16_t column = 0;             // address counter
        uint16_t page = 0;
        uint16_t last_pixel = 0; // last word written to 0x22
        std::vector<uint16_t> glass = std::vector<uint16_t>(kLines * kColumns, 0); // Picture order
    };

    explicit Hx8347d(Diagnostics* diag = nullptr);

    const char* name() const override { return "HX8347D"; }
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override {
        save_bus(out);
        out.pod(s_.regs);
        out.u16(s_.column);
        out.u16(s_.page);
        out.u16(s_.last_pixel);
        out.pods(s_.glass);
    }
    void restore(SnapshotReader& in) override {
        restore_bus(in);
        in.pod(s_.regs);
        s_.column = in.u16();
        s_.page = in.u16();
        s_.last_pixel = in.u16();
        std::vector<uint16_t> glass;
        in.pods(glass);
        if (glass.size() != s_.glass.size())
            throw SnapshotError("the snapshot's panel memory has another size");
        s_.glass = std::move(glass);
    }
    void reset() override;
    Picture view() const override;
    bool display_on() const override;
    uint16_t register_value(uint8_t reg) const override;
    std::optional<GlassPoint> next_pixel_on_glass() const override;
    std::optional<GlassPoint> glass_point() const;

    const State& state() const { return s_; }
    Window window() const;

private:
    void write_register(uint8_t reg, uint16_t value) override;
    uint16_t read_register(uint8_t reg) override;
    void store_pixel(uint16_t value);
    void advance();
    uint16_t pair(uint8_t high_reg) const;

    State s_;
};

} // namespace sim
