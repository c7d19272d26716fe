/*
 * Turns register accesses, software and timer triggers and the passing of virtual time into ADC
 * conversions, flags and request lines. An access first calls settle() to bring the state up to
 * the present; a write is then decoded and relax() decides whether a running conversion still
 * needs a clock event. Triggers only mark a group as pending, and start_next() picks what the
 * converter does, injected before regular. begin_at() fixes the end time, and finish_conversion()
 * stores the result there and advances or re-arms the sequence. All of this shares s_, from which
 * update() derives the interrupt and DMA lines, so it must follow changes to flags or enables.
 */
#include "sim/periph/adc.h"
#include "sim/core/hex.h"
#include "sim/periph/apb_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

using namespace adc_bits;

namespace {

constexpr Picoseconds kPsPerSecond = 1'000'000'000'000ULL;
constexpr uint32_t kDefaultAdcClock = 4'000'000; // 8 MHz HSI, ADCPRE = /2

// Bits outside these masks are reported and dropped on a write, so the stored registers never hold
// them. For example, kCr1Valid leaves out bits 20 and 21.
constexpr uint32_t kSrValid = 0x0000001F;
constexpr uint32_t kCr1Valid = 0x00CFFFFF;
constexpr uint32_t kCr1Dualmod = 0xFu << 16;
constexpr uint32_t kCr2Valid = 0x00FEF90F;
constexpr uint32_t kSmpr1Valid = 0x00FFFFFF;
constexpr uint32_t kSmpr2Valid = 0x3FFFFFFF;
constexpr uint32_t kSqr1Valid = 0x00FFFFFF;
constexpr uint32_t kSqrValid = 0x3FFFFFFF;
constexpr uint32_t kJsqrValid = 0x003FFFFF;
constexpr uint32_t k12Bits = 0x0FFF;
constexpr uint32_t kExtsel = 7u << 17;
constexpr uint32_t kJextsel = 7u << 12;

// SMPx codes 000..111: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5 cycles.
constexpr uint32_t kSampleHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};
// Counted in half cycles so that the arithmetic stays in integers: 1.5 + 12.5 cycles is 3 + 25 =
// 28 half cycles, or 14 cycles.
constexpr uint32_t kConversionHalfCycles = 25; // 12.5 cycles of successive approximation

std::string mhz(uint32_t hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g MHz", hz / 1e6);
    return buf;
}

} // namespace

Adc::Adc(int instance, VirtualClock& clock, Diagnostics* diag)
    : instance_(instance), name_("ADC" + std::to_string(instance)), clock_(clock), diag_(diag) {}

// The event's callback captures this object, so it has to leave the clock before the object goes.
Adc::~Adc() {
    clock_.cancel(event_);
}

// Without a Diagnostics object the message is dropped and the model carries on the same way.
void Adc::guest_error(const std::string& text) {
    if (diag_)
        diag_->guest_error(name_ + ": " + text);
}

void Adc::reserved_bits(const std::string& text) {
    if (diag_)
        diag_->reserved(name_ + ": " + text);
}

void Adc::unimplemented(const std::string& text) {
    if (diag_)
        diag_->unimplemented(name_ + ": " + text);
}

// ---------------------------------------------------------------------------
// Conversions as numbers

uint16_t Adc::code(double volts) {
    // Written as a negated comparison so that NaN gives 0 as well as zero and negative voltages.
    if (!(volts > 0.0))
        return 0;
    // Adding 0.5 before floor() rounds to the nearest code: 1.65 V gives 2048. Full scale, 3.3 V,
    // would give 4096, which the clamp on the next line brings down to 4095.
    const double lsb = std::floor(volts * 4096.0 / kVrefPlus + 0.5);
    return static_cast<uint16_t>(std::min(lsb, 4095.0));
}

uint32_t Adc::sample_half_cycles(uint32_t smp) {
    return kSampleHalfCycles[smp & 7];
}

// Rounds to the nearest picosecond: the time is half_cycles / (2 * hz) seconds, and adding hz is
// adding half the divisor. At 14 MHz with code 0 this is 28 half cycles, exactly 1,000,000 ps. The
// largest product, 504 half cycles times 10^12, fits easily in 64 bits.
Picoseconds Adc::conversion_time(uint32_t adc_hz, uint32_t smp) {
    const uint64_t half_cycles = sample_half_cycles(smp) + kConversionHalfCycles;
    const uint64_t hz = std::max<uint32_t>(adc_hz, 1);
    return (half_cycles * kPsPerSecond + hz) / (2 * hz);
}

