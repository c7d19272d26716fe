// Flexible static memory controller (FSMC) of the STM32F10x high-density
// line, NOR/SRAM bank 1, after RM0008 ("Flexible static memory controller").
//
// Two views of one controller, each a Peripheral of its own:
//   - FsmcRegisters: the control registers at 0xA0000000.
//   - FsmcBank1: the 256 MB NOR/PSRAM/SRAM bank at 0x60000000, four regions of
//     64 MB (chip selects NE1..NE4 at 0x60000000, 0x64000000, 0x68000000,
//     0x6C000000). The board attaches a device's bus to a region.
//
// What is modelled
//   - BCR1..4, BTR1..4, BWTR1..4 with their reset values and writable bits.
//   - Bank accesses as the AHB interface turns them into memory cycles:
//     * a 16-bit memory (MWID = 01) is addressed in half-words: HADDR[25:1]
//       drives A[24:0], so A0 is bit 1 of the offset within the region. On this
//       board A0 is the panel's RS line: offset 0 is the index (RS low),
//       offset 2 the data (RS high).
//     * a 32-bit access to a 16-bit memory is split into two 16-bit cycles,
//       the low half at the address, then the high half at address + 2, so A0
//       differs between the two cycles.
//     * an 8-bit access to a 16-bit memory: the FSMC makes one 16-bit cycle and
//       marks the valid byte with the byte lanes NBL[1:0]. The panel has no
//       byte-lane inputs, so it sees a whole 16-bit write; the model drives the
//       byte in its lane (offset bit 0 = 1: D15:8) and 0 in the other lane,
//       and a read returns the addressed lane. Reported as a guest error.
//     * an 8-bit memory (MWID = 00): HADDR[25:0] drives A[25:0], so A0 is bit 0
//       of the offset; wider accesses are split into byte cycles on D7:0.
//   - Refused accesses, which RM0008 answers with an AHB error and the
//     processor takes as a bus fault (BusFault): the FSMC clock is off
//     (RCC_AHBENR.FSMCEN = 0; the hook clock_enabled), the region is disabled
//     (BCRx.MBKEN = 0), or a write while BCRx.WREN = 0.
//   - Access time (access_cycles), asynchronous SRAM timing in mode 1
//     (EXTMOD = 0: BTRx for reads and writes) and mode A (EXTMOD = 1,
//     ACCMOD = 00: BTRx for reads, BWTRx for writes), from RM0008's timing
//     diagrams for those modes, in HCLK cycles per memory cycle:
//         write = ADDSET + (DATAST + 1)
//             address phase of ADDSET cycles, then DATAST cycles with NWE low
//             and one more with NWE high while the data are still driven;
//         read  = ADDSET + DATAST + 2
//             address phase, DATAST cycles with NOE low at whose end the data
//             are sampled, then two HCLK to carry the sampled data across to
//             the AHB.
//     With the LCD's ADDSET = 1, DATAST = 2 a write takes 4 HCLK and a read 5.
//     A split access costs one such cycle per memory cycle. access_cycles()
//     returns that memory-cycle time: the load or store's own cycle is the
//     AHB address phase, and the processor then waits for the memory cycle.
//     The machine asks for the time of an access right after making it, with
//     the offset but not the size; the bank remembers the size of the access
//     it has just served (before any access: 16 bits).
//     NOR flash in asynchronous mode 2 (EXTMOD = 0) and mode B (EXTMOD = 1,
//     ACCMOD = 01) have the same phases as modes 1 and A (they differ in the
//     NADV strobe and the memory types they are meant for, not in length)
//     and are timed the same way.
//   - Two kinds of device on a region:
//     * a PanelBus (the LCD on NE4): 16-bit data and A0 only, no byte lanes
//       (see the 8-bit access rules above);
//     * a MemoryBus (SRAM, NOR flash; sim/devices/memory_bus.h): the whole
//       address and the byte lanes. A 16-bit memory gets the half-word
//       address HADDR[25:1]; an 8-bit access is one 16-bit cycle with one byte
//       lane asserted on a write, and the addressed byte of the half-word on a
//       read, which the memory supports, so it is no error; a 32-bit access is
//       two cycles, low half first. With MWID = 00 the memory gets the byte
//       address and one cycle per byte on D7:0 (NBL0 only), which is what the
//       pins do when a 16-bit part is set up as an 8-bit one.
//   - Counters of accesses and memory cycles per region (stats()).
//   - Register accesses while the FSMC clock is off: an unclocked peripheral
//     does not take a write; the model drops it (reads 0) and reports a guest
//     error. The settings made while the clock ran survive the gating.
//
// What is not modelled (reported as unimplemented, the access is made as
// an asynchronous SRAM access)
//   - PSRAM (CRAM) as a memory type of its own, address/data
//     multiplexing (MUXEN), synchronous burst (BURSTEN, CBURSTRW, CLKDIV,
//     DATLAT), the WAIT signal (ASYNCWAIT, and WAITEN in burst mode: RM0008
//     gives WAITEN effect in synchronous burst mode only, so its reset value
//     1 is no concern for asynchronous accesses), extended modes C and D,
//     the bus turn-around phase (BUSTURN), ADDHLD (only used by mode D and
//     multiplexed accesses).
//   - Banks 3 and 4 (NAND, PC Card): their registers read 0, writes are
//     dropped, and both are reported. Bank 2 (NAND) is fsmc_nand.h: its
//     registers PCR2..ECCR2 (0x60..0x74) are forwarded there.
//   A NOR memory type (MTYP = 10) with FACCEN = 0 (NOR flash access disabled)
//   is reported as a guest error; the access is made all the same.
//
// Register map (offsets from 0xA0000000)
//   0x00 + 8n BCRn+1  reset BCR1 0x0000'30DB, BCR2..4 0x0000'30D2
//                     0 MBKEN, 1 MUXEN, 3:2 MTYP (00 SRAM, 01 PSRAM, 10 NOR),
//                     5:4 MWID (00 8-bit, 01 16-bit), 6 FACCEN, 7 reserved
//                     (reads 1), 8 BURSTEN, 9 WAITPOL, 10 WRAPMOD, 11 WAITCFG,
//                     12 WREN, 13 WAITEN, 14 EXTMOD, 15 ASYNCWAIT, 19 CBURSTRW
//   0x04 + 8n BTRn+1  reset 0x0FFF'FFFF
//                     3:0 ADDSET, 7:4 ADDHLD, 15:8 DATAST, 19:16 BUSTURN,
//                     23:20 CLKDIV, 27:24 DATLAT, 29:28 ACCMOD
//   0x104 + 8n BWTRn+1 reset 0x0FFF'FFFF, fields as BTR (write timing when
//                     EXTMOD = 1)
//   0x60..0x7F        bank 2 (NAND), fsmc_nand.h
//   0x80..0xB3        banks 3..4 (NAND, PC Card), not modelled
//
// Register accesses of 8 or 16 bits read the addressed lanes and write only
// them.
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/devices/memory_bus.h"
#include "sim/devices/panel_bus.h"
#include "sim/periph/fsmc_nand.h"

