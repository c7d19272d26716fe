// Timer registers: access, reserved bits, configuration checks. The counter,
// compare and trigger behaviour is in timer_counter.cpp.
#include "sim/periph/timer.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"
#include "sim/periph/timer_registers.h"

#include <string>

namespace sim {

using namespace timer_regs;

namespace {

// Bits each register implements on one kind of timer; 0 where the kind has no such register.
struct Masks {
    uint16_t cr1, cr2, smcr, dier, sr, egr, ccer;
};

// Basic leaves the switch and takes the final return, so there is a result on each path. In the
// CCER masks a channel has four bits: 0x3333 leaves a general timer CCxE and CCxP only, while
// 0x3FFF adds the complementary bits for channels 1 to 3.
Masks masks(Timer::Kind kind) {
    switch (kind) {
    case Timer::Kind::Advanced:
        return {0x03FF, 0x7FFD, 0xFFF7, 0x7FFF, 0x1EFF, 0x00FF, 0x3FFF};
    case Timer::Kind::General:
        return {0x03FF, 0x00F8, 0xFFF7, 0x5F5F, 0x1E5F, 0x005F, 0x3333};
    case Timer::Kind::Basic:
        break;
    }
    return {0x008F, 0x0070, 0, 0x0101, 0x0001, 0x0001, 0};
}

// Channels are counted from 0 in the code and from 1 in messages: ch 2 gives "channel 3".
std::string channel_name(int ch) {
    return "channel " + std::to_string(ch + 1);
}

} // namespace

// Nothing is scheduled here. The 72 MHz is the same fallback that reset() uses when no clock_hz
// callback is set.
Timer::Timer(std::string name, Kind kind, VirtualClock& clock, Diagnostics* diag)
    : name_(std::move(name)), kind_(kind), clock_(clock), diag_(diag) {
    hz_ = 72'000'000;
    origin_ = clock_.now();
}

Timer::~Timer() {
    if (event_)
        clock_.cancel(event_);
}

// Without a diagnostics sink the text is dropped. Reporting never changes the outcome: the caller
// itself goes on to ignore, keep or store the value.
void Timer::guest_error(const std::string& text) const {
    if (diag_)
        diag_->guest_error(name_ + ": " + text);
}

void Timer::reserved_bits(const std::string& text) const {
    if (diag_)
        diag_->reserved(name_ + ": " + text);
}

void Timer::unimplemented(const std::string& text) const {
    if (diag_)
        diag_->unimplemented(name_ + ": " + text);
}

// The event is cancelled while event_ still holds its id; 0 then means that none is pending.
// Replacing State as a whole also forgets that BDTR was written, so LOCK can be set again. The
// time base is set before the inputs are seeded and update() runs, since both come after a change
// of rate and origin.
void Timer::reset() {
    if (event_)
        clock_.cancel(event_);
    event_ = 0;
    s_ = State{};
    hz_ = clock_hz ? clock_hz() : 72'000'000;
    origin_ = now();
    tick_ = 0;
    seed_inputs();
    update(now());
}

// An advanced timer has four interrupt lines chosen by role and gives null for an empty or unknown
// role. The other kinds have one line, found with an empty role only.
Line* Timer::irq_line(std::string_view role) {
    if (kind_ == Kind::Advanced) {
        if (role == "UP")
            return &irq_[0];
        if (role == "CC")
            return &irq_[1];
        if (role == "TRG_COM")
            return &irq_[2];
        if (role == "BRK")
            return &irq_[3];
        return nullptr;
    }
    return role.empty() ? &irq_[0] : nullptr;
}

// The position of a role in kRoles is its index in dma_, so the two must keep the same order.
// Basic timers offer UP alone and general ones have no COM; a role the kind lacks gives null, as
// an unknown one does.
Line* Timer::dma_line(std::string_view role) {
    static constexpr std::string_view kRoles[] = {"UP", "CH1", "CH2", "CH3", "CH4", "TRIG", "COM"};
    for (size_t i = 0; i < dma_.size(); ++i) {
        if (role != kRoles[i])
            continue;
        if (kind_ == Kind::Basic && i != 0)
            return nullptr;
        if (kind_ == Kind::General && role == "COM")
            return nullptr;
        return &dma_[i];
    }
    return nullptr;
}

// Expects a word-aligned offset. read_reg() and write_reg() treat any offset they do not list as a
// CCR and index an array with it, so an offset accepted here must either have its own case there
// or lie in the CCR range.
bool Timer::reg_exists(uint32_t offset) const {
    switch (offset) {
    case kCr1:
    case kCr2:
    case kDier:
    case kSr:
    case kEgr:
    case kCnt:
    case kPsc:
    case kArr:
        return true;
    case kRcr:
    case kBdtr:
        return kind_ == Kind::Advanced;
    default:
        break;
    }
    if (kind_ == Kind::Basic)
        return false;
    return offset == kSmcr || offset == kCcmr1 || offset == kCcmr2 || offset == kCcer ||
           (offset >= kCcr1 && offset < kCcr1 + 4 * kChannels) || offset == kDcr || offset == kDmar;
}

uint32_t Timer::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    // Rejected before sync(), so an access to a reserved offset does not touch the timer's state.
    if (!reg_exists(word_offset)) {
        guest_error("read of reserved offset " + hex(word_offset) + " (reads 0)");
        return 0;
    }
    // What the counter did until now is brought up to date (its lines are
    // set on the way); the pending event, if it was passed, finds nothing
    // left to do and schedules the next.
    sync(now());
    // The whole register is read whatever the access size, so reading one byte of a captured CCR
    // clears its flag just as a full read does.
    return read_lanes(read_reg(word_offset), offset, size);
}