// A hook that returns 0 is raised to 1 Hz, because callers divide by this value.
uint32_t Adc::adcclk() const {
    const uint32_t hz = adc_clock_hz ? adc_clock_hz() : kDefaultAdcClock;
    return std::max<uint32_t>(hz, 1);
}

// The L field holds the length minus one, so 0 means one rank and 15 means sixteen. Without SCAN
// the field is ignored.
int Adc::regular_length() const {
    return (s_.cr1 & kScan) ? static_cast<int>((s_.sqr1 >> 20) & 0xF) + 1 : 1;
}

int Adc::injected_length() const {
    return (s_.cr1 & kScan) ? static_cast<int>((s_.jsqr >> 20) & 3) + 1 : 1;
}

// Ranks 0..5 are in SQR3, 6..11 in SQR2 and 12..15 in SQR1, five bits each. Rank 7, for example,
// is field 1 of SQR2, bits 9:5.
int Adc::regular_channel(int rank) const {
    const uint32_t reg = rank < 6 ? s_.sqr3 : rank < 12 ? s_.sqr2 : s_.sqr1;
    return static_cast<int>((reg >> (5 * (rank % 6))) & 0x1F);
}

// RM0008: the injected sequencer runs from the end of JSQR. With JL = n - 1
// it converts JSQ(5-n) .. JSQ4, so rank k (0-based) is JSQ(5-n+k).
int Adc::injected_channel(int rank) const {
    const int n = static_cast<int>((s_.jsqr >> 20) & 3) + 1;
    // With JL = 1, n is 2, so rank 0 reads field 2 (JSQ3) and rank 1 reads field 3 (JSQ4). JL
    // counts here even without SCAN, when rank 0 is the only one converted.
    const int field = 4 - n + rank; // 0 = JSQ1
    return static_cast<int>((s_.jsqr >> (5 * field)) & 0x1F);
}

// A sequence field can name channels up to 31. Those above 17 have no sample time field and get
// code 0, the shortest time; channel_volts() reports them.
uint32_t Adc::smp(int channel) const {
    if (channel < 10)
        return (s_.smpr2 >> (3 * channel)) & 7;
    if (channel < 18)
        return (s_.smpr1 >> (3 * (channel - 10))) & 7;
    return 0;
}

// ---------------------------------------------------------------------------
// Reset and lines

void Adc::reset() {
    // The event must be cancelled while its id is still known; left pending, it would finish a
    // conversion that the cleared state no longer has.
    clock_.cancel(event_);
    event_ = 0;
    s_ = State{};
    update();
}

Line* Adc::irq_line(std::string_view role) {
    return role.empty() ? &irq_ : nullptr;
}

Line* Adc::dma_line(std::string_view role) {
    return (role == "ADC" && instance_ != 2) ? &dma_ : nullptr;
}

void Adc::update() {
    const uint32_t sr = s_.sr, cr1 = s_.cr1;
    irq_.set(((sr & kEoc) && (cr1 & kEocie)) || ((sr & kJeoc) && (cr1 & kJeocie)) ||
             ((sr & kAwd) && (cr1 & kAwdie)));
    // Last: the DMA may read DR at once, which clears EOC and the request
    // and comes back here.
    dma_.set(instance_ != 2 && s_.dma_request && (s_.cr2 & kDma));
}

// ---------------------------------------------------------------------------
// Register access

uint32_t Adc::read(uint32_t offset, unsigned size) {
    // Conversions that ran without events, and a calibration that has ended, must show in the
    // registers before one is read.
    settle();
    return read_lanes(read_reg(offset & ~3u), offset, size);
}

void Adc::write(uint32_t offset, unsigned size, uint32_t value) {
    // Conversions that ended before this write must still use the old register values, so they are
    // completed first. relax() comes last because it judges the new values.
    settle();
    if (size != 4)
        guest_error(std::to_string(size * 8) + "-bit write at offset " + hex(offset) +
                    " (registers are word-accessed; the bridge repeats the data over the word)");
    write_reg(offset & ~3u, apb_widen(size, value));
    relax();
}

