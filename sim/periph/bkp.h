// Backup registers (BKP) of the STM32F10x high-density line, after RM0008
// (chapter "Backup registers (BKP)").
//
// What is modelled
//   - The 42 16-bit data registers DR1..DR42, in their two address ranges
//     (DR1..DR10 at 0x04..0x28, DR11..DR42 at 0x40..0xBC). They sit in the
//     backup domain: a system reset (watchdog, SYSRESETREQ, NRST) and BKPRST
//     keep them; a backup-domain reset (RCC_BDCR.BDRST) or a power-on reset
//     clears them (backup_domain_reset()).
//   - Write protection: every write into the backup domain (DRx, RTCCR,
//     CR, and CSR.CTE, which clears TEF) needs PWR_CR.DBP (backup_writable);
//     without it the chip ignores the write. Such a write is a guest error
//     when it would have changed something: it is the usual mistake
//     (forgetting DBP) and the chip gives no other sign of it. A write that
//     would leave the registers as they are is harmless and not reported.
//   - Tamper detection on the TAMPER pin (PC13; the board's TAMPER button
//     pulls it low when pressed). With TPE set, the pin at its active level
//     (TPAL = 0: high, TPAL = 1: low) is a tamper event; the detector
//     reacts to the active level beginning, so setting TPE while the pin is
//     already active is an event too (RM0008's note on TPAL). An event
//     clears DR1..DR42 and sets TEF; the data registers then stay in reset
//     (writes are not stored: a guest error) until CTE clears TEF. With
//     TPIE set the event also sets TIF, and the TAMPER interrupt line is
//     TIF; CTI clears it, and so does clearing TPIE. The detector is in the
//     backup domain and needs no clock.
//   - Resets: BKPRST and a system reset clear TPIE and TIF (RM0008: "reset
//     only by a system reset and wakeup from Standby mode"); CR, TEF,
//     RTCCR and the data registers are backup-domain state.
//
// What is not modelled (stored, and reported as unimplemented when used)
//   - RTCCR's outputs on the TAMPER pin (CCO, ASOE) and the RTC calibration
//     CAL: the RTC counts at the nominal clock.
//
// Register map (offsets from 0x40006C00; an 8- or 16-bit write is repeated
// over the word by the APB bridge; bits 31:16 reserved)
//   0x04..0x28 DR1..DR10   reset 0: 15:0 data
//   0x2C RTCCR             reset 0: 6:0 CAL, 7 CCO, 8 ASOE, 9 ASOS
//   0x30 CR                reset 0: 0 TPE, 1 TPAL
//   0x34 CSR               reset 0: 0 CTE w, 1 CTI w, 2 TPIE, 8 TEF r,
//                          9 TIF r
//   0x40..0xBC DR11..DR42  reset 0: 15:0 data
#pragma once

#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <functional>

namespace sim {

class Bkp : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    static constexpr int kDataRegisters = 42;

    explicit Bkp(Diagnostics* diag) : diag_(diag) {}

    const char* name() const override { return "BKP"; }
    bool stable_read(uint32_t offset) const override { return offset < 0xC0; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // BKPRST or a system reset: TPIE and TIF cleared, the backup domain kept.
    void reset() override;
    // RCC_BDCR.BDRST or a power-on reset: every register to 0.
    void backup_domain_reset();
    Line* irq_line(std::string_view role) override { return role.empty() ? &irq_ : nullptr; }

    // Hooks set by the board. Unset: writes allowed, the pin high.
    std::function<bool()> backup_writable; // PWR_CR.DBP (and no BDRST)
    std::function<bool()> tamper_pin_high; // the level on PC13
    // The TAMPER pin's level may have changed.
    void tamper_pin_changed() { detect(); }

    // DRn (1..42); the offset of DRn.
    uint16_t data(int n) const { return s_.dr.at(static_cast<size_t>(n - 1)); }
    static uint32_t data_offset(int n) {
        return n <= 10 ? 0x04 + 4 * static_cast<uint32_t>(n - 1)
                       : 0x40 + 4 * static_cast<uint32_t>(n - 11);
    }

    struct State {
        std::array<uint16_t, kDataRegisters> dr{};
        uint32_t rtccr = 0;
        uint32_t cr = 0;
        bool tef = false;
        // VDD domain
        bool tpie = false;
        bool tif = false;
    };
    const State& state() const { return s_; }

private:
    uint32_t read_reg(uint32_t offset) const;
    void write_reg(uint32_t offset, uint32_t value);
    bool writable(const char* reg, bool would_change);
    void detect();
    void update();

    Diagnostics* diag_;
    State s_;
    bool pin_active_ = false; // TPE and the pin at its active level
    Line irq_;
};

} // namespace sim
