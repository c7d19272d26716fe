// Real-time clock (RTC) of the STM32F10x, after RM0008 (chapter "Real-time
// clock (RTC)").
//
// What is modelled
//   - The RTC core in the backup domain: the 20-bit prescaler, counting
//     RTCCLK down from PRL to 0 and reloading (one TR_CLK tick per PRL + 1
//     RTCCLK cycles: PRL = 0x7FFF gives 1 Hz from the 32.768 kHz LSE), and
//     the 32-bit counter CNT it steps. RTCCLK is what RCC_BDCR selects and
//     enables (rtc_clock_hz: LSE, LSI, HSE / 128, or none); the board calls
//     clock_changed() when it changes. Without a clock the core stands
//     still. PRL, DIV, CNT and ALR survive a system reset; a backup-domain
//     reset (BDRST, power-on) brings them to PRL = DIV = 0x8000, CNT = 0,
//     ALR = 0xFFFFFFFF.
//   - Flags: SECF at every tick, ALRF when a tick brings CNT to ALR, OWF when
//     a tick wraps CNT to 0 (RM0008's reading of "reaches": a counter written
//     to the alarm value raises nothing). They are cleared by writing 0
//     (rc_w0). The RTC global interrupt (IRQ 3) is (SECF and SECIE) or
//     (ALRF and ALRIE) or (OWF and OWIE). Each alarm also pulses the
//     alarm output, to EXTI line 17 (the RTCAlarm interrupt, IRQ 41, comes
//     from the EXTI) and to the PWR's wakeup flag; ALRIE does not gate it.
//   - The configuration protocol: PRL, CNT and ALR can be written only in
//     configuration mode (CNF = 1; otherwise the write is dropped, a guest
//     error). The writes are held until CNF is cleared; then RTOFF reads 0
//     for three RTCCLK cycles while the values cross into the RTC core, and
//     they take effect when RTOFF rises again (RM0008: "the write operation
//     only executes when the CNF bit is cleared; it takes at least three
//     RTCCLK cycles"). While RTOFF is 0 no RTC register can be written
//     (dropped, a guest error). Without RTCCLK the operation never ends.
//     A new PRL is loaded at the prescaler's next reload; a new CNT does
//     not restart the prescaler.
//   - RSF: cleared by a system reset and by software, set at the next
//     RTCCLK edge (the next update of the APB side's copies of CNT and DIV).
//     Until the first update after a reset, CNT and DIV read 0: RM0008 asks
//     firmware to wait for RSF before reading them.
//   - Write protection: PRL, CNT and ALR are backup-domain registers; with
//     PWR_CR.DBP = 0 their writes are ignored, as the chip does, and a guest
//     error. CRH and CRL belong to the APB interface in the VDD domain (a
//     system reset clears them) and are written without DBP: firmware that
//     finds the RTC already set after a reset waits for RSF and sets SECIE
//     without opening the backup domain, and that works on the chip.
//   - Resets: a system reset clears CRH, the flags, CNF and RSF and ends a
//     write operation in progress (its values are lost).
//   - Cost: one clock event at a time, at the next moment something
//     visible happens (the end of a write operation, RSF, a tick while SECF
//     is 0, the alarm, the overflow); CNT and DIV are computed from the time
//     when read, exact to the RTCCLK cycle.
//
// What is not modelled
//   - The calibration BKP_RTCCR.CAL and the RTC outputs on the TAMPER pin
//     (reported by BKP). Reads of CNT during the RTCCLK-to-PCLK1
//     resynchronisation are not delayed.
//
// Register map (offsets from 0x40002800; 16-bit registers in 32-bit slots)
//   0x00 CRH   reset 0:      0 SECIE, 1 ALRIE, 2 OWIE
//   0x04 CRL   reset 0x0020: 0 SECF, 1 ALRF, 2 OWF, 3 RSF (rc_w0), 4 CNF,
//                            5 RTOFF r
//   0x08 PRLH  w, reads 0:   3:0 PRL[19:16] (reset 0)
//   0x0C PRLL  w, reads 0:   15:0 PRL[15:0] (reset 0x8000)
//   0x10 DIVH  r:            3:0 DIV[19:16] (reset 0)
//   0x14 DIVL  r:            15:0 DIV[15:0] (reset 0x8000)
//   0x18 CNTH, 0x1C CNTL:    CNT[31:16], CNT[15:0] (reset 0)
//   0x20 ALRH, 0x24 ALRL  w, reads 0: ALR[31:16], ALR[15:0] (reset 0xFFFF)
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