uint32_t Adc::read_reg(uint32_t offset) {
    switch (offset) {
    case 0x00:
        return s_.sr;
    case 0x04:
        return s_.cr1;
    case 0x08:
        return s_.cr2;
    case 0x0C:
        return s_.smpr1;
    case 0x10:
        return s_.smpr2;
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x20:
        return s_.jofr[(offset - 0x14) / 4];
    case 0x24:
        return s_.htr;
    case 0x28:
        return s_.ltr;
    case 0x2C:
        return s_.sqr1;
    case 0x30:
        return s_.sqr2;
    case 0x34:
        return s_.sqr3;
    case 0x38:
        return s_.jsqr;
    case 0x3C:
    case 0x40:
    case 0x44:
    case 0x48:
        return s_.jdr[(offset - 0x3C) / 4];
    case 0x4C: {
        // Reading DR clears EOC and answers the DMA request.
        const uint32_t v = s_.dr;
        s_.sr &= ~kEoc;
        s_.dma_request = false;
        // This can drop the DMA request and the interrupt. The value to return was copied
        // beforehand, so nothing that update() sets off can change it.
        update();
        return v;
    }
    default:
        guest_error("read of unknown offset " + hex(offset));
        return 0;
    }
}

void Adc::write_reg(uint32_t offset, uint32_t value) {
    // Reports any reserved bits in the written value, then stores only the valid ones.
    auto store = [&](uint32_t& reg, uint32_t valid, const char* what) {
        if (value & ~valid)
            reserved_bits(std::string(what) + " write sets reserved bits (" + hex8(value & ~valid) +
                          ")");
        reg = value & valid;
    };
    switch (offset) {
    case 0x00:
        if (value & ~kSrValid)
            reserved_bits("SR write sets reserved bits");
        // Writing 0x1D, for instance, clears EOC (bit 1) and leaves the other four flags alone.
        s_.sr &= value; // rc_w0: a 0 clears the flag, a 1 leaves it
        update();
        return;
    case 0x04:
        write_cr1(value);
        return;
    case 0x08:
        write_cr2(value);
        return;
    case 0x0C:
        store(s_.smpr1, kSmpr1Valid, "SMPR1");
        return;
    case 0x10:
        store(s_.smpr2, kSmpr2Valid, "SMPR2");
        return;
    case 0x14:
    case 0x18:
    case 0x1C:
    case 0x20:
        store(s_.jofr[(offset - 0x14) / 4], k12Bits, "JOFR");
        return;
    case 0x24:
        store(s_.htr, k12Bits, "HTR");
        return;
    case 0x28:
        store(s_.ltr, k12Bits, "LTR");
        return;
    case 0x2C:
    case 0x30:
    case 0x34:
        store(offset == 0x2C   ? s_.sqr1
              : offset == 0x30 ? s_.sqr2
                               : s_.sqr3,
              offset == 0x2C ? kSqr1Valid : kSqrValid, "SQR");
        // Only a conversion of this group in progress is restarted. Otherwise the new sequence is
        // just stored, and ranks are looked up in it when they are begun.
        if (s_.current == Group::Regular)
            restart(Group::Regular);
        return;
    case 0x38:
        store(s_.jsqr, kJsqrValid, "JSQR");
        if (s_.current == Group::Injected)
            restart(Group::Injected);
        return;
    case 0x3C:
    case 0x40:
    case 0x44:
    case 0x48:
    case 0x4C:
        guest_error(
            "write to read-only " +
            std::string(offset == 0x4C ? "DR" : "JDR" + std::to_string((offset - 0x38) / 4)));
        return;
    default:
        guest_error("write to unknown offset " + hex(offset));
        return;
    }
}

void Adc::write_cr1(uint32_t value) {
    // DUALMOD exists on ADC1 only; on the other converters its bits count as reserved.
    const uint32_t valid = instance_ == 1 ? kCr1Valid : kCr1Valid & ~kCr1Dualmod;
    if (value & ~valid)
        reserved_bits("CR1 write sets reserved bits (" + hex8(value & ~valid) + ")");
    s_.cr1 = value & valid;
    if (s_.cr1 & kCr1Dualmod)
        unimplemented("dual mode (DUALMOD = " + std::to_string((s_.cr1 >> 16) & 0xF) +
                      ") is not modelled; ADC1 and ADC2 convert independently");
    // The combinations checked here and below are reported but stay in the register as written.
    if ((s_.cr1 & kJauto) && (s_.cr1 & (kDiscen | kJdiscen)))
        guest_error("JAUTO together with discontinuous mode (RM0008: not possible)");
    if ((s_.cr1 & kDiscen) && (s_.cr1 & kJdiscen))
        guest_error("DISCEN and JDISCEN both set (RM0008: discontinuous mode for one group only)");
    if ((s_.cr1 & kDiscen) && (s_.cr2 & kCont))
        guest_error("discontinuous mode with CONT = 1 (RM0008: not possible)");
    // Enabling an interrupt whose flag is already set raises the line at once.
    update();
}