void Timer::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    if (!reg_exists(word_offset)) {
        guest_error("write to reserved offset " + hex(word_offset) + " (ignored)");
        return;
    }
    const uint32_t word = apb_widen(size, value);
    // The time up to now has to be counted under the old settings, so sync() comes before the
    // register changes and settle() after it.
    sync(now());
    // Registers are 16 bits wide. Only a 32-bit access counts as setting the upper half; for a
    // narrower one, whatever widening puts there is not reported. A 32-bit write of 0x00010005
    // passes on 0x0005 with upper_set true.
    write_reg(word_offset, static_cast<uint16_t>(word), size == 4 && (word >> 16) != 0);
    settle();
}

// Returns the stored state, so the caller must have synced first for CNT and SR to be current.
uint32_t Timer::read_reg(uint32_t offset) {
    switch (offset) {
    case kCr1:
        return s_.cr1;
    case kCr2:
        return s_.cr2;
    case kSmcr:
        return s_.smcr;
    case kDier:
        return s_.dier;
    case kSr:
        return s_.sr;
    case kEgr:
        return 0; // write-only
    case kCcmr1:
        return s_.ccmr[0];
    case kCcmr2:
        return s_.ccmr[1];
    case kCcer:
        return s_.ccer;
    case kCnt:
        return s_.cnt;
    case kPsc:
        return s_.psc;
    case kArr:
        return s_.arr;
    case kRcr:
        return s_.rcr;
    case kBdtr:
        return s_.bdtr;
    case kDcr:
        return s_.dcr;
    case kDmar:
        unimplemented("DMA burst access through DMAR is not modelled (reads 0)");
        return 0;
    default: {
        // Four bytes per channel: kCcr1 + 8 gives ch 2, which is CCR3.
        const int ch = static_cast<int>((offset - kCcr1) / 4);
        if (!compares(s_, ch)) // reading a captured value clears its flag
            s_.sr &= static_cast<uint16_t>(~(kCc1if << ch));
        return s_.ccr[ch];
    }
    }
}

// Only reports, and returns false if it did; masking the value is left to the caller. For CR1 on a
// general timer, 0x0481 against 0x03FF reports 0x0400.
bool Timer::check_reserved(const char* reg, uint16_t value, uint16_t valid) {
    if (!(value & ~valid))
        return true;
    reserved_bits(std::string(reg) + " write sets reserved bits " + hex(value & ~valid, 4) +
                  " (ignored)");
    return false;
}

