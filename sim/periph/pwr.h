// Power control (PWR) of the STM32F10x, after RM0008 (chapter "Power control
// (PWR)").
//
// What is modelled
//   - DBP, the backup-domain write protection. While it is 0 (its reset
//     value) the chip ignores writes into the backup domain: the BKP
//     registers, RCC_BDCR's LSEON, LSEBYP, RTCSEL and RTCEN, and the RTC.
//     The models of those ask backup_writable() before every write.
//   - The programmable voltage detector: PVDE enables it, PLS selects the
//     threshold (RM0008: 000 = 2.2 V ... 111 = 2.9 V, 100 mV steps), PVDO
//     is 1 while VDD is below the threshold and the detector is enabled.
//     PVDO drives EXTI line 16 (the PVD interrupt comes from the EXTI). VDD
//     is the board's 3.3 V supply, above every threshold, so PVDO stays 0
//     unless a test lowers it (set_vdd).
//   - The wakeup flag WUF: set by a rising edge on the WKUP pin (PA0, the
//     board's WAKEUP button) while EWUP is set, by setting EWUP while the
//     pin is already high (RM0008's note on WUF), and by an RTC alarm
//     (rtc_alarm()). CWUF clears it. SBF is cleared by CSBF; nothing here
//     sets it (see Standby below).
//   - Resets: a system reset or PWRRST clears CR and EWUP; WUF and SBF are
//     cleared only by a power-on reset (RM0008: "cleared only by a POR/PDR
//     or by setting the CWUF/CSBF bit"): power_on().
//
//   - The low-power mode a WFI or WFE with SCR.SLEEPDEEP enters: PDDS = 1
//     Standby, else Stop (standby_selected(); the board puts the chip in
//     it). A wakeup event (on_wakeup_event: a rising edge on WKUP with
//     EWUP, an RTC alarm) ends Standby; the reset that follows sets SBF
//     (standby_reset()). LPDS (the regulator's low-power mode in Stop) is
//     stored; it changes only the wakeup time, which is not modelled.
//
// What is not modelled
//   - The WKUP pin's forced pull-down while EWUP is set (the board pulls
//     PA0 down anyway).
//   - The PVD's hysteresis (about 100 mV): PVDO compares VDD with the
//     nominal threshold.
//
// Register map (offsets from 0x40007000; 32-bit registers, an 8- or 16-bit
// write is repeated over the word by the APB bridge)
//   0x00 CR   reset 0: 0 LPDS, 1 PDDS, 2 CWUF (w, reads 0), 3 CSBF (w,
//             reads 0), 4 PVDE, 7:5 PLS, 8 DBP
//   0x04 CSR  reset 0: 0 WUF r, 1 SBF r, 2 PVDO r, 8 EWUP
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

class Pwr : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr double kBoardVdd = 3.3;

    explicit Pwr(Diagnostics* diag) : diag_(diag) {}

    const char* name() const override { return "PWR"; }
    // Reads are pure; the registers change through writes and the board's
    // inputs (the WKUP pin, the supply).
    bool stable_read(uint32_t offset) const override { return offset < 0x08; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // System reset or PWRRST: CR and EWUP to 0; WUF and SBF kept.
    void reset() override;
    // Power-on reset: everything to 0.
    void power_on();

    // PWR_CR.DBP: writes into the backup domain are allowed.
    bool backup_writable() const { return s_.cr & (1u << 8); }

    // The supply voltage VDD the detector compares (the board: 3.3 V).
    void set_vdd(double volts);
    // The PVD threshold PLS selects, in volts.
    static double pvd_threshold(uint32_t pls) { return 2.2 + 0.1 * (pls & 7); }
    // The level on the WKUP pin (PA0).
    void set_wakeup_pin(bool high);
    // An RTC alarm: a wakeup event.
    void rtc_alarm();
    // A wakeup event happened (WKUP rising with EWUP, an RTC alarm): what
    // ends Standby.
    std::function<void(const char* source)> on_wakeup_event;
    // PDDS: the deep sleep is Standby (else Stop).
    bool standby_selected() const { return s_.cr & (1u << 1); }
    bool wakeup_flag() const { return s_.csr & 1u; }
    // The reset that ends Standby: as reset(), then SBF set.
    void standby_reset();

    // PVDO, to EXTI line 16 (the board connects it).
    Line& pvd_output() { return pvd_; }

    struct State {
        uint32_t cr = 0;
        uint32_t csr = 0; // WUF, SBF, EWUP (PVDO is computed)
    };
    const State& state() const { return s_; }

private:
    uint32_t read_reg(uint32_t offset) const;
    void write_reg(uint32_t offset, uint32_t value);
    bool pvdo() const;
    void update();

    Diagnostics* diag_;
    State s_;
    double vdd_ = kBoardVdd;
    bool wkup_high_ = false;
    Line pvd_;
};

} // namespace sim
