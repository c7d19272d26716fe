// Analog-to-digital converters ADC1, ADC2 and ADC3 of the STM32F10x
// high-density line, after RM0008 (chapter "Analog-to-digital converter
// (ADC)") and the STM32F103xE datasheet (ADC and temperature sensor
// characteristics). One instance per converter.
//
// What is modelled
//   - Power: ADON from 0 to 1 wakes the converter from power-down; it is
//     stable tSTAB = 1 us later (datasheet maximum). A conversion asked for
//     sooner starts when tSTAB is over (and is reported: RM0008 starts
//     conversions only after tSTAB). ADON from 1 to 0 stops any conversion
//     or calibration and powers the converter down.
//   - Triggers of the regular group: writing ADON = 1 again with no other
//     CR2 bit changed (RM0008: "If any other bit in this register apart from
//     ADON is changed at the same time, then conversion is not triggered"),
//     and SWSTART while EXTTRIG = 1 and EXTSEL = 111. Of the injected group:
//     JSWSTART while JEXTTRIG = 1 and JEXTSEL = 111, and auto-injection
//     (JAUTO) after the regular group. SWSTART and JSWSTART are cleared when
//     the trigger is taken; a start bit whose trigger is not selected stays
//     set, as nothing starts (reported).
//   - Single and continuous (CONT) conversion; scan (SCAN) of the regular
//     sequence SQ1..SQ(L+1) and of the injected sequence, which RM0008 runs
//     from the end of JSQR: with JL = n - 1 the channels converted are
//     JSQ(5-n)..JSQ4, the k-th of them into JDRk with JOFRk subtracted.
//     Without SCAN only the first rank of a group is converted.
//   - Discontinuous mode: DISCEN converts DISCNUM + 1 regular ranks per
//     trigger, going on from where the last burst stopped; JDISCEN one
//     injected rank per trigger. EOC and JEOC are set only when the whole
//     sequence is done (RM0008's worked example).
//   - Injection: an injected trigger during a regular conversion aborts it,
//     converts the injected group, then redoes the interrupted regular rank
//     and goes on. A regular trigger during an injected conversion waits for
//     the injected group. A trigger for a group that is already being
//     converted is ignored (reported).
//   - Writing SQR1..3 during a regular conversion, or JSQR during an
//     injected one, restarts that group from its first rank with the new
//     sequence (RM0008: "the current conversion is reset and a new start
//     pulse is sent to the ADC").
//   - Timing: a conversion takes its channel's sample time (SMPR1/SMPR2:
//     1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5 or 239.5 cycles) plus 12.5
//     cycles of ADCCLK (PCLK2 / ADCPRE, hook adc_clock_hz), fixed when it
//     starts: 14 cycles = 1 us at 14 MHz. One clock event per conversion
//     end; nothing else is scheduled. The input is sampled when the
//     conversion ends. ADCCLK above the datasheet's 14 MHz is reported.
//   - Continuous regular conversions that nothing watches (no DMA, no
//     EOCIE or AWDIE, no injected group pending or following) change only
//     what a register read would show, so they run without events and are
//     brought up to date before every access of the ADC, and before the
//     board changes an input or the clocks (sync(), clock_changed()). They
//     read exactly as event-driven ones, except that an input which changes
//     with nobody telling the ADC (the port's own output on a pin, the
//     sensor's temperature profile) is sampled when the ADC is next
//     accessed rather than at each conversion's end.
//   - Results: 12 bits, 1 LSB = VREF+ / 4096 (VREF+ = 3.3 V on this board),
//     rounded to the nearest code and clamped to 0..4095. Regular results to
//     DR, injected ones to JDR1..4 as (code - JOFRx), a signed value. ALIGN
//     = 0: regular in bits 11:0, injected sign-extended through bits 15:12;
//     ALIGN = 1: regular in bits 15:4, injected as sign + 12 bits in 15:3.
//   - Flags (SR, cleared by writing 0): STRT and JSTRT when a regular or
//     injected conversion starts, EOC when the regular sequence ends (also
//     cleared by reading DR), JEOC when the injected sequence ends, AWD.
//     Interrupt line = EOC.EOCIE | JEOC.JEOCIE | AWD.AWDIE (ADC1 and ADC2
//     share one NVIC input; the board ORs them).
//   - DMA (ADC1 and ADC3; CR2.DMA): a request after every regular
//     conversion, dropped when DR is read (by the DMA or anyone).
//   - Analog watchdog: AWDEN (regular) and JAWDEN (injected) compare the
//     raw 12-bit code, before offset and alignment, with LTR and HTR; AWD is
//     set when code < LTR or code > HTR, on every channel or, with AWDSGL,
//     on AWDCH only.
//   - Calibration: CAL set with ADON = 1 runs for tCAL = 83 ADCCLK cycles
//     (datasheet), then clears, and DR holds the calibration code
//     (kCalibrationCode, a fixed stand-in for what the chip measures).
//     RSTCAL clears after kResetCalibrationCycles. RM0008 asks for the
//     converter to have been on for two ADCCLK cycles first (reported when
//     not). These bits are computed from the time when read; nothing is
//     scheduled for them.
//   - Channels: 0..15 from the input hook (the board maps them to pins).
//     ADC1 channel 16 is the temperature sensor and 17 VREFINT, both only
//     with TSVREFE = 1 (reported and read as 0 V otherwise). ADC2 channels
//     16 and 17 and ADC3 channels 16 and 17 are wired to VSS inside the chip.
//   - Temperature sensor: RM0008 "Temperature = (V25 - VSENSE) / Avg_Slope
//     + 25", so VSENSE = V25 - (T - 25) * Avg_Slope: the voltage falls as
//     the die warms. Typical datasheet values: V25 = 1.43 V, Avg_Slope =
//     4.3 mV/degC; VREFINT = 1.20 V typical. The die temperature comes from
//     a hook (the board gives it the temperature of its sensor).
//
//   - External triggers from the timers (EXTSEL, JEXTSEL other than 111 with
//     EXTTRIG, JEXTTRIG set): the board routes the selected timer signal's
//     rising edge (a TRGO, or a channel's OCxREF for the "CCx event"
//     sources, which is why the channel must be in an output mode that
//     moves it, PWM for instance) to external_trigger(), and the group
//     starts at that edge as it does on SWSTART/JSWSTART. The sources per
//     converter are RM0008's tables (the board's adc_trigger_source()).
//
// What is not modelled
//   - The EXTI triggers (EXTSEL 110: EXTI line 11, JEXTSEL 110: EXTI line
//     15, of ADC1 and ADC2) and their TIM8 remaps (AFIO_MAPR2's
//     ETRGREG/ETRGINJ remap bits): reported as unimplemented when selected;
//     nothing starts.
//   - Dual modes (DUALMOD, ADC1 only): reported; the converters run
//     independently. DR bits 31:16 (ADC2DATA) read 0.
//   - The temperature sensor's start-up time and the recommended 17.1 us
//     sample time; ADCCLK stopping while a conversion runs (its length is
//     fixed when it starts); conversion noise and the calibration's effect.
//
// Register map (offsets from 0x40012400 ADC1, 0x40012800 ADC2, 0x40013C00
// ADC3; rc_w0 = cleared by writing 0, r = read-only)
//   0x00 SR     reset 0: 0 AWD, 1 EOC, 2 JEOC, 3 JSTRT, 4 STRT (rc_w0)
//   0x04 CR1    reset 0: 4:0 AWDCH, 5 EOCIE, 6 AWDIE, 7 JEOCIE, 8 SCAN,
//               9 AWDSGL, 10 JAUTO, 11 DISCEN, 12 JDISCEN, 15:13 DISCNUM,
//               19:16 DUALMOD (ADC1), 22 JAWDEN, 23 AWDEN
//   0x08 CR2    reset 0: 0 ADON, 1 CONT, 2 CAL, 3 RSTCAL, 8 DMA, 11 ALIGN,
//               14:12 JEXTSEL, 15 JEXTTRIG, 19:17 EXTSEL, 20 EXTTRIG,
//               21 JSWSTART, 22 SWSTART, 23 TSVREFE (ADC1)
//   0x0C SMPR1  reset 0: SMP10..SMP17, 3 bits each from bit 0
//   0x10 SMPR2  reset 0: SMP0..SMP9, 3 bits each from bit 0
//   0x14..0x20 JOFR1..4 reset 0: 11:0
//   0x24 HTR    reset 0x0FFF: 11:0
//   0x28 LTR    reset 0: 11:0
//   0x2C SQR1   reset 0: 23:20 L, SQ13..SQ16 5 bits each from bit 0
//   0x30 SQR2   reset 0: SQ7..SQ12
//   0x34 SQR3   reset 0: SQ1..SQ6
//   0x38 JSQR   reset 0: 21:20 JL, JSQ1..JSQ4 5 bits each from bit 0
//   0x3C..0x48 JDR1..4 r reset 0: 15:0
//   0x4C DR     r reset 0: 15:0 DATA, 31:16 ADC2DATA
// RM0008 asks for word accesses. Narrow reads return the addressed lanes
// (the DMA commonly reads DR as a half-word); a narrow write is a guest
// error and, as the APB bridge does, writes its data repeated over the word.
#pragma once