#include <cstdint>
#include <functional>

namespace sim {

class Fsmc;

class FsmcRegisters : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    explicit FsmcRegisters(Fsmc& fsmc) : fsmc_(fsmc) {}
    const char* name() const override { return "FSMC"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    Fsmc& fsmc_;
};

class FsmcBank1 : public Peripheral {
public:
    // Bank 1 keeps no state of its own: the FSMC's registers hold it.
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter&) const override {}
    void restore(SnapshotReader&) override {}
    static constexpr uint32_t kBase = 0x60000000;
    static constexpr uint32_t kRegionSize = 0x04000000;

    explicit FsmcBank1(Fsmc& fsmc) : fsmc_(fsmc) {}
    const char* name() const override { return "FSMC bank 1"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // The access just made (the interface gives no size); see the timing notes.
    unsigned access_cycles(uint32_t offset, bool is_write) const override;
    // Writes to a bus device (the panel) cost their memory cycles whole;
    // 16-bit ones to a timeless device, checked already, may be made at any
    // time.
    unsigned fixed_write_cycles(uint32_t offset, unsigned size, bool& anytime) const override;
    bool write_anytime(uint32_t offset, unsigned size, uint32_t value, unsigned cycles) override;

private:
    Fsmc& fsmc_;
};

class Fsmc {
public:
    explicit Fsmc(Diagnostics* diag);
    Fsmc(const Fsmc&) = delete;
    Fsmc& operator=(const Fsmc&) = delete;

