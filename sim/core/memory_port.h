// Access to the system bus for bus masters other than the CPU (the DMA
// controller). Addresses are absolute; the machine routes them to RAM, flash
// or a peripheral as the bus matrix would. Returns false for an access that
// the bus refuses (no memory there); the caller reports it as its own
// transfer error.
#pragma once

#include <cstdint>

namespace sim {

class MemoryPort {
public:
    virtual ~MemoryPort() = default;
    virtual bool bus_read(uint32_t address, unsigned size, uint32_t& value) = 0;
    virtual bool bus_write(uint32_t address, unsigned size, uint32_t value) = 0;
};

} // namespace sim
