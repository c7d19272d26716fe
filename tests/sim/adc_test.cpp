// The ADC on its own: conversion timing from ADCCLK and the sample times,
// codes and alignment, the start rules of CR2, calibration, the sequencers
// (scan, continuous, discontinuous, injected), DMA and interrupt lines, the
// analog watchdog and the internal channels.
#include "sim/board/board.h"
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/periph/adc.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace sim {
namespace {

using namespace adc_bits;

constexpr uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, JOFR1 = 0x14,
                   HTR = 0x24, LTR = 0x28, SQR1 = 0x2C, SQR2 = 0x30, SQR3 = 0x34, JSQR = 0x38,
                   JDR1 = 0x3C, DR = 0x4C;

class AdcTest : public ::testing::Test {
protected:
    VirtualClock clock{1'000'000'000}; // 1 ns steps
    Diagnostics diag;
    Adc adc{1, clock, &diag};
    uint32_t adc_hz = 14'000'000;
    std::array<double, 16> volts{};
    double die_c = 25.0;
    std::vector<uint32_t> dma_reads; // DR as the DMA read it
    bool dma_reads_dr = true;

    void SetUp() override {
        diag.set_quiet(true);
        adc.adc_clock_hz = [this] { return adc_hz; };
        adc.input = [this](int ch) { return volts[static_cast<size_t>(ch)]; };
        adc.die_temperature_c = [this] { return die_c; };
        // A DMA channel that is always ready: it reads DR on every request.
        adc.dma_line("ADC")->connect([this](bool level) {
            if (level && dma_reads_dr)
                dma_reads.push_back(adc.read(DR, 2));
        });
    }
    void w(uint32_t off, uint32_t v) { adc.write(off, 4, v); }
    uint32_t r(uint32_t off) { return adc.read(off, 4); }
    void run(Picoseconds dt) { clock.advance_time(dt); }
    // ADON from 0 to 1 and the stabilisation time.
    void power_up(uint32_t cr2 = 0) {
        w(CR2, cr2 | kAdon);
        run(Adc::kStabilisation);
    }
    void convert_once() { w(CR2, r(CR2) | kExttrig | kExtselSwstart | kSwstart); }
    bool eoc() { return r(SR) & kEoc; }
    bool error_mentions(const char* text) { return diag.contains(text); }
};

// RM0008: Tconv = sample time + 12.5 cycles; 1 us at 14 MHz with 1.5
// cycles. 12 MHz is 72 MHz PCLK2 / 6, 4 MHz the reset clocks (HSI / 2).
TEST_F(AdcTest, ConversionTakesSampleTimePlusTwelveAndAHalfCycles) {
    struct Case {
        uint32_t hz;
        uint32_t smp;
        Picoseconds expected;
    };
    const Case cases[] = {
        {14'000'000, 0, 1 * kMicrosecond},    {14'000'000, 7, 18 * kMicrosecond},
        {12'000'000, 0, 1'166'667},           {12'000'000, 7, 21 * kMicrosecond},
        {4'000'000, 3, 10'250 * kNanosecond}, {14'000'000, 4, 3'857'143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, SMP " << c.smp);
        EXPECT_EQ(Adc::conversion_time(c.hz, c.smp), c.expected);
        adc.reset();
        adc_hz = c.hz;
        w(SMPR1, c.smp << 12); // channel 14
        w(SQR3, 14);
        power_up();
        w(CR2, kAdon); // second ADON write: one conversion
        run(c.expected - kNanosecond);
        EXPECT_FALSE(eoc());
        EXPECT_TRUE(r(SR) & kStrt);
        run(kNanosecond);
        EXPECT_TRUE(eoc());
    }
}

// Each channel's sample time comes from its own field: SMPR2 holds channels
// 0..9 (SMPx at bits 3x), SMPR1 channels 10..17 (at bits 3(x - 10)). Every
// other field is set the other way, so a field read from the wrong place
// or offset gives the other time.
TEST_F(AdcTest, EachChannelsSampleTimeComesFromItsOwnField) {
    for (const int ch : {0, 9, 10, 15}) {
        for (const uint32_t smp : {7u, 0u}) {
            SCOPED_TRACE(testing::Message() << "channel " << ch << ", SMP " << smp);
            const uint32_t others = smp ? 0u : 7u;
            uint32_t smpr1 = 0, smpr2 = 0;
            for (int c = 0; c < 18; ++c) {
                const uint32_t v = c == ch ? smp : others;
                if (c < 10)
                    smpr2 |= v << (3 * c);
                else
                    smpr1 |= v << (3 * (c - 10));
            }
            adc.reset();
            adc_hz = 14'000'000;
            w(SMPR1, smpr1);
            w(SMPR2, smpr2);
            w(SQR3, static_cast<uint32_t>(ch));
            power_up();
            w(CR2, kAdon);
            const Picoseconds expected = smp ? 18 * kMicrosecond : kMicrosecond;
            run(expected - kNanosecond);
            EXPECT_FALSE(eoc());
            run(kNanosecond);
            EXPECT_TRUE(eoc());
        }
    }
}

TEST_F(AdcTest, CodesRoundToTheNearestLsbOfVrefAndAlign) {
    const std::pair<double, uint32_t> cases[] = {
        {0.0, 0},    {-0.2, 0},   {1.65, 2048}, {1.2, 1489},
        {3.3, 4095}, {3.6, 4095}, {0.0004, 0},  {0.0006, 1},
    };
    power_up();
    for (const auto& [v, code] : cases) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Adc::code(v), code);
        volts[0] = v;
        w(CR2, kAdon);
        run(kMicrosecond);
        EXPECT_EQ(r(DR), code);
        w(CR2, kAdon | kAlign);
        w(CR2, kAdon | kAlign);
        run(kMicrosecond);
        EXPECT_EQ(r(DR), code << 4);
        w(CR2, kAdon);
    }
}

// RM0008: a conversion starts when ADON is written 1 again and nothing else
// in CR2 changes, or on SWSTART with EXTTRIG and EXTSEL = 111.
TEST_F(AdcTest, StartRulesOfCr2) {
    volts[0] = 1.0;
    w(CR2, kAdon); // power-up only
    run(5 * kMicrosecond);
    EXPECT_FALSE(eoc());
    w(CR2, kAdon | kCont); // ADON again, but CONT changes too: no start
    run(5 * kMicrosecond);
    EXPECT_FALSE(eoc());
    w(CR2, kAdon);
    w(CR2, kAdon); // now it starts
    run(kMicrosecond);
    EXPECT_TRUE(eoc());
    EXPECT_EQ(r(DR), Adc::code(1.0));
    EXPECT_FALSE(eoc()); // reading DR cleared EOC

    // SWSTART without its trigger selected stays set; nothing converts.
    w(CR2, kAdon | kSwstart);
    EXPECT_TRUE(r(CR2) & kSwstart);
    run(5 * kMicrosecond);
    EXPECT_FALSE(eoc());
    EXPECT_TRUE(error_mentions("SWSTART set while SWSTART is not the selected"));
    w(CR2, kAdon | kExttrig | kExtselSwstart | kSwstart);
    EXPECT_FALSE(r(CR2) & kSwstart); // cleared as the conversion starts
    run(kMicrosecond);
    EXPECT_TRUE(eoc());

    // A timer trigger: the group waits for its edge (the board delivers it);
    // another source's edge, or the injected group's, starts nothing.
    w(CR2, kAdon | kExttrig | (4u << 17));
    EXPECT_EQ(adc.external_source(false), 4);
    EXPECT_EQ(adc.external_source(true), -1);
    (void)r(DR);
    adc.external_trigger(false, 3, "TIM2 CC2");
    adc.external_trigger(true, 4, "TIM3 CC4");
    run(5 * kMicrosecond);
    EXPECT_FALSE(eoc());
    adc.external_trigger(false, 4, "TIM3 TRGO");
    run(5 * kMicrosecond);
    EXPECT_TRUE(eoc());
    // EXTSEL 110 of ADC1 and ADC2 (EXTI line 11) is not modelled: said so.
    w(CR2, kAdon | kExttrig | (6u << 17));
    EXPECT_TRUE(diag.contains("EXTSEL = 110"));
}

TEST_F(AdcTest, ConversionAskedForDuringPowerUpWaitsForTstab) {
    w(CR2, kAdon);
    run(200 * kNanosecond);
    convert_once();
    EXPECT_TRUE(error_mentions("within tSTAB"));
    run(800 * kNanosecond + kMicrosecond - kNanosecond);
    EXPECT_FALSE(eoc());
    run(kNanosecond);
    EXPECT_TRUE(eoc());
}

TEST_F(AdcTest, CalibrationRunsItsDocumentedTimeAndLeavesItsCodeInDr) {
    // tCAL = 83 cycles: 5.93 us at 14 MHz.
    power_up();
    w(CR2, kAdon | kRstcal);
    EXPECT_TRUE(r(CR2) & kRstcal);
    run(200 * kNanosecond);
    EXPECT_FALSE(r(CR2) & kRstcal);
    w(CR2, kAdon | kCal);
    w(CR2, kAdon); // writing 0 does not stop it
    run(5'928 * kNanosecond);
    EXPECT_TRUE(r(CR2) & kCal);
    convert_once(); // not during calibration
    EXPECT_TRUE(error_mentions("during calibration"));
    run(2 * kNanosecond);
    EXPECT_FALSE(r(CR2) & kCal);
    EXPECT_EQ(r(DR), Adc::kCalibrationCode);
    EXPECT_FALSE(eoc());

    adc.reset();
    w(CR2, kCal); // converter off
    EXPECT_FALSE(r(CR2) & kCal);
    EXPECT_TRUE(error_mentions("CAL set while ADON = 0"));
}

// Scan of SQ1..SQ3 with DMA: one request per conversion, EOC at the end of
// the sequence; in continuous mode the sequence starts over until CONT is
// cleared.
TEST_F(AdcTest, ScanWithDmaAndContinuousMode) {
    volts[3] = 0.5;
    volts[7] = 1.0;
    volts[12] = 2.0;
    w(SQR1, 2u << 20);                  // L = 2: three conversions
    w(SQR3, 3 | (7 << 5) | (12 << 10)); // SQ1 = 3, SQ2 = 7, SQ3 = 12
    w(CR1, kScan);
    dma_reads_dr = false; // look at the request line first
    power_up(kDma);
    w(CR2, kAdon | kDma);
    run(kMicrosecond);
    EXPECT_TRUE(adc.dma_line("ADC")->level());
    EXPECT_FALSE(r(SR) & kEoc); // not the end of the sequence
    r(DR);
    EXPECT_FALSE(adc.dma_line("ADC")->level()); // reading DR answers it
    run(2 * kMicrosecond);
    EXPECT_TRUE(r(SR) & kEoc);
    EXPECT_EQ(r(DR), Adc::code(2.0));

    dma_reads_dr = true;
    w(SR, 0);
    w(CR2, kAdon | kDma | kCont);
    w(CR2, kAdon | kDma | kCont);
    run(6 * kMicrosecond);
    const uint32_t a = Adc::code(0.5), b = Adc::code(1.0), c = Adc::code(2.0);
    EXPECT_EQ(dma_reads, (std::vector<uint32_t>{a, b, c, a, b, c}));
    w(CR2, kAdon | kDma); // CONT cleared: the sequence in progress ends
    run(10 * kMicrosecond);
    EXPECT_EQ(dma_reads.size(), 9u);
}

// RM0008's example: DISCNUM = 2 (n = 3) on an eight-channel sequence: 3, 3,
// then 2 conversions and EOC, then the sequence again from the start.
TEST_F(AdcTest, DiscontinuousModeConvertsBurstsAndEndsTheSequenceOnce) {
    const int seq[8] = {0, 1, 2, 3, 6, 7, 9, 10};
    for (int i = 0; i < 8; ++i)
        volts[static_cast<size_t>(seq[i])] = 0.1 * (i + 1);
    w(SQR1, 7u << 20);
    w(SQR3, 0 | (1 << 5) | (2 << 10) | (3 << 15) | (6 << 20) | (7 << 25)); // SQ1..SQ6
    w(SQR2, 9 | (10 << 5));                                                // SQ7, SQ8
    w(CR1, kScan | kDiscen | (2u << 13));
    power_up();
    // The bursts end with SQ3, SQ6, SQ8 (and EOC), then SQ3 again.
    const double last[] = {0.3, 0.6, 0.8, 0.3};
    const Picoseconds length[] = {3, 3, 2, 3};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        w(SR, 0);
        convert_once();
        run(length[i] * kMicrosecond - kNanosecond);
        EXPECT_NE(r(DR), Adc::code(last[i]));
        run(kNanosecond);
        EXPECT_EQ((r(SR) & kEoc) != 0, i == 2);
        EXPECT_EQ(r(DR), Adc::code(last[i]));
        run(10 * kMicrosecond);
        EXPECT_EQ(adc.converting(), Adc::Group::None);
    }
}

// JL = 1: the sequencer converts JSQ3 then JSQ4 into JDR1 and JDR2, with
// their offsets subtracted and the sign extended; an injection during a
// regular conversion redoes that regular rank afterwards.
TEST_F(AdcTest, InjectedGroupOrderOffsetsAndInjection) {
    volts[5] = 1.0;
    volts[9] = 0.2;
    volts[1] = 3.0;
    w(JSQR, (1u << 20) | (5u << 10) | (9u << 15) | 2u); // JSQ1 = 2 is not converted
    w(JOFR1, 100);
    w(JOFR1 + 4, Adc::code(0.2) + 5);
    w(CR1, kScan | kJeocie);
    w(SQR3, 1);
    power_up(kJexttrig | kJextselJswstart);
    w(CR2, kAdon | kJexttrig | kJextselJswstart); // regular conversion of channel 1
    run(500 * kNanosecond);
    w(CR2, kAdon | kJexttrig | kJextselJswstart | kJswstart); // injection
    EXPECT_EQ(adc.converting(), Adc::Group::Injected);
    run(2 * kMicrosecond);
    EXPECT_TRUE(r(SR) & kJeoc);
    EXPECT_TRUE(adc.irq_line("")->level());
    EXPECT_FALSE(r(SR) & kEoc);
    EXPECT_EQ(r(JDR1), Adc::code(1.0) - 100u);
    EXPECT_EQ(r(JDR1 + 4), 0xFFFBu); // -5, sign-extended through bits 15:12
    run(kMicrosecond);               // the interrupted regular rank, converted again in full
    EXPECT_TRUE(r(SR) & kEoc);
    EXPECT_EQ(r(DR), Adc::code(3.0));

    // Left alignment of an injected result: sign and 12 bits in 15:3.
    w(SR, 0);
    w(CR2, kAdon | kAlign | kJexttrig | kJextselJswstart | kJswstart);
    run(2 * kMicrosecond);
    EXPECT_EQ(r(JDR1 + 4), 0xFFD8u); // -5 << 3
}

// JAUTO: the injected group follows every regular group on its own.
TEST_F(AdcTest, AutoInjectionFollowsTheRegularGroup) {
    volts[4] = 2.5;
    w(JSQR, 4u << 15); // JL = 0: JSQ4
    w(CR1, kJauto);
    power_up();
    w(CR2, kAdon);
    run(kMicrosecond);
    EXPECT_TRUE(r(SR) & kEoc);
    EXPECT_FALSE(r(SR) & kJeoc);
    run(kMicrosecond);
    EXPECT_TRUE(r(SR) & kJeoc);
    EXPECT_EQ(r(JDR1), Adc::code(2.5));
}

TEST_F(AdcTest, RewritingTheSequenceRestartsTheGroup) {
    volts[2] = 1.5;
    power_up();
    w(CR2, kAdon); // channel 0
    run(600 * kNanosecond);
    w(SQR3, 2);
    run(999 * kNanosecond);
    EXPECT_FALSE(eoc()); // restarted at 600 ns, with the new channel
    run(kNanosecond);
    EXPECT_EQ(r(DR), Adc::code(1.5));
}

// AWD: below LTR or above HTR, on the raw code; with AWDSGL only on AWDCH.
TEST_F(AdcTest, AnalogWatchdogWindowAndChannelSelection) {
    w(LTR, 1000);
    w(HTR, 3000);
    w(SQR3, 6);
    power_up();
    struct Case {
        uint32_t cr1;
        bool left;
        double v;
        bool awd;
    };
    const Case cases[] = {
        {kAwden, false, 1.0, false},               // 1241: inside
        {kAwden, false, 0.5, true},                // 621: below
        {kAwden, false, 3.0, true},                // 3724: above
        {kAwden | kAwdsgl | 6, false, 3.0, true},  // the guarded channel
        {kAwden | kAwdsgl | 5, false, 3.0, false}, // another channel
        {kJawden, false, 3.0, false},              // injected group only
        {kAwden, true, 1.0, false},                // 1241, not 1241 << 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cr1 << " " << c.v);
        volts[6] = c.v;
        w(SR, 0);
        w(CR1, c.cr1 | kAwdie);
        w(CR2, (r(CR2) & ~kAlign) | (c.left ? kAlign : 0));
        convert_once();
        run(kMicrosecond);
        EXPECT_EQ((r(SR) & kAwd) != 0, c.awd);
        EXPECT_EQ(adc.irq_line("")->level(), c.awd);
    }
}

// Channel 16 follows the die temperature (V25 = 1.43 V, falling 4.3 mV per
// degree), channel 17 is VREFINT; both need TSVREFE, and exist on ADC1 only.
TEST_F(AdcTest, InternalChannelsOfAdc1) {
    const std::pair<double, double> temps[] = {{25.0, 1.43}, {85.0, 1.172}, {-20.0, 1.6235}};
    w(SMPR1, 7u << 18); // channel 16: 239.5 cycles (17.1 us)
    w(SQR3, 16);
    power_up(kTsvrefe);
    for (const auto& [t, v] : temps) {
        SCOPED_TRACE(t);
        die_c = t;
        w(CR2, kAdon | kTsvrefe);
        run(18 * kMicrosecond);
        EXPECT_EQ(r(DR), Adc::code(v));
    }
    w(SQR3, 17);
    w(CR2, kAdon | kTsvrefe);
    run(kMicrosecond);
    EXPECT_EQ(r(DR), 1489u);

    w(CR2, kAdon); // TSVREFE cleared: the sensor is off
    w(CR2, kAdon);
    run(kMicrosecond);
    EXPECT_EQ(r(DR), 0u);
    EXPECT_TRUE(error_mentions("TSVREFE = 0"));

    Adc adc2{2, clock, &diag};
    adc2.write(SQR3, 4, 16);
    adc2.write(CR2, 4, kAdon);
    run(kMicrosecond);
    adc2.write(CR2, 4, kAdon);
    run(20 * kMicrosecond);
    EXPECT_TRUE(adc2.read(SR, 4) & kEoc);
    EXPECT_EQ(adc2.read(DR, 4), 0u); // tied to VSS
    EXPECT_EQ(adc2.dma_line("ADC"), nullptr);
}

TEST_F(AdcTest, ResetAndPowerDownAbandonTheConversion) {
    power_up();
    w(CR2, kAdon | kCont);
    w(CR2, kAdon | kCont);
    run(500 * kNanosecond);
    w(CR2, kCont); // ADON = 0
    run(5 * kMicrosecond);
    EXPECT_FALSE(eoc());
    EXPECT_EQ(adc.converting(), Adc::Group::None);

    power_up(kCont);
    w(CR2, kAdon | kCont);
    run(500 * kNanosecond);
    adc.reset();
    run(5 * kMicrosecond);
    EXPECT_EQ(r(SR), 0u);
    EXPECT_EQ(r(CR2), 0u);
    EXPECT_EQ(r(HTR), 0x0FFFu);
}

TEST_F(AdcTest, AdcClockAboveFourteenMegahertzIsReported) {
    adc_hz = 36'000'000; // 72 MHz PCLK2 / 2
    power_up();
    w(CR2, kAdon);
    EXPECT_TRUE(error_mentions("above the converter's 14 MHz maximum"));
}

// Continuous conversions nobody watches run without events and are brought
// up to date when the ADC is accessed. Seen through the registers they must
// be the same as conversions with an event each: here the same sequence on
// two converters, one of them watched through EOCIE, read and cleared at
// irregular times while the sample times, the clock and the inputs change.
TEST_F(AdcTest, UnwatchedContinuousConversionsReadAsWatchedOnes) {
    Adc watched{3, clock, &diag};
    Adc unwatched{3, clock, &diag};
    std::array<double, 16> in{};
    in[1] = 0.3;
    in[2] = 1.1;
    in[10] = 2.9;
    for (Adc* a : {&watched, &unwatched}) {
        a->adc_clock_hz = [this] { return adc_hz; };
        a->input = [&in](int ch) { return in[static_cast<size_t>(ch)]; };
        a->write(SMPR2, 4, 3u << 3); // channel 1: 28.5 cycles
        a->write(SMPR1, 4, 1u << 0); // channel 10: 7.5 cycles
        a->write(SQR1, 4, 2u << 20);
        a->write(SQR3, 4, 1 | (2 << 5) | (10 << 10));
        a->write(CR2, 4, kAdon | kCont);
    }
    watched.write(CR1, 4, kScan | kEocie);
    unwatched.write(CR1, 4, kScan);
    run(Adc::kStabilisation);
    for (Adc* a : {&watched, &unwatched})
        a->write(CR2, 4, kAdon | kCont);
    EXPECT_FALSE(watched.state().unwatched);
    EXPECT_TRUE(unwatched.state().unwatched);

    uint32_t seed = 12345;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        seed = seed * 1103515245u + 12345u;
        run((seed >> 8) % 40'000 * kNanosecond + (step % 7 == 0 ? 3 * kMillisecond : 0));
        const uint32_t what = (seed >> 20) % 8;
        EXPECT_EQ(unwatched.read(SR, 4), watched.read(SR, 4));
        if (what == 0) {
            EXPECT_EQ(unwatched.read(DR, 4), watched.read(DR, 4));
        }
        if (what == 1)
            for (Adc* a : {&watched, &unwatched})
                a->write(SR, 4, 0);
        if (what == 2)
            for (Adc* a : {&watched, &unwatched})
                a->write(SMPR2, 4, (seed >> 12) % 8 << 3);
        if (what == 3) {
            for (Adc* a : {&watched, &unwatched})
                a->sync();
            in[2] = ((seed >> 4) % 330) / 100.0;
        }
        if (what == 4) {
            adc_hz = adc_hz == 14'000'000 ? 12'000'000 : 14'000'000;
            for (Adc* a : {&watched, &unwatched})
                a->clock_changed();
        }
    }
    EXPECT_TRUE(unwatched.state().unwatched);
    watched.write(CR2, 4, kAdon);
    unwatched.write(CR2, 4, kAdon); // CONT cleared: the pass in progress finishes
    run(kMillisecond);
    EXPECT_EQ(unwatched.read(SR, 4), watched.read(SR, 4));
    EXPECT_EQ(unwatched.read(DR, 4), watched.read(DR, 4));
    EXPECT_EQ(unwatched.converting(), Adc::Group::None);
}

// On the board: the channels reach their pins, the potentiometer drives
// PC4, and a pin outside analog mode still converts (with a guest error).
class AdcBoardTest : public ::testing::Test {
protected:
    static BoardOptions quiet() {
        BoardOptions o;
        o.quiet = true;
        return o;
    }
    Board board{quiet()};

    void SetUp() override {
        // RCC_APB2ENR: GPIOA..G, ADC1, ADC2, ADC3.
        board.rcc().write(0x18, 4, (0x7Fu << 2) | (1u << 9) | (1u << 10) | (1u << 15));
    }

    uint32_t convert(int adc, int channel) {
        Adc& a = board.adc(adc);
        a.write(SQR3, 4, static_cast<uint32_t>(channel));
        if (!(a.read(CR2, 4) & kAdon)) {
            a.write(CR2, 4, kAdon);
            board.clock().advance_time(Adc::kStabilisation);
        }
        a.write(CR2, 4, kAdon);
        board.clock().advance_time(10 * kMicrosecond);
        return a.read(DR, 4);
    }
    void configure(char port, int pin, uint32_t cnf_mode, bool odr = false) {
        Gpio& g = board.gpio(port);
        const uint32_t reg = pin < 8 ? 0x00 : 0x04;
        const int shift = 4 * (pin % 8);
        g.write(reg, 4, (g.read(reg, 4) & ~(0xFu << shift)) | (cnf_mode << shift));
        g.write(0x10, 4, odr ? 1u << pin : 1u << (pin + 16));
    }
    bool complained(const std::string& mode) {
        return board.diagnostics().contains("(PC4) converted while the pin is " + mode +
                                            ", not analog input");
    }
};

TEST_F(AdcBoardTest, PotentiometerOnPc4InEachPinMode) {
    struct Case {
        uint32_t cnf_mode;
        bool odr;
        uint32_t code;
        const char* mode; // as the complaint names it; nullptr: none
    };
    board.set_pot_volts(2.0);
    const uint32_t pot = Adc::code(2.0);
    const Case cases[] = {
        {0x0, false, pot, nullptr},             // analog input
        {0x4, false, pot, "floating input"},    // the analog path is still there
        {0x8, true, pot, "input with pull-up"}, // the potentiometer is the stronger
        {0x3, true, 4095, "push-pull output"},  // an output overrides the wiper
        {0x3, false, 0, "push-pull output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cnf_mode);
        configure('C', 4, c.cnf_mode, c.odr);
        EXPECT_EQ(convert(1, 14), c.code);
        EXPECT_EQ(convert(2, 14), c.code); // the same pin on ADC2
        if (c.mode)
            EXPECT_TRUE(complained(c.mode));
        else
            EXPECT_TRUE(board.diagnostics().messages().empty());
    }
    configure('C', 4, 0x0);
    board.set_pot_volts(0.5);
    EXPECT_EQ(convert(1, 14), Adc::code(0.5));
}

TEST_F(AdcBoardTest, ChannelsReachTheirPins) {
    configure('A', 0, 0x0); // WAKEUP, pulled low on the board, high pressed
    EXPECT_EQ(convert(1, 0), 0u);
    board.set_button("wakeup", true);
    EXPECT_EQ(convert(1, 0), 4095u);
    configure('F', 6, 0x3, true); // LD1 lit: PF6 is ADC3 channel 4
    EXPECT_EQ(convert(3, 4), 4095u);
    board.set_pot_volts(2.0);
    configure('C', 4, 0x0);
    EXPECT_EQ(convert(3, 14), 0u); // ADC3 has no channel 14: VSS
}

} // namespace
} // namespace sim