#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

namespace adc_bits {
// SR
constexpr uint32_t kAwd = 1u << 0;
constexpr uint32_t kEoc = 1u << 1;
constexpr uint32_t kJeoc = 1u << 2;
constexpr uint32_t kJstrt = 1u << 3;
constexpr uint32_t kStrt = 1u << 4;
// CR1
constexpr uint32_t kEocie = 1u << 5;
constexpr uint32_t kAwdie = 1u << 6;
constexpr uint32_t kJeocie = 1u << 7;
constexpr uint32_t kScan = 1u << 8;
constexpr uint32_t kAwdsgl = 1u << 9;
constexpr uint32_t kJauto = 1u << 10;
constexpr uint32_t kDiscen = 1u << 11;
constexpr uint32_t kJdiscen = 1u << 12;
constexpr uint32_t kJawden = 1u << 22;
constexpr uint32_t kAwden = 1u << 23;
// CR2
constexpr uint32_t kAdon = 1u << 0;
constexpr uint32_t kCont = 1u << 1;
constexpr uint32_t kCal = 1u << 2;
constexpr uint32_t kRstcal = 1u << 3;
constexpr uint32_t kDma = 1u << 8;
constexpr uint32_t kAlign = 1u << 11;
constexpr uint32_t kJexttrig = 1u << 15;
constexpr uint32_t kExttrig = 1u << 20;
constexpr uint32_t kJswstart = 1u << 21;
constexpr uint32_t kSwstart = 1u << 22;
constexpr uint32_t kTsvrefe = 1u << 23;
constexpr uint32_t kExtselSwstart = 7u << 17;
constexpr uint32_t kJextselJswstart = 7u << 12;
} // namespace adc_bits

