// The bus between the FSMC's NAND bank and a NAND flash: the cycles of an
// 8-bit NAND interface (command latch, address latch, data) and the
// device's ready/busy output.
#pragma once

#include "sim/core/time.h"

#include <cstdint>

namespace sim {

class NandBus {
public:
    virtual ~NandBus() = default;
    virtual void nand_command(uint8_t command) = 0; // a write with CLE high
    virtual void nand_address(uint8_t address) = 0; // a write with ALE high
    virtual void nand_write(uint8_t data) = 0;
    // `waited`: the controller held the cycle until R/B# went high.
    virtual uint8_t nand_read(bool waited) = 0;
    // When R/B# goes (or went) high.
    virtual Picoseconds ready_at() const = 0;
};

} // namespace sim
