// Independent watchdog (IWDG) of the STM32F10x, after RM0008 (chapter
// "Independent watchdog (IWDG)").
//
// What is modelled
//   - The key register: 0xCCCC starts the watchdog (it cannot be stopped
//     again except by a reset), 0xAAAA reloads the counter from RLR, 0x5555
//     opens PR and RLR for writing. Any other write to KR, 0xAAAA and 0xCCCC
//     included, protects them again. Writes to PR or RLR while they are
//     protected are dropped (guest error).
//   - The 12-bit down-counter, clocked by the LSI through the prescaler
//     (PR: /4, /8, ... /256; 6 and 7 are both /256). After a reset it holds
//     0xFFF, so a watchdog started without a reload counts from there
//     (RM0008: "the counter starts counting down from the reset value of
//     0xFFF"). It runs out RLR + 1 prescaled ticks after a reload, which
//     gives RM0008's timeout table at 40 kHz: 0.1 ms (PR = 0, RLR = 0) to
//     26214.4 ms (PR = 6, RLR = 0xFFF). Running out calls on_timeout (the
//     board resets the chip). A reload restarts the prescaler, so the next
//     timeout is exactly RLR + 1 ticks away.
//   - PR and RLR live in the LSI clock domain: a write takes 5 LSI cycles
//     to cross (RM0008: "takes up to 5 RC 40 kHz cycles"), during which SR
//     shows PVU or RVU and the register reads its old value. A new prescaler
//     applies from the first counter tick after it has crossed, a new reload
//     value from the next reload. A second write while the first is still
//     crossing is dropped (RM0008: "can be updated only when PVU bit is
//     reset"; guest error).
//   - Cost: one clock event, the timeout, moved on every reload and every
//     prescaler change. The counter is not visible to software and is not
//     stepped.
//
// LSI frequency: 40 kHz, the datasheet's typical value (the part's LSI lies
// between 30 and 60 kHz); the board can set another.
//
// What is not modelled
//   - The hardware-watchdog option byte (WDG_SW = 0 starts the IWDG at
//     reset), debug freeze (DBG_IWDG_STOP), Stop and Standby modes. The RCC
//     model does not show LSIRDY rising when the watchdog forces the LSI on.
//   - The update crossing takes place even while the LSI is not yet running
//     (before the watchdog is started).
//
// Register map (offsets from 0x40003000; 16-bit registers, accessed as half
// words or words)
//   0x00 KR   w   15:0 KEY; reads 0
//   0x04 PR   reset 0:      2:0 PR
//   0x08 RLR  reset 0x0FFF: 11:0 RL
//   0x0C SR   r   reset 0:  0 PVU, 1 RVU
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

class Iwdg : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr uint32_t kLsiHz = 40'000;
    static constexpr uint32_t kCrossingLsiCycles = 5;

    Iwdg(VirtualClock& clock, Diagnostics* diag, uint32_t lsi_hz = kLsiHz);
    ~Iwdg() override;
    Iwdg(const Iwdg&) = delete;
    Iwdg& operator=(const Iwdg&) = delete;

    const char* name() const override { return "IWDG"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // The counter ran out (set by the board: a system reset).
    std::function<void()> on_timeout;

    // RLR + 1 ticks of LSI / prescaler.
    static Picoseconds timeout(uint32_t pr, uint32_t rlr, uint32_t lsi_hz = kLsiHz);

    bool running() const { return s_.running; }
    // When the counter runs out if nobody reloads it; kNever when stopped.
    Picoseconds deadline() const;

    struct State {
        uint32_t pr = 0; // as the LSI domain holds them (what reads return)
        uint32_t rlr = 0x0FFF;
        bool unlocked = false;
        bool running = false;
        bool expired = false;
        // A write on its way into the LSI domain.
        bool pr_pending = false;
        uint32_t pr_new = 0;
        Picoseconds pr_at = 0;
        bool rlr_pending = false;
        uint32_t rlr_new = 0;
        Picoseconds rlr_at = 0;
        uint32_t count = 0x0FFF; // the counter at `since`, a tick boundary
        Picoseconds since = 0;
    };
    const State& state() const { return s_; }

private:
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_key(uint32_t key);
    Picoseconds tick(uint32_t pr) const;
    void settle(Picoseconds now);
    void apply_prescaler();
    void reschedule();
    void expire();
    void guest_error(const std::string& text);
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const std::string& text);

    VirtualClock& clock_;
    Diagnostics* diag_;
    uint32_t lsi_hz_;
    State s_;
    VirtualClock::EventId event_ = 0;
};

} // namespace sim
