/*
 * Models the backup registers together with the tamper detector that wipes the data registers.
 * Writes to the backup domain must pass writable(), while TPIE and CTI in CSR are open at any
 * time. detect() runs on a CR write and on a pin change, and uses pin_active_ to react just to the
 * start of the active level. The TEF it sets blocks data writes until CTE clears it, and update()
 * derives the interrupt line from TIF and TPIE.
 */
#include "sim/periph/bkp.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <string>

namespace sim {

namespace {
constexpr uint32_t kRtccr = 0x2C, kCr = 0x30, kCsr = 0x34;
constexpr uint32_t kRtccrValid = 0x3FF;
constexpr uint32_t kCal = 0x7F;
constexpr uint32_t kCco = 1u << 7;
constexpr uint32_t kAsoe = 1u << 8;
constexpr uint32_t kTpe = 1u << 0;
constexpr uint32_t kTpal = 1u << 1;
constexpr uint32_t kCte = 1u << 0;
constexpr uint32_t kCti = 1u << 1;
constexpr uint32_t kTpie = 1u << 2;
constexpr uint32_t kTef = 1u << 8;
constexpr uint32_t kTif = 1u << 9;

// DRn for a data register offset, 0 for anything else.
int data_index(uint32_t offset) {
    // The two ranges form one numbering: 0x28 gives 36 / 4 + 1 = 10, and 0x40 gives 11. The
    // callers have aligned the offset to a word.
    if (offset >= 0x04 && offset <= 0x28)
        return static_cast<int>((offset - 0x04) / 4) + 1;
    if (offset >= 0x40 && offset <= 0xBC)
        return static_cast<int>((offset - 0x40) / 4) + 11;
    return 0;
}
} // namespace

void Bkp::reset() {
    s_.tpie = false;
    s_.tif = false;
    update();
}

void Bkp::backup_domain_reset() {
    const bool tpie = s_.tpie, tif = s_.tif;
    s_ = State{};
    s_.tpie = tpie;
    s_.tif = tif;
    // CR is 0 now, so the detector is off. Setting TPE later with the pin still at its active
    // level counts as a new event.
    pin_active_ = false;
    update();
}

void Bkp::update() {
    irq_.set(s_.tif && s_.tpie);
}

// The detector sees the active level begin: TPE set, or the pin moving to
// the level TPAL selects, whichever comes last.
void Bkp::detect() {
    const bool high = !tamper_pin_high || tamper_pin_high();
    const bool active = (s_.cr & kTpe) && high == !(s_.cr & kTpal);
    if (active && !pin_active_) {
        s_.dr.fill(0);
        s_.tef = true;
        // TIF is latched only if TPIE is set when the event happens; setting TPIE afterwards
        // raises no interrupt for it.
        if (s_.tpie)
            s_.tif = true;
        if (diag_)
            diag_->info("BKP: tamper event on PC13: DR1..DR42 cleared");
    }
    // Stored for the inactive case too, which arms the detector again once the pin leaves its
    // active level or TPE is cleared.
    pin_active_ = active;
    update();
}

uint32_t Bkp::read(uint32_t offset, unsigned size) {
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

uint32_t Bkp::read_reg(uint32_t offset) const {
    if (const int n = data_index(offset))
        return s_.dr[static_cast<size_t>(n - 1)];
    switch (offset) {
    case kRtccr:
        return s_.rtccr;
    case kCr:
        return s_.cr;
    case kCsr:
        return (s_.tpie ? kTpie : 0) | (s_.tef ? kTef : 0) | (s_.tif ? kTif : 0);
    default:
        if (diag_)
            diag_->guest_error("BKP: read of unknown offset " + hex(offset));
        return 0;
    }
}

void Bkp::write(uint32_t offset, unsigned size, uint32_t value) {
    write_reg(offset & ~3u, apb_widen(size, value));
}

// Tells whether a backup-domain write may go ahead. would_change affects just the report: a
// blocked write of the same value returns false silently.
bool Bkp::writable(const char* reg, bool would_change) {
    if (!backup_writable || backup_writable())
        return true;
    if (would_change && diag_)
        diag_->guest_error(std::string("BKP: write to ") + reg +
                           " while the backup domain is write-protected (PWR_CR.DBP = 0; "
                           "ignored)");
    return false;
}

void Bkp::write_reg(uint32_t offset, uint32_t value) {
    if (const int n = data_index(offset)) {
        const std::string reg = "DR" + std::to_string(n);
        uint16_t& dr = s_.dr[static_cast<size_t>(n - 1)];
        const auto v = static_cast<uint16_t>(value);
        if (!writable(reg.c_str(), v != dr))
            return;
        if (s_.tef) {
            if (v != dr && diag_)
                diag_->guest_error("BKP: write to " + reg +
                                   " while TEF is set (the data registers are held in reset "
                                   "after a tamper event until CTE clears TEF; not stored)");
            return;
        }
        dr = v;
        return;
    }
    switch (offset) {
    case kRtccr: {
        const uint32_t next = value & kRtccrValid;
        if (!writable("RTCCR", next != s_.rtccr))
            return;
        if (diag_) {
            if (next & (kCco | kAsoe))
                diag_->unimplemented("BKP: RTCCR outputs on the TAMPER pin (CCO, ASOE) are not "
                                     "modelled");
            // Compares with the old CAL, so this has to run before s_.rtccr takes the new value.
            if ((next & kCal) && (next & kCal) != (s_.rtccr & kCal))
                diag_->unimplemented("BKP: RTC calibration (RTCCR.CAL) is stored only; the "
                                     "RTC counts at its nominal clock");
        }
        s_.rtccr = next;
        return;
    }
    case kCr: {
        const uint32_t next = value & (kTpe | kTpal);
        if (!writable("CR", next != s_.cr))
            return;
        if ((s_.cr & kTpe) && (next & kTpe) && ((next ^ s_.cr) & kTpal) && diag_)
            diag_->guest_error("BKP: TPAL changed while TPE is set (RM0008: change TPAL only "
                               "with the tamper pin disabled)");
        // Stored first, because detect() reads TPE and TPAL from s_.cr.
        s_.cr = next;
        detect();
        return;
    }
    case kCsr: {
        // TPIE and TIF are in the VDD domain; TEF, which CTE clears, is in
        // the backup domain.
        if ((value & kCte) && writable("CSR (CTE)", s_.tef))
            s_.tef = false;
        // TPIE takes the written bit on any CSR write, so a write meant for CTE or CTI must repeat
        // TPIE to keep it. With TPIE at 0, TIF is dropped as well.
        s_.tpie = value & kTpie;
        if ((value & kCti) || !s_.tpie)
            s_.tif = false;
        update();
        return;
    }
    default:
        if (diag_)
            diag_->guest_error("BKP: write to unknown offset " + hex(offset));
        return;
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the model's inner state as they are; the
// output lines at their levels, without telling their sinks (restored too).
void Bkp::save(SnapshotWriter& out) const {
    out.pod(s_);
    out.pod(pin_active_);
    out.boolean(irq_.level());
}

void Bkp::restore(SnapshotReader& in) {
    in.pod(s_);
    // Without pin_active_, a pin held at its active level across the snapshot would look like a
    // new tamper event at the next detect().
    in.pod(pin_active_);
    irq_.restore_level(in.boolean());
}

} // namespace sim
