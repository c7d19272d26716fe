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
//   - Programming the main memory (PM0075, "Main Flash memory
//     programming"): with PG set, a CPU half-word store into the flash
//     (0x08000000, or its alias at 0) programs that half-word; any other
//     width is a bus error, and so is a store with PG clear. A half-word
//     that is not erased (0xFFFF) is not programmed and sets PGERR, except
//     that 0x0000 may always be written. BSY is set for tPROG, then EOP.
//   - Erasing: PER with AR and STRT erases the 2 KB page holding AR; MER
//     and STRT the whole 512 KB (the code running from it too). BSY is set
//     for the erase time, then STRT is cleared and EOP set. The contents
//     change when the operation starts: on the chip a read of the flash
//     while BSY is set stalls until it ends, so no one sees them earlier.
//   - The interrupt (FLASH, IRQ 4): EOP with EOPIE, PGERR or WRPRTERR with
//     ERRIE. No page is write-protected (WRPR), so WRPRTERR never rises.
//   - Times: tPROG = 52.5 us (the datasheet's typical 16-bit programming
//     time), a page or mass erase 40 ms (its maximum; it gives no typical
//     value). An operation asked for while BSY is set starts when the one
//     in progress ends (on the chip the store stalls the bus until then).
//
// What is not modelled
//   - The CPU stalling on a flash read or fetch while BSY is set: code
//     polling BSY from flash runs its loop (the elapsed time is the same).
//   - Option-byte programming and erasing (OPTPG, OPTER): reported as
//     unimplemented. Half-cycle access timing (HLFCYA): stored, reported.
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

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim {

class FlashInterface : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kKey1 = 0x45670123;
    static constexpr uint32_t kKey2 = 0xCDEF89AB;

    static constexpr uint32_t kPageSize = 2048;         // high-density parts
    static constexpr uint32_t kMemorySize = 512 * 1024; // main memory
    static constexpr Picoseconds kProgramTime = 52'500 * kNanosecond;
    static constexpr Picoseconds kEraseTime = 40 * kMillisecond;

    FlashInterface(VirtualClock& clock, Diagnostics* diag);
    ~FlashInterface() override;
    FlashInterface(const FlashInterface&) = delete;
    FlashInterface& operator=(const FlashInterface&) = delete;

    const char* name() const override { return "FLASH"; }
    // SR changes only by writes and by the end of an operation (an event).
    bool stable_read(uint32_t offset) const override { return offset < 0x24; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    Line* irq_line(std::string_view role) override { return role.empty() ? &irq_ : nullptr; }

    // A system reset: the registers to their reset values, an operation in
    // progress abandoned (what it changed stays changed).
    void reset();

    // The main memory the FPEC programs, offsets from 0x08000000: set by the
    // board to the machine's copy of the flash.
    std::function<uint16_t(uint32_t offset)> read_memory;
    std::function<void(uint32_t offset, const uint8_t* bytes, uint32_t length)> write_memory;

    // A CPU store of `size` bytes at `offset` in the main memory. Empty when
    // the FPEC took it (programmed, or refused with PGERR set); otherwise
    // why the bus refuses it (the CPU takes a bus fault).
    std::optional<std::string> cpu_store(uint32_t offset, unsigned size, uint32_t value);
    bool busy() const { return s_.sr & 1u; }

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
    void start_erase();
    // Sets BSY until the operation that begins now (or when the one in
    // progress ends) has taken `duration`.
    void begin_operation(Picoseconds duration);
    void end_operation();
    void update_irq();

    VirtualClock& clock_;
    Diagnostics* diag_;
    State s_;
    Picoseconds busy_until_ = 0;
    VirtualClock::EventId event_ = 0;
    Line irq_;
    uint32_t sysclk_ = 8'000'000;
    uint32_t hclk_ = 8'000'000;
};

} // namespace sim
