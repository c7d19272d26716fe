// ADC1 as probe programs see it: the potentiometer on PC4 by polling and by
// DMA, and the internal temperature sensor and reference.
#include "probe_harness.h"

#include "sim/periph/adc.h"

namespace {

using ::testing::Each;

bool adc_complaints(sim::Board& b) {
    for (const auto& m : b.diagnostics().messages())
        if (m.text.rfind("ADC", 0) == 0 && m.kind != sim::Diagnostics::Kind::Info)
            return true;
    return false;
}

TEST(AdcProbe, PotentiometerByPollingAndByDma) {
    for (const double volts : {0.0, 0.8, 1.65, 3.3}) {
        SCOPED_TRACE(volts);
        auto b = probe::load("adc_pot");
        b->set_pot_volts(volts);
        const auto r = probe::run(*b);
        ASSERT_TRUE(r.done);
        const uint32_t code = sim::Adc::code(volts);
        ASSERT_EQ(r.log.size(), 11u);
        EXPECT_EQ(r.log[0], code);
        EXPECT_EQ(r.log[1], 0u); // reading DR cleared EOC
        EXPECT_THAT(std::vector<uint32_t>(r.log.begin() + 2, r.log.begin() + 10), Each(code));
        EXPECT_EQ(r.log[10], 0u); // all eight transfers made
        EXPECT_FALSE(adc_complaints(*b));
    }
}

// The probe's own conversion of the sensor voltage lands within a few
// tenths of a degree of the temperature the board's sensor is given.
TEST(AdcProbe, TemperatureSensorFollowsTheBoardTemperature) {
    for (const double celsius : {25.0, 85.0, -20.0}) {
        SCOPED_TRACE(celsius);
        sim::BoardOptions options;
        options.sensor.temperature_c = celsius;
        auto b = probe::load("adc_temp", options);
        const auto r = probe::run(*b);
        ASSERT_TRUE(r.done);
        ASSERT_EQ(r.log.size(), 3u);
        EXPECT_EQ(r.log[0], sim::Adc::code(sim::Adc::sensor_volts(celsius)));
        EXPECT_EQ(r.log[1], sim::Adc::code(1.20));
        EXPECT_NEAR(static_cast<int32_t>(r.log[2]), celsius * 10, 5);
        EXPECT_FALSE(adc_complaints(*b));
    }
}

} // namespace

namespace {

// The converters started by timers: TIM3's TRGO every millisecond, TIM1's
// CC1 event (OC1REF rising in PWM mode) every 300 us.
TEST(AdcProbe, TimerTriggersPaceTheConversions) {
    auto b = probe::load("adc_timer_trigger");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    ASSERT_EQ(r.log.size(), 5u);
    EXPECT_EQ(r.log[0], 5u);    // the fifth ended the wait
    EXPECT_EQ(r.log[1], 8000u); // 1 ms at 8 MHz between two conversions
    EXPECT_EQ(r.log[2], 16u);   // ADC2 at 0.3 ms, 0.6 ms ... 4.8 ms
    EXPECT_EQ(r.log[3], 2400u);
    EXPECT_NEAR(static_cast<double>(r.log[4]), 2048, 2); // RV1 at 1.65 V
    EXPECT_TRUE(b->diagnostics().messages().empty());
}

} // namespace
