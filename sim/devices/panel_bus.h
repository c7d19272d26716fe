// The TFT panel's parallel bus as the FSMC drives it.
//
// The panel controllers on this board take an 8080-style 16-bit bus: a chip
// select (FSMC NE4), write and read strobes (NWE, NOE) and a register-select
// line wired to FSMC address line A0. With RS low a write selects a controller
// register (the index); with RS high a write is data for the selected register
// and a read returns its value. One call is one complete bus cycle.
#pragma once

#include <cstdint>

namespace sim {

class PanelBus {
public:
    virtual ~PanelBus() = default;
    virtual void bus_write(bool rs, uint16_t value) = 0;
    virtual uint16_t bus_read(bool rs) = 0;
    // A write does the same whenever it happens: the device keeps no time
    // and nothing stamps its cycles (a controller alone, without a tap).
    virtual bool timeless() const { return false; }
};

} // namespace sim
