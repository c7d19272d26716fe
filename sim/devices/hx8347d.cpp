/*
 * Applies register writes and reads to a glass-ordered pixel array and to a (column, page) counter
 * that moves inside a window held in the registers. A write to the memory port maps the counter
 * through access control, stores the word and then steps the counter; a read follows the same path
 * after one dummy word. Because mapping is done on each store, changing access control later does
 * not move stored pixels, and view() needs no scan settings.
 */
#include "sim/devices/hx8347d.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {

constexpr uint8_t kRegId = 0x00;
constexpr uint8_t kRegDisplayMode = 0x01;
constexpr uint8_t kRegColumnStartHigh = 0x02;
constexpr uint8_t kRegColumnStartLow = 0x03;
constexpr uint8_t kRegColumnEndHigh = 0x04;
constexpr uint8_t kRegColumnEndLow = 0x05;
constexpr uint8_t kRegPageStartHigh = 0x06;
constexpr uint8_t kRegPageStartLow = 0x07;
constexpr uint8_t kRegPageEndHigh = 0x08;
constexpr uint8_t kRegPageEndLow = 0x09;
constexpr uint8_t kRegAccessControl = 0x16;
constexpr uint8_t kRegPixelFormat = 0x17;
constexpr uint8_t kRegMemory = 0x22;
constexpr uint8_t kRegDisplayControl = 0x28;

constexpr uint8_t kMY = 1u << 7;
constexpr uint8_t kMX = 1u << 6;
constexpr uint8_t kMV = 1u << 5;
constexpr uint8_t kBGR = 1u << 3;
constexpr uint8_t kDisplayOnBits = 0x3C; // GON, DTE, D1, D0
constexpr uint8_t kPixel16 = 0x05;

// One step of an incrementing counter inside [lo, hi]; a step that would
// leave it lands on lo and returns true so that the caller steps the other
// counter.
bool step(uint16_t& v, int lo, int hi) {
    // Computed as int, so 0xFFFF + 1 is 65536, above any 16-bit end, and the counter goes to lo
    // instead of overflowing to 0.
    const int next = v + 1;
    if (next >= lo && next <= hi) {
        v = static_cast<uint16_t>(next);
        return false;
    }
    v = static_cast<uint16_t>(lo);
    return true;
}

} // namespace

Hx8347d::Hx8347d(Diagnostics* diag) : LcdController(diag) {
    reset();
}

void Hx8347d::reset() {
    s_ = State{};
    // The register pairs now read 0x00EF = 239 and 0x013F = 319; the fresh State leaves both
    // starts at 0.
    s_.regs[kRegColumnEndLow] = 0xEF;
    s_.regs[kRegPageEndHigh] = 0x01;
    s_.regs[kRegPageEndLow] = 0x3F;
    reset_bus();
}

void Hx8347d::write_register(uint8_t reg, uint16_t value) {
    if (reg == kRegMemory) {
        // Kept as sent, before any colour swap and even if the pixel is dropped, for
        // register_value().
        s_.last_pixel = value;
        store_pixel(value);
        return;
    }
    if (reg == kRegId)
        return; // read-only identification
    const auto byte = static_cast<uint8_t>(value);
    s_.regs[reg] = byte;
    switch (reg) {
    case kRegColumnStartHigh:
    case kRegColumnStartLow:
    case kRegPageStartHigh:
    case kRegPageStartLow:
        // Either start reloads both coordinates, so a new page start also returns the column to
        // its start. Each byte reloads at once: going from 0x0000 to 0x013F passes through 0x0100
        // when the high byte comes first.
        s_.column = pair(kRegColumnStartHigh);
        s_.page = pair(kRegPageStartHigh);
        break;
    case kRegDisplayMode:
        if (byte != 0)
            unimplemented("display mode control (partial/scroll/inversion/idle) not modelled");
        break;
    case kRegPixelFormat:
        if ((byte & 0x07) != kPixel16)
            unimplemented("pixel formats other than 16 bit not modelled");
        break;
    default:
        break;
    }
}

uint16_t Hx8347d::read_register(uint8_t reg) {
    if (reg == kRegId)
        return kId;
    if (reg != kRegMemory)
        return s_.regs[reg];
    // The dummy read leaves the counter alone, so the next read still gets the first addressed
    // pixel.
    if (read_dummy_pending_) {
        read_dummy_pending_ = false;
        return 0;
    }
    uint16_t pixel = 0;
    if (const auto p = next_pixel_on_glass())
        pixel = s_.glass[p->row * kColumns + p->col];
    advance();
    return pixel;
}

// Every pixel comes here: inlined into store_pixel.
inline std::optional<GlassPoint> Hx8347d::glass_point() const {
    const uint8_t mac = s_.regs[kRegAccessControl];
    int row = s_.column;
    int col = s_.page;
    if (mac & kMV) {
        row = s_.page;
        col = s_.column;
    }
    // Must precede the mirroring: row 240 would otherwise become -1 and index outside the array.
    if (row >= kLines || col >= kColumns)
        return std::nullopt;
    if (mac & kMX)
        row = kLines - 1 - row;
    if (mac & kMY)
        col = kColumns - 1 - col;
    return GlassPoint{row, col};
}

void Hx8347d::store_pixel(uint16_t value) {
    ++pixel_stores_;
    const Window w = window();
    if (w.column_start > w.column_end || w.page_start > w.page_end)
        guest_error("window start above its end; the address stays on the start edge");
    if (const auto p = glass_point()) {
        const bool bgr = s_.regs[kRegAccessControl] & kBGR;
        s_.glass[p->row * kColumns + p->col] = bgr ? value : swap_red_blue(value);
    } else {
        guest_error("pixel written outside the 240x320 GRAM dropped");
    }
    // The page step's result is dropped: after the window's last pixel both coordinates are back
    // at the start, and further pixels overwrite from there.
    if (step(s_.column, w.column_start, w.column_end))
        step(s_.page, w.page_start, w.page_end);
}

void Hx8347d::advance() {
    const Window w = window();
    if (step(s_.column, w.column_start, w.column_end))
        step(s_.page, w.page_start, w.page_end);
}

uint16_t Hx8347d::pair(uint8_t high_reg) const {
    return static_cast<uint16_t>((s_.regs[high_reg] << 8) | s_.regs[high_reg + 1]);
}

Hx8347d::Window Hx8347d::window() const {
    return {pair(kRegColumnStartHigh), pair(kRegColumnEndHigh), pair(kRegPageStartHigh),
            pair(kRegPageEndHigh)};
}

bool Hx8347d::display_on() const {
    return (s_.regs[kRegDisplayControl] & kDisplayOnBits) == kDisplayOnBits;
}

// Unlike read_register(), this changes neither the counter nor the dummy-read flag.
uint16_t Hx8347d::register_value(uint8_t reg) const {
    if (reg == kRegId)
        return kId;
    if (reg == kRegMemory)
        return s_.last_pixel;
    return s_.regs[reg];
}

std::optional<GlassPoint> Hx8347d::next_pixel_on_glass() const {
    return glass_point();
}

Picture Hx8347d::view() const {
    Picture pic;
    if (display_on())
        pic.rgb565 = s_.glass;
    return pic;
}

} // namespace sim
