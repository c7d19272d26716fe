// Window watchdog (WWDG) of the STM32F10x, after RM0008 (chapter "Window
// watchdog (WWDG)").
//
// What is modelled
//   - The 7-bit down-counter T[6:0] in CR, decremented every 4096 x 2^WDGTB
//     cycles of PCLK1 while the WWDG's clock (RCC_APB1ENR.WWDGEN) is on. It
//     runs whether or not the watchdog is activated (RM0008: the counter is
//     free-running) and then wraps from 0x00 to 0x7F.
//   - WDGA: set by software, cleared only by a reset. While it is set, a
//     reset is asked for (on_timeout) when
//       * the counter goes from 0x40 to 0x3F (T6 becomes 0): the timeout is
//         4096 x 2^WDGTB x (T[5:0] + 1) PCLK1 cycles after a refresh, which
//         gives RM0008's table at 36 MHz: 113 us (WDGTB = 0, T[5:0] = 0) to
//         58.25 ms (WDGTB = 3, T[5:0] = 0x3F);
//       * CR is written (a refresh) while the counter is above the window
//         value W (RM0008: "If the software reloads the counter while the
//         counter is greater than the value stored in the window register,
//         then a reset is generated"); a refresh at W or below is allowed;
//       * CR is written with WDGA = 1 and T6 = 0 (RM0008's software reset).
//     The write that first sets WDGA is not a refresh: no window check.
//   - A write to CR loads T[6:0] and restarts the prescaler, so the timeout
//     after it is exact.
//   - CFR: W[6:0] (reset 0x7F), WDGTB, EWI. EWI is set by software and
//     cleared only by a reset. EWIF (SR, cleared by writing 0) is set when
//     the counter reaches 0x40; interrupt line = EWIF and EWI (NVIC input
//     WWDG).
//   - Changes of PCLK1 or of the WWDG clock enable (clock_changed()) and of
//     WDGTB restart the prescaler from the counter value of that moment.
//   - Cost: a clock event only where it changes something visible: when
//     WDGA is set, the 0x40 -> 0x3F step (and, with EWI, the step to 0x40
//     before it); with EWI alone, each step to 0x40. Otherwise the counter
//     and EWIF are computed from the time when read.
//
// What is not modelled: debug freeze (DBG_WWDG_STOP), Stop and Standby
// modes.
//
// Register map (offsets from 0x40002C00; half-word or word accesses)
//   0x00 CR   reset 0x7F: 6:0 T, 7 WDGA
//   0x04 CFR  reset 0x7F: 6:0 W, 8:7 WDGTB, 9 EWI
//   0x08 SR   reset 0:    0 EWIF (rc_w0)
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

class Wwdg : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    Wwdg(VirtualClock& clock, Diagnostics* diag);
    ~Wwdg() override;
    Wwdg(const Wwdg&) = delete;
    Wwdg& operator=(const Wwdg&) = delete;

    const char* name() const override { return "WWDG"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    Line* irq_line(std::string_view role) override { return role.empty() ? &irq_ : nullptr; }

    // Hooks set by the board.
    std::function<uint32_t()> pclk1_hz;  // unset: 8 MHz
    std::function<bool()> clock_enabled; // RCC_APB1ENR.WWDGEN; unset: on
    std::function<void()> on_timeout;    // the watchdog resets the chip
    // PCLK1 or the clock enable may have changed.
    void clock_changed();

    // 4096 x 2^WDGTB x (T[5:0] + 1) cycles of PCLK1.
    static Picoseconds timeout(uint32_t pclk1_hz, uint32_t wdgtb, uint32_t t);
    uint32_t counter();

    struct State {
        bool wdga = false;
        uint32_t cfr = 0x7F;
        uint32_t sr = 0;
        uint32_t count = 0x7F; // T[6:0] at `since`, a prescaler boundary
        Picoseconds since = 0;
        uint64_t checked = 0; // ticks after `since` already looked at for EWIF
        bool clocked = false; // counting since `since`
        uint32_t hz = 0;      // PCLK1 since `since`
        bool fired = false;   // a reset has been asked for
    };
    const State& state() const { return s_; }

private:
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_cr(uint32_t value);
    uint32_t divider() const { return 4096u << ((s_.cfr >> 7) & 3); }
    uint64_t ticks(Picoseconds t) const;
    Picoseconds tick_time(uint64_t k) const;
    uint32_t counter_at(Picoseconds t) const;
    void catch_up(Picoseconds t);
    void rebase(Picoseconds t);
    void reschedule();
    void on_event();
    void expire(const std::string& why);
    void update();
    void guest_error(const std::string& text);
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const std::string& text);

    VirtualClock& clock_;
    Diagnostics* diag_;
    State s_;
    VirtualClock::EventId event_ = 0;
    Line irq_;
};

} // namespace sim
