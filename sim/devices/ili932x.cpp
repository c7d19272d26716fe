/*
 * Keeps pixels at controller addresses and works out their place on the glass only when asked for
 * a picture or a glass position. write_register sets the address counter, passes GRAM data to
 * store_pixel and keeps register words in regs, from which window, advance and glass_point take
 * their settings afresh on each call. So a change of SS or GS turns the picture already in GRAM,
 * while entry mode bits affect only later pixels and steps. Pixel writes and reads both use the
 * counter first and advance it afterwards.
 */
#include "sim/devices/ili932x.h"

#include <cstdio>

namespace sim {

namespace {

constexpr uint8_t kRegId = 0x00;
constexpr uint8_t kRegDriverOutput = 0x01;
constexpr uint8_t kRegEntryMode = 0x03;
constexpr uint8_t kRegDisplayControl = 0x07;
constexpr uint8_t kRegAddressX = 0x20;
constexpr uint8_t kRegAddressY = 0x21;
constexpr uint8_t kRegGram = 0x22;
constexpr uint8_t kRegWindowXStart = 0x50;
constexpr uint8_t kRegWindowXEnd = 0x51;
constexpr uint8_t kRegWindowYStart = 0x52;
constexpr uint8_t kRegWindowYEnd = 0x53;
constexpr uint8_t kRegGateScan = 0x60;
constexpr uint8_t kRegBaseImage = 0x61;

constexpr uint16_t kMaskX = 0x00FF; // horizontal address and window: 8 bits
constexpr uint16_t kMaskY = 0x01FF; // vertical address and window: 9 bits

constexpr uint16_t kSS = 1u << 8;
constexpr uint16_t kSM = 1u << 10;
constexpr uint16_t kAM = 1u << 3;
constexpr uint16_t kIncX = 1u << 4;
constexpr uint16_t kIncY = 1u << 5;
constexpr uint16_t kORG = 1u << 7;
constexpr uint16_t kBGR = 1u << 12;
constexpr uint16_t kTransferMode = 0xC000; // TRI, DFM
constexpr uint16_t kD1 = 1u << 1;
constexpr uint16_t kPTDE = 0x3000;
constexpr uint16_t kGS = 1u << 15;
constexpr uint16_t kLines320 = 0x27; // NL value for all 320 gate lines
constexpr uint16_t kREV = 1u << 0;
constexpr uint16_t kVLE = 1u << 1;

// Moves one coordinate a step inside [lo, hi]. A step that would leave the
// range lands on the edge the scan starts from instead; returns true then, so
// that the caller steps the other coordinate.
bool step(uint16_t& v, bool increment, int lo, int hi) {
    // Computed as int, so a decrement from 0 gives -1 and lands on hi instead of wrapping to
    // 65535. In the range 10..20, decrementing from 10 gives 20 and returns true.
    const int next = increment ? v + 1 : v - 1;
    if (next >= lo && next <= hi) {
        v = static_cast<uint16_t>(next);
        return false;
    }
    v = static_cast<uint16_t>(increment ? lo : hi);
    return true;
}

} // namespace

Ili932x::Ili932x(Variant variant, Diagnostics* diag)
    : LcdController(diag), variant_(std::move(variant)) {
    reset();
}

void Ili932x::reset() {
    s_ = State{};
    // Both increment bits set, AM and BGR clear: x moves first, both axes count up, and pixels
    // have red and blue swapped until BGR is set.
    s_.regs[kRegEntryMode] = 0x0030;
    s_.regs[kRegWindowXEnd] = kLines - 1;
    s_.regs[kRegWindowYEnd] = kColumns - 1;
    reset_bus();
}

void Ili932x::write_register(uint8_t reg, uint16_t value) {
    switch (reg) {
    case kRegId:
        // "Start oscillation": the oscillator is not modelled, and the
        // identification word does not change.
        return;
    case kRegGram:
        s_.regs[reg] = value;
        store_pixel(value);
        return;
    case kRegAddressX:
        // Only the counter is masked; regs keeps the whole word. Writing 0x01EF sets x to 239 but
        // reads back as 0x01EF, and the register goes on returning that value after pixels have
        // moved the counter.
        s_.x = value & kMaskX;
        break;
    case kRegAddressY:
        s_.y = value & kMaskY;
        break;
    case kRegDriverOutput:
        if (value & kSM)
            unimplemented("interlaced gate scan (SM) not modelled");
        break;
    case kRegEntryMode:
        if (value & kORG)
            unimplemented("window-relative origin (ORG) not modelled");
        if (value & kTransferMode)
            unimplemented("8/18-bit transfer modes (TRI/DFM) not modelled");
        break;
    case kRegDisplayControl:
        if (value & kPTDE)
            unimplemented("partial images (PTDE) not modelled");
        break;
    case kRegGateScan:
        // GS in bit 15 is left out of the test: 0xA700 passes because 0xA7 & 0x3F is 0x27 and the
        // low six bits are 0.
        if (((value >> 8) & 0x3F) != kLines320 || (value & 0x3F) != 0)
            unimplemented("gate line count/start other than 320 lines from 0 not modelled");
        break;
    case kRegBaseImage:
        if (value & kVLE)
            unimplemented("vertical scroll (VLE) not modelled");
        if (!(value & kREV))
            unimplemented("grey-scale inversion off (REV = 0) not modelled");
        break;
    default:
        break;
    }
    s_.regs[reg] = value;
}

uint16_t Ili932x::read_register(uint8_t reg) {
    if (reg == kRegId)
        return variant_.id;
    if (reg != kRegGram)
        return s_.regs[reg];
    // The first read after selecting GRAM only primes the read latch.
    if (read_dummy_pending_) {
        // Returns without advancing, so the next read delivers the pixel at the address the guest
        // set.
        read_dummy_pending_ = false;
        return 0;
    }
    uint16_t pixel = 0;
    if (s_.x < kLines && s_.y < kColumns)
        pixel = gram_at(s_.x, s_.y);
    advance();
    return pixel;
}

void Ili932x::store_pixel(uint16_t value) {
    ++pixel_stores_;
    const Window w = window();
    if (w.x_start > w.x_end || w.y_start > w.y_end)
        guest_error("window start above its end; the address stays on the start edge");
    if (s_.x < kLines && s_.y < kColumns) {
        const uint16_t entry = s_.regs[kRegEntryMode];
        s_.gram[s_.x * kColumns + s_.y] = (entry & kBGR) ? value : swap_red_blue(value);
    } else {
        guest_error("pixel written outside the 240x320 GRAM dropped");
    }
    // Storing a pixel changes no window register, so the window fetched above still holds for this
    // step.
    advance(w);
}

void Ili932x::advance() {
    advance(window());
}

void Ili932x::advance(const Window& w) {
    const uint16_t entry = s_.regs[kRegEntryMode];
    const bool inc_x = entry & kIncX;
    const bool inc_y = entry & kIncY;
    if (entry & kAM) {
        // The second step's result is ignored: after the last address of the window both
        // coordinates are back on their start edges, and further pixels fill it again from there.
        if (step(s_.y, inc_y, w.y_start, w.y_end))
            step(s_.x, inc_x, w.x_start, w.x_end);
    } else {
        if (step(s_.x, inc_x, w.x_start, w.x_end))
            step(s_.y, inc_y, w.y_start, w.y_end);
    }
}

Ili932x::Window Ili932x::window() const {
    return {static_cast<uint16_t>(s_.regs[kRegWindowXStart] & kMaskX),
            static_cast<uint16_t>(s_.regs[kRegWindowXEnd] & kMaskX),
            static_cast<uint16_t>(s_.regs[kRegWindowYStart] & kMaskY),
            static_cast<uint16_t>(s_.regs[kRegWindowYEnd] & kMaskY)};
}

bool Ili932x::display_on() const {
    return s_.regs[kRegDisplayControl] & kD1;
}

uint16_t Ili932x::register_value(uint8_t reg) const {
    return reg == kRegId ? variant_.id : s_.regs[reg];
}

GlassPoint Ili932x::glass_point(int x, int y) const {
    const bool ss = s_.regs[kRegDriverOutput] & kSS;
    const bool gs = s_.regs[kRegGateScan] & kGS;
    const int row = ss ? x : kLines - 1 - x;
    // The generic glass with GS = 0 and the SPFD5408B with GS = 1 both make this comparison true,
    // so on either one y = 319 shows at column 0 and y = 0 at column 319.
    const int col = (gs == variant_.gate_mirrored) ? kColumns - 1 - y : y;
    return {row, col};
}

std::optional<GlassPoint> Ili932x::next_pixel_on_glass() const {
    if (s_.x >= kLines || s_.y >= kColumns)
        return std::nullopt;
    return glass_point(s_.x, s_.y);
}

Picture Ili932x::view() const {
    Picture pic;
    if (!display_on())
        return pic;
    for (int x = 0; x < kLines; ++x)
        for (int y = 0; y < kColumns; ++y) {
            // The mapping is one to one over the whole GRAM, so this loop sets each picture pixel
            // exactly once.
            const GlassPoint p = glass_point(x, y);
            pic.at(p.row, p.col) = gram_at(x, y);
        }
    return pic;
}

} // namespace sim
