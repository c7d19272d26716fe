// An asynchronous static memory on the FSMC's NOR/SRAM bank (SRAM, NOR
// flash), as the FSMC drives it.
//
// The memory sees a chip select (one of NE1..NE4), the address lines A[25:0],
// a 16-bit data bus D[15:0], the strobes NOE and NWE, and the byte lanes
// NBL[1:0]. One call is one complete bus cycle.
//
// Address: what the FSMC puts on its address lines. For a 16-bit memory
// (BCRx.MWID = 01) that is the half-word address, HADDR[25:1], so A0 selects
// a half-word: the memory's own A0 is wired to the FSMC's A0. A memory decodes
// the lines it has and ignores the others, so it repeats through its region.
//
// Byte lanes on a write: bit 0 of `lanes` is NBL0 asserted (D7:0 carry data),
// bit 1 is NBL1 asserted (D15:8). A 16-bit write asserts both; an 8-bit write
// to a 16-bit memory asserts one, and the other half of `value` is 0. On a
// read the FSMC asserts both lanes and picks the byte it needs itself.
#pragma once

#include <cstdint>

namespace sim {

class MemoryBus {
public:
    static constexpr unsigned kLowLane = 1;  // NBL0: D7:0
    static constexpr unsigned kHighLane = 2; // NBL1: D15:8
    static constexpr unsigned kBothLanes = 3;

    virtual ~MemoryBus() = default;
    virtual uint16_t bus_read(uint32_t address) = 0;
    virtual void bus_write(uint32_t address, uint16_t value, unsigned lanes) = 0;
};

} // namespace sim
