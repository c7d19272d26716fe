// Embedded flash memory interface (FLITF) of the STM32F10x high-density line,
// after RM0008 ("Embedded Flash memory", flash access control) and the flash
// programming manual PM0075 (the FPEC registers).
//
// What is modelled
//   - ACR: the wait states (LATENCY), the half-cycle access bit (stored) and
//     the prefetch buffer enable with its status bit PRFTBS, which follows
//     PRFTBE. The machine's cost model reads wait_states() and
//     prefetch_enabled().
//   - The rule that ties the wait states to SYSCLK: 0 wait states for
//     SYSCLK <= 24 MHz, 1 for <= 48 MHz, 2 for <= 72 MHz. On the chip a CPU
//     fetching with too few wait states reads garbage; here it is reported as
//     a guest error, both when the board reports a raised clock
//     (check_clock) and when the guest lowers LATENCY under a fast clock.
//   - RM0008: the prefetch buffer may be switched on or off only while SYSCLK
//     is below 24 MHz and HCLK = SYSCLK; toggling it otherwise is reported.
//   - The FPEC lock: CR.LOCK is set at reset; writing KEY1 = 0x45670123 then
//     KEY2 = 0xCDEF89AB to KEYR clears it, a wrong sequence keeps FPEC and CR
//     locked until the next reset; writing LOCK = 1 locks again. Writes to CR
//     while locked are ignored (reported). The option-byte key (OPTKEYR) sets
//     OPTWRE the same way.
//
// What is not modelled
//   - Programming and erasing (PG, PER, MER, OPTPG, OPTER, STRT) and the
//     flash contents: reported as unimplemented; SR never shows BSY, EOP or an
//     error. Half-cycle access timing (HLFCYA): stored, reported.
//   - The flash memory interface clock (FLITFEN) only matters in Sleep mode,
//     which is not modelled.
//
// Register map (offsets from 0x40022000)
//   0x00 ACR     reset 0x0000'0030: 2:0 LATENCY, 3 HLFCYA, 4 PRFTBE,
//                5 PRFTBS r
//   0x04 KEYR    w (reads 0): FPEC key
//   0x08 OPTKEYR w (reads 0): option-byte key
//   0x0C SR      reset 0: 0 BSY r, 2 PGERR rc_w1, 4 WRPRTERR rc_w1, 5 EOP rc_w1
//   0x10 CR      reset 0x0000'0080: 0 PG, 1 PER, 2 MER, 4 OPTPG, 5 OPTER,
//                6 STRT, 7 LOCK, 9 OPTWRE r (set by the option key), 10 ERRIE,
//                12 EOPIE
//   0x14 AR      reset 0: flash address for page erase, stored
//   0x1C OBR     r, reset 0x03FF'FFFC: option bytes as loaded (no read
//                protection, default user options)
//   0x20 WRPR    r, reset 0xFFFF'FFFF: no page is write-protected
//
// Accesses of 8 or 16 bits read the addressed byte lanes and write only them.
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>

namespace sim {

class FlashInterface : public Peripheral {
public:
    static constexpr uint32_t kKey1 = 0x45670123;
    static constexpr uint32_t kKey2 = 0xCDEF89AB;

    explicit FlashInterface(Diagnostics* diag);

    const char* name() const override { return "FLASH"; }
    bool stable_read(uint32_t offset) const override { return offset < 0x24; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    void reset() { s_ = State{}; }

    unsigned wait_states() const { return s_.acr & 7; }
    bool prefetch_enabled() const { return (s_.acr >> 4) & 1; }
    bool half_cycle() const { return (s_.acr >> 3) & 1; }

    // The board calls this whenever the clocks change. Remembers them for the
    // checks on ACR writes and reports too few wait states for `sysclk`.
    void check_clock(uint32_t sysclk, uint32_t hclk);
    void check_clock(uint32_t sysclk) { check_clock(sysclk, sysclk); }

    // Least wait states RM0008 allows at `sysclk`.
    static unsigned required_wait_states(uint32_t sysclk);

    struct State {
        uint32_t acr = 0x00000030;
        uint32_t sr = 0;
        uint32_t cr = 0x00000080;
        uint32_t ar = 0;
        uint32_t obr = 0x03FFFFFC;
        uint32_t wrpr = 0xFFFFFFFF;
        int key_step = 0;        // next expected FPEC key (0 = KEY1, 1 = KEY2)
        bool key_failed = false; // wrong FPEC key: locked until reset
        int opt_key_step = 0;
    };
    const State& state() const { return s_; }

private:
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_acr(uint32_t value);
    void write_cr(uint32_t value);
    void check_latency(const char* when);

    Diagnostics* diag_;
    State s_;
    uint32_t sysclk_ = 8'000'000;
    uint32_t hclk_ = 8'000'000;
};

} // namespace sim