    FsmcRegisters& registers() { return registers_; }
    FsmcBank1& bank1() { return bank1_; }
    FsmcNand& bank2() { return bank2_; }

    // Connects a device to chip select NE`region` (1..4), in place of
    // whatever was there; nullptr detaches.
    void attach(int region, PanelBus* bus);
    void attach(int region, MemoryBus* memory);

    // Registers back to their reset values (the FSMC has no reset bit of its
    // own; this is the power-on reset). Statistics are kept.
    void reset() {
        s_ = State{};
        bank2_.reset();
        for (auto& r : checked_)
            r[0] = r[1] = Checked{};
        forget_fast_writes();
    }

    std::function<bool()> clock_enabled; // RCC_AHBENR.FSMCEN; unset: on
    // Or, cheaper for the panel's every pixel: the enable register itself.
    void set_clock_register(const uint32_t* reg, uint32_t mask) {
        clock_register_ = reg;
        clock_mask_ = mask;
    }

    // HCLK cycles of one access of `size` bytes at bank offset `offset`.
    unsigned access_cycles(uint32_t offset, unsigned size, bool is_write) const;
    // HCLK cycles of one memory cycle in region 1..4.
    unsigned memory_cycle(int region, bool is_write) const;

    struct State {
        uint32_t bcr[4] = {0x000030DB, 0x000030D2, 0x000030D2, 0x000030D2};
        uint32_t btr[4] = {0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF};
        uint32_t bwtr[4] = {0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF};
    };
    const State& state() const { return s_; }

    struct Stats {
        uint64_t reads[4] = {}; // AHB accesses, per region
        uint64_t writes[4] = {};
        uint64_t memory_cycles[4] = {}; // bus cycles after splitting
        uint64_t hclk_cycles = 0;       // total time spent in memory cycles
    };
    const Stats& stats() const { return stats_; }

private:
    friend class FsmcRegisters;
    friend class FsmcBank1;

    bool clock_on() const {
        if (clock_register_)
            return (*clock_register_ & clock_mask_) == clock_mask_;
        return !clock_enabled || clock_enabled();
    }
    const uint32_t* clock_register_ = nullptr;
    uint32_t clock_mask_ = 0;
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    // Refuses the access (BusFault) or reports what the model does not model.
    void check_access(uint32_t offset, bool is_write);
    struct Checked {
        bool valid = false;
        uint32_t bcr = 0, timing = 0;
    };
    Checked checked_[4][2]; // configuration last checked, per region and direction
    uint32_t bank_read(uint32_t offset, unsigned size);
    void bank_write(uint32_t offset, unsigned size, uint32_t value);
    uint16_t cycle_read(int region, bool a0);
    void cycle_write(int region, bool a0, uint16_t value);
    uint32_t memory_read(int region, uint32_t local, unsigned size);
    void memory_write(int region, uint32_t local, unsigned size, uint32_t value);
    void count_cycle(int region, bool is_write);
    bool sixteen_bit(int region) const;

    Diagnostics* diag_;
    State s_;
    Stats stats_;
    PanelBus* devices_[4] = {nullptr, nullptr, nullptr, nullptr};
    MemoryBus* memories_[4] = {nullptr, nullptr, nullptr, nullptr};
    // Size of the access just served, for access_cycles (see the timing notes).
    unsigned last_size_ = 2;
    // Regions whose 16-bit writes to a bus device (the panel) were checked
    // with the registers as they are: such a write only counts its cycle
    // and goes to the device. Forgotten on any change of the registers or
    // of what is attached.
    bool fast_write_[4] = {false, false, false, false};
    unsigned fast_write_cycle_[4] = {0, 0, 0, 0};
    bool timeless_[4] = {false, false, false, false}; // devices_[r]->timeless()
    void forget_fast_writes() {
        for (bool& f : fast_write_)
            f = false;
    }
    FsmcRegisters registers_;
    FsmcBank1 bank1_;
    FsmcNand bank2_;
};

} // namespace sim