void Adc::write_cr2(uint32_t value) {
    const uint32_t valid = instance_ == 1 ? kCr2Valid : kCr2Valid & ~kTsvrefe;
    if (value & ~valid)
        reserved_bits("CR2 write sets reserved bits (" + hex8(value & ~valid) + ")");
    const uint32_t old = s_.cr2;
    const uint32_t v = value & valid;
    // CAL and RSTCAL are set by software and cleared by the hardware: a 0
    // written while they run changes nothing.
    const uint32_t busy = old & (kCal | kRstcal);
    // Leaving a running CAL or RSTCAL out of the written value is not a change, so it does not by
    // itself prevent a start by ADON. With CR2 = 0x1, writing 0x1 starts a conversion, while
    // writing 0x3 only sets CONT.
    const uint32_t changed = (v ^ old) & ~busy;
    // RM0008: a conversion starts when ADON is written 1 again and no other
    // bit of CR2 changes in the same write.
    const bool adon_start = (old & kAdon) && (v & kAdon) && changed == 0;
    // Newly written CAL and RSTCAL bits are left out here. start_calibration() sets them if it
    // accepts the request, so a refused one reads back as 0.
    s_.cr2 = (v & ~(kCal | kRstcal)) | busy;

    // Must precede the calibration requests below, which measure the time since power-up from
    // powered_at.
    if (!(old & kAdon) && (v & kAdon))
        s_.powered_at = clock_.event_now();
    if ((old & kAdon) && !(v & kAdon))
        power_down();
    if ((v & kRstcal) && !(busy & kRstcal))
        start_calibration(kRstcal);
    if ((v & kCal) && !(busy & kCal))
        start_calibration(kCal);
    if (instance_ == 2 && (v & kDma) && !(old & kDma))
        guest_error("DMA set, but ADC2 has no DMA request (only ADC1 and ADC3 have)");
    if ((s_.cr1 & kDiscen) && (v & kCont))
        guest_error("CONT set with discontinuous mode (RM0008: not possible)");
    // Reported only when the selection changes, so that later CR2 writes with the same trigger do
    // not repeat the message.
    if (instance_ != 3 && (v & kExttrig) && ((v & kExtsel) >> 17) == 6 &&
        ((v ^ old) & (kExttrig | kExtsel)))
        unimplemented("regular external trigger EXTSEL = 110 (EXTI line 11, or TIM8 TRGO when "
                      "remapped) is not modelled; nothing starts the group");
    if (instance_ != 3 && (v & kJexttrig) && ((v & kJextsel) >> 12) == 6 &&
        ((v ^ old) & (kJexttrig | kJextsel)))
        unimplemented("injected external trigger JEXTSEL = 110 (EXTI line 15, or TIM8 CC4 when "
                      "remapped) is not modelled; nothing starts the group");
    // Called after s_.cr2 is stored, so that external_source() already gives the hook the new
    // selection.
    if (((v ^ old) & (kExttrig | kExtsel | kJexttrig | kJextsel)) && on_trigger_selection)
        on_trigger_selection();

    if (adon_start)
        trigger_regular("ADON");
    if (s_.cr2 & kSwstart) {
        if (!(s_.cr2 & kExttrig) || (s_.cr2 & kExtsel) != kExtselSwstart)
            guest_error(
                "SWSTART set while SWSTART is not the selected regular trigger (EXTTRIG = 1 "
                "and EXTSEL = 111 needed); no conversion starts");
        else
            trigger_regular("SWSTART");
    }
    // Handled after the regular start: if one write asks for both, the injected trigger interrupts
    // the regular conversion just begun. The injected group is then converted first and the
    // regular group follows from its first interrupted rank.
    if (s_.cr2 & kJswstart) {
        if (!(s_.cr2 & kJexttrig) || (s_.cr2 & kJextsel) != kJextselJswstart)
            guest_error("JSWSTART set while JSWSTART is not the selected injected trigger "
                        "(JEXTTRIG = 1 and JEXTSEL = 111 needed); no conversion starts");
        else
            trigger_injected("JSWSTART");
    }
    update();
}

