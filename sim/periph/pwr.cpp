#include "sim/periph/pwr.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

namespace sim {

namespace {
constexpr uint32_t kCwuf = 1u << 2;
constexpr uint32_t kCsbf = 1u << 3;
constexpr uint32_t kPvde = 1u << 4;
// CWUF and CSBF (0x00C) are valid but left out: they act once, on the write, and read back as 0.
constexpr uint32_t kCrStored = 0x1F3; // LPDS, PDDS, PVDE, PLS, DBP
constexpr uint32_t kCrValid = 0x1FF;
constexpr uint32_t kWuf = 1u << 0;
constexpr uint32_t kSbf = 1u << 1;
constexpr uint32_t kPvdo = 1u << 2;
constexpr uint32_t kEwup = 1u << 8;
} // namespace

void Pwr::reset() {
    s_.cr = 0;
    s_.csr &= kWuf | kSbf;
    update();
}

// The supply voltage and the pin level lie outside State and survive, so update() compares against
// the present supply.
void Pwr::power_on() {
    s_ = State{};
    update();
}

bool Pwr::pvdo() const {
    // The shift also brings DBP down, to bit 3, where pvd_threshold() masks it off: CR 0x1F0
    // selects 7, 2.9 V.
    return (s_.cr & kPvde) && vdd_ < pvd_threshold(s_.cr >> 5);
}

void Pwr::update() {
    pvd_.set(pvdo());
}

void Pwr::set_vdd(double volts) {
    vdd_ = volts;
    update();
}

void Pwr::set_wakeup_pin(bool high) {
    // Needs the previous level, so it comes before the assignment below; a pin that stays high
    // raises no second event.
    const bool event = high && !wkup_high_ && (s_.csr & kEwup);
    wkup_high_ = high;
    if (event) {
        s_.csr |= kWuf;
        if (on_wakeup_event)
            on_wakeup_event("WKUP pin");
    }
}

void Pwr::rtc_alarm() {
    s_.csr |= kWuf;
    if (on_wakeup_event)
        on_wakeup_event("RTC alarm");
}

void Pwr::standby_reset() {
    reset();
    s_.csr |= kSbf;
}

uint32_t Pwr::read(uint32_t offset, unsigned size) {
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

uint32_t Pwr::read_reg(uint32_t offset) const {
    switch (offset) {
    case 0x00:
        return s_.cr;
    case 0x04:
        return s_.csr | (pvdo() ? kPvdo : 0);
    default:
        if (diag_)
            diag_->guest_error("PWR: read of unknown offset " + hex(offset));
        return 0;
    }
}

void Pwr::write(uint32_t offset, unsigned size, uint32_t value) {
    write_reg(offset & ~3u, apb_widen(size, value));
}

void Pwr::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x00: {
        if ((value & ~kCrValid) && diag_)
            diag_->reserved("PWR: CR write sets reserved bits");
        s_.cr = value & kCrStored;
        if (value & kCwuf)
            s_.csr &= ~kWuf;
        if (value & kCsbf)
            s_.csr &= ~kSbf;
        break;
    }
    case 0x04:
        // WUF, SBF and PVDO are read-only: a read-modify-write writes them
        // back, which the chip ignores.
        if ((value & ~(kEwup | kWuf | kSbf | kPvdo)) && diag_)
            diag_->reserved("PWR: CSR write sets reserved bits");
        if ((value & kEwup) && !(s_.csr & kEwup) && wkup_high_)
            s_.csr |= kWuf; // enabling the pin while it is high is a wakeup event
        s_.csr = (s_.csr & ~kEwup) | (value & kEwup);
        break;
    default:
        if (diag_)
            diag_->guest_error("PWR: write to unknown offset " + hex(offset));
        return;
    }
    update();
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void Pwr::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.pod(vdd_);
    out.pod(wkup_high_);
    out.boolean(pvd_.level());
}

void Pwr::restore(SnapshotReader& in) {
    in.pod(s_);
    in.pod(vdd_);
    in.pod(wkup_high_);
    pvd_.restore_level(in.boolean());
}

} // namespace sim