class Adc : public Peripheral {
public:
    bool snapshot_supported() const override { return true; }
    void save(SnapshotWriter& out) const override;
    void restore(SnapshotReader& in) override;
    // Board and datasheet values (see the file comment).
    static constexpr double kVrefPlus = 3.3;
    static constexpr double kV25 = 1.43;
    static constexpr double kAvgSlope = 0.0043; // V per degC
    static constexpr double kVrefint = 1.20;
    static constexpr Picoseconds kStabilisation = 1 * kMicrosecond; // tSTAB
    static constexpr uint32_t kCalibrationCycles = 83;              // tCAL
    static constexpr uint32_t kResetCalibrationCycles = 2;
    static constexpr uint16_t kCalibrationCode = 0x0004;
    static constexpr uint32_t kMaxAdcClock = 14'000'000;

    // `instance` is 1, 2 or 3.
    Adc(int instance, VirtualClock& clock, Diagnostics* diag);
    ~Adc() override;
    Adc(const Adc&) = delete;
    Adc& operator=(const Adc&) = delete;

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    Line* irq_line(std::string_view role) override;
    Line* dma_line(std::string_view role) override;

    // Hooks set by the board.
    std::function<uint32_t()> adc_clock_hz; // ADCCLK; unset: 4 MHz
    // The trigger selection (EXTTRIG/EXTSEL, JEXTTRIG/JEXTSEL) changed.
    std::function<void()> on_trigger_selection;
    // The external trigger code (0..6) each group takes now, -1 for none
    // (the trigger off, or SWSTART/JSWSTART selected).
    int external_source(bool injected) const;
    // A rising edge of external trigger `code`: the group that selects it
    // starts (`what` names the source in messages).
    void external_trigger(bool injected, int code, const char* what);
    std::function<double(int channel)> input;  // volts on channel 0..15
    std::function<double()> die_temperature_c; // ADC1's sensor; unset: 25