// Code 7 selects the software start bit, so it gives -1 just as a disabled trigger does.
int Adc::external_source(bool injected) const {
    const uint32_t on = injected ? kJexttrig : kExttrig;
    const int code = injected ? static_cast<int>((s_.cr2 & kJextsel) >> 12)
                              : static_cast<int>((s_.cr2 & kExtsel) >> 17);
    return (s_.cr2 & on) && code != 7 ? code : -1;
}

void Adc::external_trigger(bool injected, int code, const char* what) {
    if (external_source(injected) != code)
        return;
    // A calibration that is already over must be cleared first, or trigger_taken() would refuse
    // this edge; unwatched conversions also have to be completed up to now.
    settle();
    if (injected)
        trigger_injected(what);
    else
        trigger_regular(what);
    update();
}

// CAL and RSTCAL end at a known time; they are brought up to date here,
// before every access, instead of by an event nobody could see.
void Adc::settle() {
    const Picoseconds now = clock_.event_now();
    run_unwatched(now);
    if ((s_.cr2 & kRstcal) && now >= s_.rstcal_end)
        s_.cr2 &= ~kRstcal;
    // The code replaces whatever DR held, and EOC is not set for it.
    if ((s_.cr2 & kCal) && now >= s_.cal_end) {
        s_.cr2 &= ~kCal;
        s_.dr = kCalibrationCode; // RM0008: the calibration code is left in DR
    }
}

// Drops the conversion without a result. The group's pending flag and counters stay, and since
// only finish_conversion() advances the rank, a later start_next() redoes the interrupted one.
void Adc::stop_current() {
    clock_.cancel(event_);
    event_ = 0;
    s_.current = Group::None;
    s_.unwatched = false;
}

void Adc::power_down() {
    stop_current();
    // Unlike stop_current(), this forgets both groups' progress, including the position of a
    // discontinuous sequence, so nothing resumes after the next power-up.
    s_.regular = s_.injected = false;
    s_.reg_next = s_.reg_left = s_.inj_next = s_.inj_left = 0;
    s_.cr2 &= ~(kCal | kRstcal); // a calibration in progress is abandoned
}

void Adc::start_calibration(uint32_t bit) {
    const char* what = bit == kCal ? "CAL" : "RSTCAL";
    if (!(s_.cr2 & kAdon)) {
        guest_error(std::string(what) + " set while ADON = 0 (the converter is off; ignored)");
        return;
    }
    if (s_.current != Group::None) {
        guest_error(std::string(what) + " set during a conversion (ignored)");
        return;
    }
    const uint32_t hz = adcclk();
    const Picoseconds now = clock_.event_now();
    // Rounds up, so that the bit never clears early: 83 cycles at 14 MHz take 5,928,572 ps.
    const auto cycles = [hz](uint64_t n) { return (n * kPsPerSecond + hz - 1) / hz; };
    // Starting too early is only reported; the calibration still runs. Setting ADON and CAL in a
    // single write ends up here.
    if (bit == kCal && now < s_.powered_at + cycles(2))
        guest_error("calibration started less than two ADC clock cycles after power-up "
                    "(RM0008: ADON must have been 1 that long)");
    s_.cr2 |= bit;
    if (bit == kCal)
        s_.cal_end = now + cycles(kCalibrationCycles);
    else
        s_.rstcal_end = now + cycles(kResetCalibrationCycles);
}

// ---------------------------------------------------------------------------
// Sequencing

// Whether a trigger can start a group now: the converter on, not
// calibrating, the group not already being converted.
bool Adc::trigger_taken(const char* how, bool group_busy, const char* group) {
    if (!(s_.cr2 & kAdon)) {
        guest_error(std::string(how) + " while ADON = 0 (the converter is off; nothing starts)");
        return false;
    }
    // Only CAL blocks a trigger; a running RSTCAL does not.
    if (s_.cr2 & kCal) {
        guest_error(std::string(how) + " during calibration (ignored)");
        return false;
    }
    // A group counts as busy from its trigger on, so this also covers a regular group that is
    // waiting for the injected one.
    if (group_busy) {
        if (diag_)
            diag_->info(name_ + ": " + how + " while the " + group +
                        " group is being converted (trigger ignored)");
        return false;
    }
    return true;
}

