// The FSMC's NAND flash bank 2 (0x70000000) and its control registers, after
// RM0008 ("Flexible static memory controller", the NAND Flash/PC Card
// controller). Part of the FSMC (fsmc.h forwards the bank 2 registers here).
//
// What is modelled
//   - PCR2, SR2, PMEM2, PATT2, ECCR2 with their reset values and writable
//     bits.
//   - Bank accesses: the common memory space at 0x70000000 (timing PMEM2)
//     and the attribute space at 0x78000000 (timing PATT2) are the same
//     device; within each, address bit A16 drives CLE and A17 drives ALE, so
//     offset 0x10000 is the command register, 0x20000 the address register,
//     and anything else with both low the data register. An 8-bit bus
//     (PWID = 00) makes one cycle per byte of the access, the lowest byte
//     first. PWID = 01 (16-bit) with the board's x8 part is a guest error;
//     the low byte of each half-word is then taken.
//   - Refused accesses (BusFault, as RM0008's AHB error): the FSMC clock off,
//     PBKEN = 0. PTYP = 0 (PC Card) is reported as unimplemented; the access
//     is made as NAND.
//   - Access time per cycle in HCLK cycles, from PMEM2/PATT2:
//       write = (MEMSET + 1) + (MEMWAIT + 1) + MEMHOLD
//       read  = (MEMSET + 1) + (MEMWAIT + 1) + MEMHOLD + 2
//     (the setup, the NOE/NWE pulse, the hold; a read takes two HCLK more to
//     carry the byte to the AHB, as bank 1 does). MEMHIZ is not timed.
//   - The wait feature (PWAITEN): the board wires the NAND's R/B# to NWAIT
//     (PD6) as well as to INT2 (PG6); with PWAITEN a data read while the part
//     is busy is held until R/B# rises, and the CPU waits that long.
//   - SR2: IRS / IFS set on a rising / falling edge of INT2, ILS while INT2
//     is high (set again at once if cleared while it is high); IREN, ILEN,
//     IFEN enable the FSMC interrupt (irq_line("")) for each. Flags are
//     cleared by writing 0. FEMPT reads 1: the write FIFO is not modelled,
//     writes reach the device at once.
//   - ECC (PCR2.ECCEN): a Hamming code over the data bytes read or written
//     (not command or address cycles), ECCPS bytes from when ECCEN is set
//     (256..8192); then it holds. ECCR2 shows the code so far; clearing
//     ECCEN clears it. For a byte at offset i and bit b, the bit address is
//     8 * i + b; pair k of the code (bits 2k and 2k+1) is the parity of the
//     bits whose address bit k is 0 (bit 2k) and 1 (bit 2k+1). Pairs 0..2
//     are the column (bit in byte) parities, pairs 3.. the line (byte
//     offset) parities: 22 bits for 256 bytes up to 32 bits for 8192. A
//     single flipped bit makes every pair of (stored XOR computed) differ in
//     one bit, and the odd bits then give its address.
//
// What is not modelled: bank 3 and the PC Card bank 4 (fsmc.h reports
// them), the wait-state timing TCLR/TAR (stored), MEMHIZ, the FIFO.
//
// Register map (offsets from 0xA0000000)
//   0x60 PCR2   reset 0x0000'0018: 1 PWAITEN, 2 PBKEN, 3 PTYP (1 NAND),
//               5:4 PWID, 6 ECCEN, 12:9 TCLR, 16:13 TAR, 19:17 ECCPS
//   0x64 SR2    reset 0x0000'0040: 0 IRS, 1 ILS, 2 IFS, 3 IREN, 4 ILEN,
//               5 IFEN, 6 FEMPT (r)
//   0x68 PMEM2  reset 0xFCFC'FCFC: 7:0 MEMSET, 15:8 MEMWAIT, 23:16 MEMHOLD,
//               31:24 MEMHIZ
//   0x6C PATT2  reset 0xFCFC'FCFC: as PMEM2, for the attribute space
//   0x74 ECCR2  r, reset 0
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"
#include "sim/devices/nand_bus.h"

#include <cstdint>
#include <functional>

namespace sim {

class FsmcNand : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kBase = 0x70000000;
    explicit FsmcNand(Diagnostics* diag) : diag_(diag) {}

    const char* name() const override { return "FSMC bank 2"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    unsigned access_cycles(uint32_t offset, bool is_write) const override;
    Line* irq_line(std::string_view role) override { return role.empty() ? &irq_ : nullptr; }
    void reset() override;

    // The device on the bank (nullptr: none) and the clock its busy time
    // runs on.
    void attach(NandBus* device, const VirtualClock* clock) {
        device_ = device;
        clock_ = clock;
    }
    // The FSMC's INT2 input (true: high).
    void set_int2(bool high);
    std::function<bool()> clock_on; // the FSMC clock; unset: on

    // The registers (offsets 0x60..0x7C from the FSMC's register block).
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);

    struct State {
        uint32_t pcr = 0x00000018, sr = 0x00000040;
        uint32_t pmem = 0xFCFCFCFC, patt = 0xFCFCFCFC;
        uint32_t ecc = 0;       // the code so far (ECCR2)
        uint32_t ecc_bytes = 0; // data bytes counted into it
        bool int2 = true;
    };
    const State& state() const { return s_; }
    void restore(const State& state) {
        s_ = state;
        update();
    }

    // The code the ECC computes over `bytes` (for tests and tools).
    static uint32_t hamming(const uint8_t* bytes, uint32_t count);

private:
    void update();
    void check_access(uint32_t offset, bool is_write);
    void count_ecc(uint8_t byte);
    uint32_t cycle_hclk(bool attribute, bool is_write) const;

    Diagnostics* diag_;
    State s_;
    Line irq_;
    NandBus* device_ = nullptr;
    const VirtualClock* clock_ = nullptr;
    // What the access just served cost beyond its cycles (see Fsmc: the
    // machine asks right after the access).
    unsigned last_size_ = 1;
    uint64_t stall_hclk_ = 0;
    bool warned_width_ = false;
};

} // namespace sim
