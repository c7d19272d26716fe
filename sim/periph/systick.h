// The Cortex-M3's system timer (SysTick), after the ARMv7-M Architecture
// Reference Manual ("The system timer, SysTick").
//
// What is modelled
//   - SYST_CSR: ENABLE, TICKINT, CLKSOURCE (1 = the processor clock HCLK,
//     0 = the external reference clock, which the STM32F10x makes HCLK/8),
//     COUNTFLAG (set when the counter goes from 1 to 0, cleared by reading
//     CSR and by any write to CVR).
//   - SYST_RVR (24-bit reload) and SYST_CVR (24-bit current value; a write
//     of any value clears it and COUNTFLAG, and the next clock reloads it).
//   - Counting: each clock edge decrements the counter; an edge that finds it
//     at 0 loads RVR instead. Going from 1 to 0 sets COUNTFLAG and, with
//     TICKINT, pends the SysTick exception. So the period is RVR + 1 clocks:
//     RVR = 71999 at 72 MHz is a 1 ms tick, exactly 72,000 cycles, and the
//     ticks never drift. A reload value of 0 stops the counter at 0 after
//     the next wrap, with no further flags.
//   - SYST_CALIB: 0x40002328 — TENMS = 9000 (1 ms of the 9 MHz reference at
//     a 72 MHz HCLK), SKEW set (the value is exact only at 72 MHz), NOREF
//     clear (the reference clock exists).
//   - Changing RVR takes effect at the next reload; changing CLKSOURCE or the
//     core clock takes effect from the next edge.
//
// Cost: the counter is not stepped. Its value is computed from the cycle at
// which it was last set and the number of edges since, when software reads
// it; an event is scheduled only for the next 1-to-0 transition while
// ENABLE and TICKINT are both set (the only moment anything visible happens
// unprompted). The external reference clock's edges fall on core cycles that
// are multiples of 8.
//
// Register map (offsets from 0xE000E010)
//   0x0 CSR   reset 0x0000'0000  0 ENABLE, 1 TICKINT, 2 CLKSOURCE, 16 COUNTFLAG r
//   0x4 RVR   reset 0 (UNKNOWN on the architecture)  23:0 RELOAD
//   0x8 CVR   reset 0 (UNKNOWN)  23:0 CURRENT, write clears
//   0xC CALIB r 0x4000'2328
#pragma once

#include "sim/core/clock.h"
#include "sim/core/snapshot.h"

#include <cstdint>
#include <functional>

namespace sim {

class SysTick {
public:
    // `pend` pends the SysTick exception; `cycle_now` is the core cycle at
    // which the access being served happens (exact inside a block).
    SysTick(VirtualClock& clock, std::function<void()> pend, std::function<uint64_t()> cycle_now);
    ~SysTick();
    SysTick(const SysTick&) = delete;
    SysTick& operator=(const SysTick&) = delete;

    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);
    void reset();

    static constexpr uint32_t kCalib = 0x40002328;

    // For tests and the debugger: the counter now, and a register's value,
    // without side effects (COUNTFLAG stays).
    uint32_t current() const;
    uint32_t peek(uint32_t offset) const;
    bool enabled() const { return csr_ & kEnable; }
    // COUNTFLAG is clear and stays so until SysTick's next event: a read of
    // CSR now has no side effect.
    bool countflag_clear() const;

    void save(SnapshotWriter& out) const;
    void restore(SnapshotReader& in);

private:
    static constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2,
                              kCountFlag = 1u << 16;

    uint64_t tick_of(uint64_t cycle) const { return (csr_ & kClkSource) ? cycle : cycle / 8; }
    uint64_t cycle_of(uint64_t tick) const { return (csr_ & kClkSource) ? tick : tick * 8; }
    uint64_t now_tick() const { return tick_of(cycle_now_()); }
    uint32_t value_at(uint64_t tick) const;
    // The first 1-to-0 transition after `tick` (exclusive), or ~0 for none.
    uint64_t next_zero_after(uint64_t tick) const;
    // Folds the edges up to now into COUNTFLAG and restarts the counting
    // from the value now (before a register change).
    void rebase();
    void collect_flag();
    void schedule(bool for_flag = false);
    void fire();

    VirtualClock& clock_;
    std::function<void()> pend_;
    std::function<uint64_t()> cycle_now_;
    uint32_t csr_ = 0; // without COUNTFLAG
    uint32_t rvr_ = 0;
    uint32_t cvr_ = 0; // the value while disabled, or at start_tick_
    bool countflag_ = false;
    uint64_t start_tick_ = 0;       // counting restarted at this edge with cvr_
    bool start_zero_flags_ = false; // cvr_ == 0 at the start was a 1-to-0 edge
    uint64_t flag_checked_ = 0;     // edges up to here are folded into countflag_
    VirtualClock::EventId event_ = 0;
};

} // namespace sim
