/*
 * Builds the chosen controller model and decodes the bus for it. A write with RS low only selects
 * an index; later data words go to the model's write_register or read_register with that index, so
 * selection must come first. Reports pass through here to gain the model's name.
 */
#include "sim/devices/lcd_controller.h"
#include "sim/core/hex.h"

#include "sim/core/diagnostics.h"
#include "sim/devices/hx8347d.h"
#include "sim/devices/ili932x.h"

#include <cstdio>
#include <string>

namespace sim {

std::unique_ptr<LcdController> LcdController::make(PanelKind kind, uint16_t generic_id,
                                                   Diagnostics* diag) {
    switch (kind) {
    case PanelKind::Hx8347d:
        return std::make_unique<Hx8347d>(diag);
    case PanelKind::Spfd5408b:
        return std::make_unique<Ili932x>(Ili932x::spfd5408b(), diag);
    case PanelKind::Generic:
        return std::make_unique<Ili932x>(Ili932x::generic(generic_id), diag);
    }
    // Reached only when kind holds none of the enumerators.
    return nullptr;
}

void LcdController::guest_error(const std::string& text) const {
    if (diag_)
        diag_->guest_error(std::string(name()) + ": " + text);
}

void LcdController::unimplemented(const std::string& text) const {
    if (diag_)
        diag_->unimplemented(std::string(name()) + ": " + text);
}

// 0xF800 becomes 0x001F and the reverse; green's six bits stay put, so applying it twice restores
// the word.
uint16_t swap_red_blue(uint16_t rgb565) {
    const uint16_t red = rgb565 >> 11;
    const uint16_t blue = rgb565 & 0x1F;
    return static_cast<uint16_t>((blue << 11) | (rgb565 & 0x07E0) | red);
}

void LcdController::bus_write(bool rs, uint16_t value) {
    ++bus_writes_;
    if (!rs) {
        if (value > 0xFF)
            guest_error("index write " + hex4(value) + " has bits above the 8-bit index");
        index_ = static_cast<uint8_t>(value);
        // Selecting an index again, even the same one, makes the next GRAM read a dummy.
        read_dummy_pending_ = true;
        return;
    }
    write_register(index_, value);
}

uint16_t LcdController::bus_read(bool rs) {
    if (!rs) {
        unimplemented("status read (RS low) not modelled, returns 0");
        return 0;
    }
    return read_register(index_);
}

} // namespace sim
