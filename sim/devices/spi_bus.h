// A device on an SPI bus, as the SPI master clocks it.
//
// One call is one frame on the wire: the master gives SCK `bits` clocks (8
// or 16) and shifts `mosi` out while the device shifts its reply in. Bits are
// in wire order: the first bit on the wire is the most significant of the
// `bits`-bit value, whatever the master's LSBFIRST setting (the master turns
// its data round itself). The device sees the frame complete, at its end.
//
// The reply says which bits the device drove on MISO; the line floats where
// it did not (a deselected device, the command phase of a flash), and the
// master then reads what the pin reads on its own.
//
// Chip select is not part of the frame: on this board it is a GPIO output,
// and the board tells the device when it changes.
#pragma once

#include <cstdint>

namespace sim {

struct SpiFrame {
    uint16_t mosi;
    unsigned bits;   // 8 or 16
    unsigned mode;   // CPOL << 1 | CPHA
    uint32_t sck_hz; // the clock the master runs the frame at
};

struct SpiReply {
    uint16_t miso = 0;
    uint16_t driven = 0; // bits of miso the device drove
};

class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    virtual SpiReply exchange(const SpiFrame& frame) = 0;
};

} // namespace sim