    // The 12-bit code for an input voltage.
    static uint16_t code(double volts);
    // The temperature sensor's output at a die temperature.
    static double sensor_volts(double celsius) { return kV25 - (celsius - 25.0) * kAvgSlope; }
    // Sample time of SMP code 0..7 in half ADCCLK cycles (3 = 1.5 cycles).
    static uint32_t sample_half_cycles(uint32_t smp);
    // One conversion (sample time + 12.5 cycles) at `adc_hz`.
    static Picoseconds conversion_time(uint32_t adc_hz, uint32_t smp);

    // The group being converted, if any.
    enum class Group { None, Regular, Injected };

    struct State {
        uint32_t sr = 0;
        uint32_t cr1 = 0;
        uint32_t cr2 = 0;
        uint32_t smpr1 = 0;
        uint32_t smpr2 = 0;
        std::array<uint32_t, 4> jofr{};
        uint32_t htr = 0x0FFF;
        uint32_t ltr = 0;
        uint32_t sqr1 = 0;
        uint32_t sqr2 = 0;
        uint32_t sqr3 = 0;
        uint32_t jsqr = 0;
        std::array<uint32_t, 4> jdr{};
        uint32_t dr = 0;
        // Internal
        Picoseconds powered_at = 0; // when ADON went from 0 to 1
        Picoseconds cal_end = 0;    // CAL clears then (while CAL is set)
        Picoseconds rstcal_end = 0; // RSTCAL clears then (while set)
        bool dma_request = false;
        bool regular = false;  // the regular group has ranks left to convert
        int reg_next = 0;      // its next rank (0-based)
        int reg_left = 0;      // ranks left in this trigger's burst
        bool injected = false; // same for the injected group
        int inj_next = 0;
        int inj_left = 0;
        Group current = Group::None; // what the converter is doing now
        int current_rank = 0;
        Picoseconds conversion_end = 0; // when the current conversion ends
        bool unwatched = false;         // it runs without an event (see run_unwatched)
        uint32_t unwatched_hz = 0;      // the ADCCLK it runs at
    };
    const State& state() const { return s_; }
    Group converting() const { return s_.current; }

    // Brings conversions that run without events up to date: the board
    // calls it before an input changes. clock_changed(): ADCCLK may have
    // changed (after any RCC write).
    void sync();
    void clock_changed();
    // Channel of regular rank `rank` (0-based) and of injected rank `rank`.
    int regular_channel(int rank) const;
    int injected_channel(int rank) const;

private:
    uint32_t read_reg(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_cr1(uint32_t value);
    void write_cr2(uint32_t value);
    void settle();
    void power_down();
    void start_calibration(uint32_t bit);
    void trigger_regular(const char* how);
    void trigger_injected(const char* how);
    void restart(Group group);
    void start_next();
    void begin(Group group, int rank);
    void begin_at(Group group, int rank, Picoseconds start, uint32_t hz);
    void schedule_end();
    void stop_current();
    bool unwatched_allowed() const;
    void run_unwatched(Picoseconds now);
    void relax();
    void conversion_done();
    void finish_conversion();
    double channel_volts(int channel);
    void watchdog(int channel, uint16_t code, bool injected_group);
    int regular_length() const;
    int injected_length() const;
    uint32_t smp(int channel) const;
    uint32_t adcclk() const;
    void update();
    bool trigger_taken(const char* how, bool group_busy, const char* group);
    void guest_error(const std::string& text);
    // Writes of reserved bits: the chip ignores them (--strict=reserved
    // ends the run on them).
    void reserved_bits(const std::string& text);
    void unimplemented(const std::string& text);

    int instance_;
    std::string name_;
    VirtualClock& clock_;
    Diagnostics* diag_;
    State s_;
    VirtualClock::EventId event_ = 0;
    uint32_t told_hz_ = 0; // the last too-fast ADCCLK reported
    Line irq_;
    Line dma_;
};

} // namespace sim