void Timer::write_reg(uint32_t offset, uint16_t value, bool upper_set) {
    const Masks m = masks(kind_);
    // SR is commonly cleared with a complemented mask through a 32-bit
    // register definition (SR = ~UIF): the 1s of the upper half mean "leave
    // alone" like the 1s of the lower half, and are no error.
    if (upper_set && offset != kSr)
        reserved_bits("write to " + hex(offset) +
                      " sets bits of the reserved upper half (ignored)");
    switch (offset) {
    case kCr1:
        write_cr1(value);
        return;
    case kCr2:
        write_cr2(value);
        return;
    case kSmcr:
        write_smcr(value);
        return;
    case kDier:
        check_reserved("DIER", value, m.dier);
        s_.dier = value & m.dier;
        return;
    case kSr:
        // rc_w0: a 0 clears the flag, a 1 leaves it.
        s_.sr &= value;
        return;
    case kEgr:
        write_egr(value);
        return;
    case kCcmr1:
    case kCcmr2:
        write_ccmr(offset == kCcmr1 ? 0 : 1, value);
        return;
    case kCcer:
        write_ccer(value);
        return;
    case kCnt:
        s_.cnt = value;
        refresh_refs(s_);
        return;
    case kPsc:
        s_.psc = value; // takes effect at the next update event
        return;
    case kArr:
        s_.arr = value;
        // Without ARPE the new limit counts at once. With it, arr_active keeps the old limit and
        // the value waits in s_.arr.
        if (!(s_.cr1 & kArpe))
            s_.arr_active = value;
        return;
    case kRcr:
        check_reserved("RCR", value, 0x00FF);
        s_.rcr = value & 0x00FF; // reaches REP_CNT at its next reload
        return;
    case kBdtr:
        write_bdtr(value);
        return;
    case kDcr:
        check_reserved("DCR", value, 0x1F1F);
        s_.dcr = value & 0x1F1F;
        if (s_.dcr)
            unimplemented("DMA burst (DCR) is not modelled; DBA/DBL are stored only");
        return;
    case kDmar:
        unimplemented("DMA burst access through DMAR is not modelled (write ignored)");
        return;
    default: {
        const int ch = static_cast<int>((offset - kCcr1) / 4);
        // An input channel's CCR holds the captured value, so a write must not overwrite it.
        if (!compares(s_, ch)) {
            guest_error("CCR" + std::to_string(ch + 1) +
                        " written while the channel is an input (read-only; ignored)");
            return;
        }
        s_.ccr[ch] = value;
        // Each CCMR holds two channels, one per byte, with OCxPE as bit 3 of the byte. For ch 3
        // this is ccmr[1] shifted right by 8. With preload on, ccr_active keeps the old compare
        // value.
        const bool preload = (s_.ccmr[ch / 2] >> (8 * (ch % 2))) & 0x08;
        if (!preload)
            s_.ccr_active[ch] = value;
        refresh_refs(s_);
        return;
    }
    }
}

void Timer::write_cr1(uint16_t value) {
    const Masks m = masks(kind_);
    check_reserved("CR1", value, m.cr1);
    value &= m.cr1;
    const uint16_t old = s_.cr1;
    // A basic timer does not get here, because its mask 0x008F has already removed CMS. In
    // edge-aligned mode DIR is taken as written.
    if (value & kCms) {
        // Centre-aligned: DIR belongs to the hardware.
        value = static_cast<uint16_t>((value & ~kDir) | (old & kDir));
        // Reported, but the new mode is stored all the same.
        if (!(old & kCms) && (old & kCen))
            guest_error("switched from edge-aligned to centre-aligned counting while the counter "
                        "is enabled (RM0008 does not allow it)");
    }
    s_.cr1 = value;
    refresh_refs(s_);
}

void Timer::write_cr2(uint16_t value) {
    const Masks m = masks(kind_);
    check_reserved("CR2", value, m.cr2);
    value &= m.cr2;
    if (kind_ == Kind::Basic && ((value & kMms) >> kMmsShift) > kMmsUpdate)
        guest_error("CR2.MMS = " + std::to_string((value & kMms) >> kMmsShift) +
                    " is reserved on a basic timer");
    // Any LOCK level other than 0 freezes the idle-state bits. Writing them back unchanged is
    // silent, and the other bits of the same write still take effect.
    if (kind_ == Kind::Advanced && (s_.bdtr & kLock) && ((value ^ s_.cr2) & kOisAll)) {
        guest_error("CR2.OISx written while LOCK protects them (kept)");
        value = static_cast<uint16_t>((value & ~kOisAll) | (s_.cr2 & kOisAll));
    }
    if (value & kTi1s)
        unimplemented("TI1S (TI1 as the XOR of the CH1..CH3 inputs) is not modelled");
    if (value & kCcpc)
        unimplemented("capture/compare preload (CCPC) is not modelled; CCxE, CCxNE and OCxM "
                      "take effect when written");
    s_.cr2 = value;
}