void Adc::trigger_regular(const char* how) {
    s_.cr2 &= ~kSwstart; // cleared as the trigger is taken
    if (!trigger_taken(how, s_.regular, "regular"))
        return;
    s_.regular = true;
    if (s_.cr1 & kDiscen) {
        // With DISCNUM = 2 and eight ranks, successive triggers convert ranks 0..2, 3..5 and 6..7.
        // The third burst stops at the end of the sequence and sets EOC.
        s_.reg_left = static_cast<int>((s_.cr1 >> 13) & 7) + 1;
        // The sequence may have been shortened since the last burst, leaving the saved position
        // past its end.
        if (s_.reg_next >= regular_length())
            s_.reg_next = 0;
    } else {
        s_.reg_next = 0;
        s_.reg_left = regular_length();
    }
    start_next();
}

void Adc::trigger_injected(const char* how) {
    s_.cr2 &= ~kJswstart;
    if (!trigger_taken(how, s_.injected, "injected"))
        return;
    // Set before start_next(), which then prefers this group to an interrupted regular one.
    s_.injected = true;
    if (s_.cr1 & kJdiscen) {
        s_.inj_left = 1;
        if (s_.inj_next >= injected_length())
            s_.inj_next = 0;
    } else {
        s_.inj_next = 0;
        s_.inj_left = injected_length();
    }
    if (s_.current == Group::Regular) {
        // RM0008: the regular conversion in progress is reset; the group
        // resumes from that rank once the injected group is done.
        stop_current();
    }
    start_next();
}

// Called only while the group is being converted, so its pending flag is already set and only the
// position and count are renewed.
void Adc::restart(Group group) {
    stop_current();
    if (group == Group::Regular) {
        s_.reg_next = 0;
        s_.reg_left =
            (s_.cr1 & kDiscen) ? static_cast<int>((s_.cr1 >> 13) & 7) + 1 : regular_length();
    } else {
        s_.inj_next = 0;
        s_.inj_left = (s_.cr1 & kJdiscen) ? 1 : injected_length();
    }
    start_next();
}

void Adc::start_next() {
    // A trigger that arrives while the other group is converting only leaves its pending flag;
    // conversion_done() comes back here to serve it.
    if (s_.current != Group::None)
        return;
    if (s_.injected && s_.inj_left > 0)
        begin(Group::Injected, s_.inj_next);
    else if (s_.regular && s_.reg_left > 0)
        begin(Group::Regular, s_.reg_next);
}

void Adc::begin(Group group, int rank) {
    begin_at(group, rank, clock_.event_now(), adcclk());
}

// The start time and clock are parameters because run_unwatched() begins conversions in the past,
// at the rate that applied then.
void Adc::begin_at(Group group, int rank, Picoseconds start, uint32_t hz) {
    const int channel = group == Group::Regular ? regular_channel(rank) : injected_channel(rank);
    if (hz > kMaxAdcClock && hz != told_hz_) {
        told_hz_ = hz; // once per clock, not per conversion
        guest_error("ADCCLK is " + mhz(hz) +
                    ", above the converter's 14 MHz maximum (RCC_CFGR.ADCPRE)");
    }
    // With ADON set at 0 and a trigger at 0.3 us, a 1 us conversion starts at 1 us and ends at 2
    // us.
    const Picoseconds ready = s_.powered_at + kStabilisation;
    if (start < ready) {
        guest_error("conversion started within tSTAB (1 us) of power-up; it starts when the "
                    "converter is stable");
        start = ready;
    }
    s_.sr |= group == Group::Regular ? kStrt : kJstrt;
    s_.current = group;
    s_.current_rank = rank;
    // The length is settled here; later changes to the clock or the sample time affect only
    // conversions begun afterwards.
    s_.conversion_end = start + conversion_time(hz, smp(channel));
    if (group == Group::Regular && unwatched_allowed()) {
        s_.unwatched = true;
        s_.unwatched_hz = hz;
        return;
    }
    s_.unwatched = false;
    schedule_end();
}

