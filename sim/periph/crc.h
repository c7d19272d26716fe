// CRC calculation unit of the STM32F10x, after RM0008 (chapter "CRC
// calculation unit").
//
// What is modelled
//   - DR: each 32-bit word written is folded into the running CRC: CRC-32
//     with the polynomial 0x04C11DB7, the word taken most significant bit
//     first, no reflection of input or output and no final xor. A read
//     returns the running CRC. The first word after a reset or CR.RESET
//     starts from 0xFFFFFFFF, so a single word 0x12345678 gives
//     0xDF8A8A2B. (Fed as four big-endian bytes, this is the CRC-32/MPEG-2
//     of those bytes.)
//   - IDR: an 8-bit scratch register, not touched by CR.RESET.
//   - CR.RESET (write 1) sets DR back to 0xFFFFFFFF; CR reads 0.
//   - The clock gate RCC_AHBENR.CRCEN is the board's (chip table); the
//     unit has no reset bit and is reset only with the system.
//
// Readings of what RM0008 leaves open
//   - The unit takes 32-bit words only (RM0008: "the CRC calculation is done
//     on the whole 32-bit data word, and not byte per byte"), and the
//     manual defines no result for a narrower write. A byte or half-word
//     write to DR is reported as a guest error and not fed; narrow reads
//     return the addressed bytes.
//   - The calculation's four AHB cycles are not charged: a write followed
//     at once by a read of DR on the chip stalls the bus for them; here the
//     result is there at once.
//
// Register map (offsets from 0x40023000)
//   0x00 DR   reset 0xFFFFFFFF: 31:0 data in / CRC out
//   0x04 IDR  reset 0: 7:0 free data
//   0x08 CR   reset 0: 0 RESET (w, reads 0)
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>

namespace sim {

class Crc : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kPolynomial = 0x04C11DB7;
    static constexpr uint32_t kInitial = 0xFFFFFFFF;

    explicit Crc(Diagnostics* diag) : diag_(diag) {}

    const char* name() const override { return "CRC"; }
    bool stable_read(uint32_t offset) const override { return offset < 0x0C; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override { s_ = State{}; }

    // `crc` after feeding one word.
    static uint32_t feed(uint32_t crc, uint32_t word);

    struct State {
        uint32_t dr = kInitial;
        uint8_t idr = 0;
    };
    const State& state() const { return s_; }

private:
    Diagnostics* diag_;
    State s_;
};

} // namespace sim
