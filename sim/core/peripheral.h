// What every memory-mapped model looks like to the machine.
//
// A model sees offsets into its own register block and the access size in
// bytes (1, 2 or 4). It never sees the CPU. A model that must refuse an access
// as the bus would (a clock that is off, a disabled FSMC bank) throws
// BusFault; the machine turns that into the processor's bus-fault exception at
// the faulting instruction. Guest mistakes that the chip tolerates (an unknown
// offset, a reserved bit) are reported through Diagnostics instead.
#pragma once

#include "sim/core/signal.h"
#include "sim/core/snapshot.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

class BusFault : public std::runtime_error {
public:
    explicit BusFault(const std::string& why) : std::runtime_error(why) {}
};

// save()/restore() and snapshot_supported() come from SnapshotPart
// (sim/core/snapshot.h): by default a model does not support snapshots.
class Peripheral : public SnapshotPart {
public:
    virtual ~Peripheral() = default;
    virtual const char* name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // Extra core-clock cycles the CPU stalls for one access beyond the cycle
    // the load or store instruction itself is counted for (bus bridges, the
    // FSMC's programmed timing). Documented in docs/timing.md.
    virtual unsigned access_cycles(uint32_t offset, bool is_write) const {
        (void)offset;
        (void)is_write;
        return 1;
    }
    // Stores whose cost the device fixes on its own (an external memory
    // cycle of programmed length, the FSMC's write cycle to the panel): the
    // core-clock cycles a store of `size` bytes at `offset` takes, charged
    // whole to the storing instruction by an engine that fixes instruction
    // costs at translation (see docs/timing.md); 0 for a store timed by the
    // bus and write-buffer model. `anytime` is set when the store also does
    // the same whenever it is made (nothing in the device or watching it
    // depends on the time, it raises no line, schedules nothing and cannot
    // fault as things are), so that it may be made from inside translated
    // code, where the time is not known. Default: 0.
    virtual unsigned fixed_write_cycles(uint32_t offset, unsigned size, bool& anytime) const {
        (void)offset;
        (void)size;
        anytime = false;
        return 0;
    }
    // Makes a store that fixed_write_cycles() gives `cycles` for and lets be
    // made at any time; false, and nothing done, if it no longer is one. The
    // panel's every pixel from translated code comes here: models on that
    // path override it with a check of their own.
    virtual bool write_anytime(uint32_t offset, unsigned size, uint32_t value, unsigned cycles) {
        bool anytime = false;
        if (fixed_write_cycles(offset, size, anytime) != cycles || !anytime)
            return false;
        write(offset, size, value);
        return true;
    }
    // True if reading the register at `offset` has no effect on the model
    // and its value changes only through a bus write or a scheduled event
    // (not with the mere passing of time, like a running counter). The
    // machine's fast-forward may then repeat a polling loop's reads in one
    // go up to the next event. Default: no.
    virtual bool stable_read(uint32_t offset) const {
        (void)offset;
        return false;
    }
    // The value a read would give, without the read's effects (the first
    // half of a flag-clearing sequence, a FIFO pop). Asked only where
    // stable_read() says yes; models whose reads there are already pure
    // need not override it.
    virtual uint32_t peek(uint32_t offset, unsigned size) { return read(offset, size); }
    // Reset as the RCC reset bit or a system reset does it: every register
    // to its reset value, every output line recomputed.
    virtual void reset() {}
    // The model's interrupt request and DMA request lines, by the role the
    // chip's peripheral table gives them ("" for a peripheral's only
    // interrupt, "UP", "CC", "EV", "ER", "CH1", "TX", "RX", ...). The board
    // wires what these return; nullptr: the model has no such line.
    virtual Line* irq_line(std::string_view role) {
        (void)role;
        return nullptr;
    }
    virtual Line* dma_line(std::string_view role) {
        (void)role;
        return nullptr;
    }
};

} // namespace sim