void Adc::schedule_end() {
    event_ = clock_.schedule_at(std::max(s_.conversion_end, clock_.event_now()), [this] {
        // Cleared before the call, because conversion_done() may schedule the next conversion and
        // store its id in event_.
        event_ = 0;
        conversion_done();
    });
}

// Continuous regular conversions that nothing watches (no DMA, no interrupt
// enable, no injected group to follow) are invisible until the ADC is next
// accessed: they run without events, and are brought up to date from the
// time before every access. Whole passes of the sequence between two
// accesses give the same results, so all but the last one are skipped.
bool Adc::unwatched_allowed() const {
    return (s_.cr2 & kCont) && (s_.cr2 & kAdon) && !(s_.cr2 & kDma) &&
           !(s_.cr1 & (kDiscen | kJauto | kEocie | kAwdie)) && !s_.injected;
}

void Adc::run_unwatched(Picoseconds now) {
    if (!s_.unwatched || s_.conversion_end > now)
        return;
    const uint32_t hz = s_.unwatched_hz;
    bool skipped = false;
    while (s_.unwatched && s_.conversion_end <= now) {
        // The jump is made once, at rank 0, where whole passes can be left out without shifting
        // the sequence. With a pass of 1 us, conversion_end at 10 us and now at 15.5 us, behind is
        // 5 and four passes are skipped. The conversions ending at 14 and 15 us are carried out,
        // and the one ending at 16 us is left in progress.
        if (s_.current_rank == 0 && !skipped) {
            Picoseconds pass = 0;
            for (int rank = 0; rank < regular_length(); ++rank)
                pass += conversion_time(hz, smp(regular_channel(rank)));
            const uint64_t behind = (now - s_.conversion_end) / pass;
            if (behind >= 2)
                s_.conversion_end += (behind - 1) * pass;
            skipped = true;
        }
        // The next conversion starts exactly where this one ended. Going through start_next()
        // instead would start it at the present time and lose the sequence's timing.
        const Picoseconds end = s_.conversion_end;
        finish_conversion();
        if (s_.regular && s_.reg_left > 0)
            begin_at(Group::Regular, s_.reg_next, end, hz);
    }
    update();
}

// After a write: the conversions may have become watched, or unwatched.
void Adc::relax() {
    if (s_.current != Group::Regular)
        return;
    const bool allowed = unwatched_allowed();
    // The conversion keeps the end time it already had; it only gains an event there, so that the
    // interrupt, DMA or following group is served on time.
    if (s_.unwatched && !allowed) {
        s_.unwatched = false;
        schedule_end();
    } else if (!s_.unwatched && allowed) {
        // The event goes but conversion_end stands, and run_unwatched() takes over from it.
        clock_.cancel(event_);
        event_ = 0;
        s_.unwatched = true;
        s_.unwatched_hz = adcclk();
    }
}

void Adc::sync() {
    run_unwatched(clock_.event_now());
}

void Adc::clock_changed() {
    if (!s_.unwatched)
        return;
    // Must come before the new rate is stored: conversions up to now ran at the old one. The
    // conversion in progress keeps its end time, and those after it use the new rate.
    sync();
    s_.unwatched_hz = adcclk();
}

double Adc::channel_volts(int channel) {
    // Without an input hook the external channels read 0 V.
    if (channel < 16)
        return input ? input(channel) : 0.0;
    if (channel < 18) {
        if (instance_ != 1)
            return 0.0; // ADC2 and ADC3: channels 16 and 17 are tied to VSS
        if (!(s_.cr2 & kTsvrefe)) {
            guest_error(std::string("channel ") + std::to_string(channel) +
                        (channel == 16 ? " (temperature sensor)" : " (VREFINT)") +
                        " converted with TSVREFE = 0 (it is off; reads 0 V)");
            return 0.0;
        }
        if (channel == 17)
            return kVrefint;
        // At 25 degC the sensor gives 1.43 V, code 1775; at 35 degC it gives 1.387 V, code 1722.
        return sensor_volts(die_temperature_c ? die_temperature_c() : 25.0);
    }
    guest_error("channel " + std::to_string(channel) + " does not exist (converted as 0 V)");
    return 0.0;
}