void Timer::write_smcr(uint16_t value) {
    check_reserved("SMCR", value, 0xFFF7);
    value &= 0xFFF7;
    const uint16_t old = s_.smcr;
    const int sms = value & kSms;
    const int ts = (value & kTs) >> kTsShift;
    if (sms >= kSmsEncoder1 && sms <= kSmsEncoder3)
        unimplemented("encoder mode (SMS = " + std::to_string(sms) +
                      ") is not modelled; the counter does not count");
    if (sms != kSmsOff && ts == 7)
        unimplemented("trigger input ETRF (TS = 111) is not modelled; it never fires");
    if (value & kEce)
        unimplemented("external clock mode 2 (ECE, the ETR pin) is not modelled; the counter "
                      "does not count");
    // Silent if either the old or the new mode is off, so a guest may select TS in the same write
    // that turns the slave mode on.
    if (sms != kSmsOff && (old & kSms) != kSmsOff && ((old ^ value) & kTs))
        guest_error("SMCR.TS changed while the slave mode controller is on (RM0008: change TS "
                    "only with SMS = 000)");
    // Stored before the source is looked up, so that the lookup sees the new selection.
    s_.smcr = value;
    // The newly selected input is sampled as it is, without an edge.
    Timer* m = trigger_source();
    // The master's trgo_ is only as recent as its last sync, so it is brought up to now before
    // being sampled. With no master, the level comes from this timer's own inputs.
    if (m)
        m->sync(now());
    s_.trgi = m ? m->trgo_ : ti_trigger_level();
    triggers_reconfigured();
}

// The EGR bits sit at the same positions as their flags in SR, which is why the SR names are used
// for both. The mask has already dropped COMG and BG on general timers, and all but UG on basic
// ones. Requests gather in s_.pulses and go out through the single emit() at the end.
void Timer::write_egr(uint16_t value) {
    const Masks m = masks(kind_);
    check_reserved("EGR", value, m.egr);
    value &= m.egr;
    // The update comes first, so a capture asked for in the same write happens after the
    // reinitialisation.
    if (value & kUif)
        reinitialise(s_);
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!(value & (kCc1if << ch)))
            continue;
        if (!compares(s_, ch)) {
            capture(ch);
            continue;
        }
        s_.sr |= static_cast<uint16_t>(kCc1if << ch);
        // The flag is set regardless, but the DMA request needs CCxDE and a clear CCDS; with CCDS
        // set, requests belong to the update event instead.
        if ((s_.dier & (kCc1de << ch)) && !(s_.cr2 & kCcds))
            s_.pulses |= static_cast<uint16_t>(kPulseCh1 << ch);
    }
    if (value & kComif) {
        s_.sr |= kComif;
        if (s_.dier & kComde)
            s_.pulses |= kPulseCom;
    }
    if (value & kTif) {
        s_.sr |= kTif;
        if (s_.dier & kTde)
            s_.pulses |= kPulseTrig;
    }
    if (value & kBif) {
        // A break by software: the outputs go to their off state at once.
        s_.sr |= kBif;
        s_.bdtr &= ~kMoe;
    }
    emit(now());
}

