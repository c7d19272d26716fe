// ILI932x-style TFT controllers: the Orise SPFD5408B and the "generic" panel
// that answers the ILI9320/ILI9325 register set.
//
// Hardware modelled. Both chips take a 16-bit 8080 bus. A write with RS low
// sets the 8-bit index register; a data write with RS high goes to the indexed
// register, or into graphics memory when the index is 0x22. GRAM is 240 x 320
// RGB565 words addressed by a horizontal address x (0..239, register 0x20) and a
// vertical address y (0..319, register 0x21). On this board the glass is
// mounted landscape: GRAM's x axis runs down the glass and its y axis across
// it. The two chips differ in their identification word and in which way
// round the glass sits in the gate (y) direction; the model takes both as a
// Variant.
//
// Register map (16-bit registers; "stored" = kept and read back, no effect):
//
//   reg   name                      fields modelled                     reset
//   0x00  driver code / oscillation R: identification word; W: ignored   ID
//   0x01  driver output control 1   SS (bit 8) source scan direction    0x0000
//                                   SM (bit 10) interlace: reported
//   0x03  entry mode                AM (bit 3) 1 = y moves first        0x0030
//                                   I/D0 (bit 4) 1 = x increments
//                                   I/D1 (bit 5) 1 = y increments
//                                   BGR (bit 12) colour order
//                                   ORG (bit 7), DFM/TRI (14, 15): reported
//   0x07  display control 1         D1 (bit 1): display on              0x0000
//                                   PTDE1/0 (bits 13:12): reported
//   0x20  GRAM horizontal address   x, 8 bits (AD7..0)                  0x0000
//   0x21  GRAM vertical address     y, 9 bits (AD16..8)                 0x0000
//   0x22  GRAM data                 W: store pixel, advance address
//                                   R: dummy word first, then pixels
//   0x50  horizontal window start   HSA, 8 bits                         0x0000
//   0x51  horizontal window end     HEA, 8 bits                         0x00EF
//   0x52  vertical window start     VSA, 9 bits                         0x0000
//   0x53  vertical window end       VEA, 9 bits                         0x013F
//   0x60  driver output control 2   GS (bit 15) gate scan direction     0x0000
//                                   NL (13:8) other than 0x27 (320
//                                   lines), SCN (5:0) non-zero: reported
//   0x61  base image display        VLE (bit 1) vertical scroll,        0x0000
//                                   REV (bit 0) = 0 written: reported
//   other (power, gamma, timing, partial images 0x80..0x85, scroll 0x6A,
//          vendor registers such as 0xE5)                   stored  0x0000
//
// Address counter. After each GRAM data write (and each GRAM read after the
// dummy) the address moves one step in the scan direction: with AM = 1 the y
// address first (up when I/D1 = 1, down when 0), with AM = 0 the x address
// first. A step that would leave the window puts that coordinate on the
// window's start edge for its direction (the low edge when incrementing, the
// high edge when decrementing) and steps the other coordinate by the same
// rule; a wrap of the other coordinate simply wraps. So 0x1018 runs y 319 -> 0
// then x + 1, and 0x1008 runs y 319 -> 0 then x - 1 with x 0 -> 239.
//
// Glass mapping, applied at scan-out (GRAM keeps controller addresses):
//   picture row = x when SS = 1, 239 - x when SS = 0;
//   picture col = 319 - y when GS equals the variant's gate mounting, else y.
// The generic glass shows upright with SS = 1, GS = 0; the SPFD5408B's glass is
// mounted the other way round along the gates, so its sequence (GS = 1) shows
// the same upright picture. The display shows black unless D1 is set.
//
// Out of range. The address registers and window registers keep only their
// documented width (x and window x: 8 bits, y and window y: 9 bits), so the
// address counter can name x 240..255 or y 320..511. A pixel written at such an
// address is dropped (and reported once); the counter still advances by the
// rule above. A window whose start lies above its end contains no address:
// every step wraps, so the counter sits on the start edge; reported once as a
// guest error. A window reaching past the glass behaves as the hardware would,
// its off-glass addresses dropping their pixels.
//
// Not modelled: timing, the power-supply and oscillator sequence (the chip
// works from reset), gamma, grey-scale inversion (REV), interlaced scan (SM),
// partial images, vertical scrolling, 8- and 18-bit transfer modes, the
// window-relative origin (ORG), and status reads (RS low reads return 0).
// Those the firmware could visibly rely on are reported as unimplemented when
// set; the rest are only stored. GRAM is black at power-on (the real chip's
// contents are undefined).
#pragma once

#include "sim/devices/lcd_controller.h"

#include <array>
#include <string>
#include <vector>

namespace sim {

class Ili932x final : public LcdController {
public:
    struct Variant {
        std::string name;
        uint16_t id;
        // True for a glass mounted so that GS = 1 gives the upright picture.
        bool gate_mirrored;
    };
    static Variant spfd5408b() { return {"SPFD5408B", 0x5408, true}; }
    static Variant generic(uint16_t id) { return {"generic ILI932x", id, false}; }

    struct Window {
        uint16_t x_start, x_end, y_start, y_end;
        bool operator==(const Window&) const = default;
    };

    // Test-visible state. Reset assigns a fresh one.
    struct State {
        std::array<uint16_t, 256> regs{}; // last value written (0x00: unused)
        uint16_t x = 0;                   // address counter, horizontal (0x20 axis)
        uint16_t y = 0;                   // address counter, vertical (0x21 axis)
        std::vector<uint16_t> gram = std::vector<uint16_t>(kLines * kColumns, 0); // [x][y]
    };

    explicit Ili932x(Variant variant, Diagnostics* diag = nullptr);

    const char* name() const override { return variant_.name.c_str(); }
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override {
        save_bus(out);
        out.pod(s_.regs);
        out.u16(s_.x);
        out.u16(s_.y);
        out.pods(s_.gram);
    }
    void restore(SnapshotReader& in) override {
        restore_bus(in);
        in.pod(s_.regs);
        s_.x = in.u16();
        s_.y = in.u16();
        std::vector<uint16_t> gram;
        in.pods(gram);
        if (gram.size() != s_.gram.size())
            throw SnapshotError("the snapshot's panel memory has another size");
        s_.gram = std::move(gram);
    }
    void reset() override;
    Picture view() const override;
    bool display_on() const override;
    uint16_t register_value(uint8_t reg) const override;
    std::optional<GlassPoint> next_pixel_on_glass() const override;

    const State& state() const { return s_; }
    Window window() const;
    // GRAM at controller address (x, y); both must be on the glass.
    uint16_t gram_at(int x, int y) const { return s_.gram[x * kColumns + y]; }

private:
    void write_register(uint8_t reg, uint16_t value) override;
    uint16_t read_register(uint8_t reg) override;
    void store_pixel(uint16_t value);
    void advance();
    void advance(const Window& w);
    GlassPoint glass_point(int x, int y) const;

    Variant variant_;
    State s_;
};

} // namespace sim