void Adc::watchdog(int channel, uint16_t raw, bool injected_group) {
    if (!(s_.cr1 & (injected_group ? kJawden : kAwden)))
        return;
    if ((s_.cr1 & kAwdsgl) && channel != static_cast<int>(s_.cr1 & 0x1F))
        return;
    // The limits themselves are inside the window: with LTR = 1000 and HTR = 2000, codes 1000 and
    // 2000 pass and 2001 sets AWD. The flag stays until software clears it, and the caller's
    // update() raises the interrupt.
    if (raw > s_.htr || raw < s_.ltr)
        s_.sr |= kAwd;
}

void Adc::conversion_done() {
    finish_conversion();
    // Before start_next(), so that a DMA that reads DR at once takes this result while no new
    // conversion has begun.
    update();
    start_next();
}

void Adc::finish_conversion() {
    const Group group = s_.current;
    const int rank = s_.current_rank;
    // The group and rank are copied first, as the converter is marked idle from here on.
    s_.current = Group::None;
    s_.unwatched = false;
    const int channel = group == Group::Regular ? regular_channel(rank) : injected_channel(rank);
    const uint16_t raw = code(channel_volts(channel));
    const bool left = s_.cr2 & kAlign;
    if (group == Group::Regular) {
        // Left alignment moves the 12 bits up by four, so 0xABC is stored as 0xABC0.
        s_.dr = left ? static_cast<uint32_t>(raw) << 4 : raw;
        watchdog(channel, raw, false);
        // Requested for each rank, not just at the end of the sequence, since DR holds only the
        // latest result.
        if (instance_ != 2 && (s_.cr2 & kDma))
            s_.dma_request = true;
        ++s_.reg_next;
        --s_.reg_left;
        if (s_.reg_next >= regular_length()) {
            s_.sr |= kEoc;
            s_.reg_next = 0;
            s_.reg_left = 0;
            s_.regular = false;
            // The injected group is only marked as pending. start_next() then runs it ahead of the
            // next continuous pass that may be re-armed below.
            if ((s_.cr1 & kJauto) && !s_.injected) {
                s_.injected = true;
                s_.inj_next = 0;
                s_.inj_left = injected_length();
            }
            // Re-arms the group for another pass; reg_next is already back at 0. DISCEN takes
            // precedence over CONT here, so a discontinuous sequence waits for a trigger.
            if ((s_.cr2 & kCont) && !(s_.cr1 & kDiscen)) {
                s_.regular = true;
                s_.reg_left = regular_length();
            }
        } else if (s_.reg_left <= 0) {
            s_.regular = false; // discontinuous: wait for the next trigger
        }
    } else {
        // The result can be negative: code 100 with an offset of 300 gives -200, stored as 0xFF38,
        // or as 0xF9C0 (-1600) when left-aligned. The rank stays within 0..3 because JL has two
        // bits.
        const int value = static_cast<int>(raw) - static_cast<int>(s_.jofr[rank]);
        s_.jdr[rank] = static_cast<uint16_t>(left ? value * 8 : value);
        watchdog(channel, raw, true);
        ++s_.inj_next;
        --s_.inj_left;
        if (s_.inj_next >= injected_length()) {
            s_.sr |= kJeoc;
            s_.inj_next = 0;
            s_.inj_left = 0;
            s_.injected = false;
        } else if (s_.inj_left <= 0) {
            // End of a JDISCEN burst: inj_next is kept, so the next trigger goes on with the
            // following rank and JEOC waits for the last one.
            s_.injected = false;
        }
    }
}

} // namespace sim

namespace sim {

// Snapshots: the registers and the conversion in progress, its end event,
// and the interrupt and DMA request lines.
void Adc::save(SnapshotWriter& out) const {
    // restore() must read these items in the same order. An unwatched conversion has no event and
    // is carried by s_ alone.
    out.pod(s_);
    out.u32(told_hz_);
    out.boolean(irq_.level());
    out.boolean(dma_.level());
    clock_.save_event(out, event_);
}

void Adc::restore(SnapshotReader& in) {
    in.pod(s_);
    told_hz_ = in.u32();
    irq_.restore_level(in.boolean());
    dma_.restore_level(in.boolean());
    // The callback is supplied anew and must do the same as the one in schedule_end(), so that a
    // restored conversion finishes like any other.
    event_ = clock_.restore_event(in, [this] {
        event_ = 0;
        conversion_done();
    });
}

} // namespace sim