class Rtc : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    // RTCCLK cycles a write operation takes after CNF is cleared.
    static constexpr uint32_t kWriteCycles = 3;

    Rtc(VirtualClock& clock, Diagnostics* diag);
    ~Rtc() override;
    Rtc(const Rtc&) = delete;
    Rtc& operator=(const Rtc&) = delete;

    const char* name() const override { return "RTC"; }
    // Everything but CNT and DIV changes only through writes and events;
    // those two run with the clock.
    bool stable_read(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // System reset: the APB side (CRH, CRL) to its reset values.
    void reset() override;
    // BDRST or power-on: the RTC core too.
    void backup_domain_reset();
    // The RTC global interrupt; the alarm interrupt comes from the EXTI
    // (alarm_output), so "ALARM" has no line here.
    Line* irq_line(std::string_view role) override { return role.empty() ? &irq_ : nullptr; }
    // Pulses high at each alarm.
    Line& alarm_output() { return alarm_; }

    // Hooks set by the board. Unset: no clock; writes allowed.
    std::function<uint32_t()> rtc_clock_hz;
    std::function<bool()> backup_writable;
    // RTCCLK may have changed (source, enable, oscillator ready).
    void clock_changed();

    // The counter and prescaler now, as the core holds them.
    uint32_t counter();
    uint32_t divider();

private:
    struct Core {
        uint32_t prl = 0x8000;
        uint32_t alr = 0xFFFFFFFF;
        // The chain as of RTCCLK cycle `base` (counted from `since`).
        uint32_t div = 0x8000;
        uint32_t cnt = 0;
        uint64_t base = 0;
        uint64_t checked = 0; // flags are up to date to this cycle
        Picoseconds since = 0;
        uint32_t hz = 0;
    };
    struct Apb {
        uint32_t crh = 0;
        bool secf = false, alrf = false, owf = false, rsf = false, cnf = false;
        bool synced = false; // the copies of CNT and DIV loaded since the reset
        bool sync_pending = true;
        uint64_t sync_at = 0; // cycle at which RSF is set
        bool busy = false;    // RTOFF = 0
        uint64_t commit_at = 0;
        // Writes held for the end of configuration mode, by register
        // (PRLH, PRLL, CNTH, CNTL, ALRH, ALRL).
        uint32_t staged[6] = {};
        uint8_t staged_mask = 0;
    };

    uint64_t cycles_at(Picoseconds t) const;
    Picoseconds time_of(uint64_t cycle) const; // kNever if beyond
    uint64_t ticks_at(uint64_t n) const;
    uint32_t div_at(uint64_t n) const;
    uint64_t tick_cycle(uint64_t j) const; // cycle of tick j (>= 1) of the chain
    uint64_t next_match(uint64_t k, uint32_t target) const;
    void process_flags(uint64_t n);
    void settle(uint64_t n);
    void commit();
    void catch_up();
    void reschedule();
    void update();
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    bool writable(const char* reg, bool would_change, bool backup_domain);
    void guest_error(const std::string& text);
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const std::string& text);

    VirtualClock& clock_;
    Diagnostics* diag_;
    Core c_;
    Apb a_;
    Line irq_;
    Line alarm_;
    VirtualClock::EventId event_ = 0;
};

} // namespace sim