// Handles the two channels of one CCMR a byte at a time: index 1, half 0 is ch 2. Both bytes are
// checked against the old register, which is replaced only once the result is complete.
void Timer::write_ccmr(int index, uint16_t value) {
    uint16_t result = 0;
    const int level = (s_.bdtr & kLock) >> kLockShift;
    for (int half = 0; half < 2; ++half) {
        const int ch = 2 * index + half;
        const int shift = 8 * half;
        uint16_t field = (value >> shift) & 0xFF;
        const uint16_t old = (s_.ccmr[index] >> shift) & 0xFF;
        // CCxS is frozen while the channel is on, but the rest of the byte is still taken: 0x61
        // written over 0x68 becomes 0x60.
        if ((field & 3) != (old & 3) && (s_.ccer & (kCce << (4 * ch)))) {
            guest_error("CC" + std::to_string(ch + 1) +
                        "S written while the channel is on (CCxE = 1; kept)");
            field = static_cast<uint16_t>((field & ~3u) | (old & 3u));
        }
        // The direction after the correction above decides how the upper six bits are read: filter
        // and prescaler for an input, compare mode and preload for an output.
        if ((field & 3) != 0) {
            if ((field & 3) == 3)
                unimplemented("capture on " + channel_name(ch) +
                              " from TRC (CCxS = 11) is not modelled; it never captures");
            if (field & 0xF0)
                unimplemented("the input filter (ICxF) of " + channel_name(ch) +
                              " is not modelled; edges are taken as they come");
        } else {
            // 0x78 covers OCxM and OCxPE. They are protected only if the channel was already an
            // output; in a byte that was an input these bits meant something else.
            if (kind_ == Kind::Advanced && level >= 3 && (old & 3) == 0 && ((field ^ old) & 0x78)) {
                guest_error("OC" + std::to_string(ch + 1) +
                            "M/OCxPE written while LOCK level 3 protects them (kept)");
                field = static_cast<uint16_t>((field & ~0x78u) | (old & 0x78u));
            }
            if (field & 0x04)
                unimplemented("OC" + std::to_string(ch + 1) +
                              "FE (fast trigger-to-output path) is not modelled");
            if (field & 0x80)
                unimplemented("OC" + std::to_string(ch + 1) +
                              "CE (OCxREF cleared by ETRF) is not modelled");
        }
        result |= static_cast<uint16_t>(field << shift);
    }
    s_.ccmr[index] = result;
    refresh_refs(s_);
}

void Timer::write_ccer(uint16_t value) {
    const Masks m = masks(kind_);
    check_reserved("CCER", value, m.ccer);
    value &= m.ccer;
    // From LOCK level 2 the polarity bits of output channels keep their old value. Input channels
    // stay free, since there the same bits select the capture edge.
    if (kind_ == Kind::Advanced && ((s_.bdtr & kLock) >> kLockShift) >= 2) {
        uint16_t keep = 0;
        for (int ch = 0; ch < kChannels; ++ch)
            if (compares(s_, ch))
                keep |= static_cast<uint16_t>((kCcp | kCcnp) << (4 * ch));
        if ((value ^ s_.ccer) & keep)
            guest_error("CCER polarity bits written while LOCK level 2 protects them (kept)");
        value = static_cast<uint16_t>((value & ~keep) | (s_.ccer & keep));
    }
    // Clearing CCxE of an input resets its prescaler.
    for (int ch = 0; ch < kChannels; ++ch)
        if (!(value & (kCce << (4 * ch))))
            s_.ic_events[static_cast<size_t>(ch)] = 0;
    s_.ccer = value;
    check_dead_time();
}

// Protection follows the LOCK level stored before this write, so one write can set LOCK together
// with the fields it will protect. After 0x0120 (level 1, DTG 0x20), writing 0x8140 gives 0x8120:
// MOE passes, DTG stays.
void Timer::write_bdtr(uint16_t value) {
    uint16_t keep = 0;
    if (s_.bdtr_written)
        keep |= kLock; // written once after reset, then frozen
    const int level = (s_.bdtr & kLock) >> kLockShift;
    if (level >= 1)
        keep |= kDtg | kBke | kBkp | kAoe;
    if (level >= 2)
        keep |= kOssr | kOssi;
    if ((value ^ s_.bdtr) & keep)
        guest_error("BDTR bits written that LOCK protects (kept)");
    s_.bdtr = static_cast<uint16_t>((value & ~keep) | (s_.bdtr & keep));
    // Any write counts, even one that leaves LOCK at 0: the level then stays 0 until reset().
    s_.bdtr_written = true;
    if (s_.bdtr & kBke)
        unimplemented("the break input (BKE, the BKIN pin) is not modelled; no break comes from "
                      "the pin");
    check_dead_time();
}

// Called after both CCER and BDTR writes, as either can complete the condition, and it reads the
// stored registers, so they must be updated first. Only channels 1 to 3 have a complementary
// output, and both outputs of a channel must be on for dead time to matter.
void Timer::check_dead_time() {
    if (kind_ != Kind::Advanced || !(s_.bdtr & kDtg))
        return;
    for (int ch = 0; ch < 3; ++ch)
        if ((s_.ccer >> (4 * ch) & (kCce | kCcne)) == (kCce | kCcne))
            unimplemented("dead-time insertion (BDTR.DTG) is not modelled; OCx and OCxN switch "
                          "at the same instant");
}

} // namespace sim
