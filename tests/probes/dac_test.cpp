// The DAC as a probe program sees it, and on its pin.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(DacProbe, SoftwareTriggerTriangleAndATableByDma) {
    auto b = probe::load("dac_wave");
    ASSERT_TRUE(b->run_to("table_started"));
    const sim::Picoseconds start = b->now();
    // Each TRGO of TIM6 (every 100 us) moves the holding register to the
    // output and asks the DMA for the next sample of the table.
    std::vector<uint32_t> seen;
    for (int k = 1; k <= 6; ++k) {
        b->run_until(start + k * 100 * sim::kMicrosecond + 50 * sim::kMicrosecond);
        seen.push_back(b->dac().output(0));
    }
    // The first TRGO finds the holding register at 0 and fetches 0; then
    // 1000, 2000, 3000, 0, 1000 ...
    EXPECT_THAT(seen, ElementsAre(0, 0, 1000, 2000, 3000, 0));
    EXPECT_NEAR(b->pin_volts('A', 4), 0.0, 1e-9);
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    ASSERT_EQ(r.log.size(), 8u);
    EXPECT_EQ(r.log[0], 0u);                             // DHR written, no trigger yet
    EXPECT_EQ(r.log[1], 1000u);                          // SWTRIG moved it
    EXPECT_NEAR(static_cast<double>(r.log[2]), 1000, 2); // ADC1 on the same pin
    EXPECT_EQ(std::vector<uint32_t>(r.log.begin() + 3, r.log.end()),
              (std::vector<uint32_t>{101, 102, 103, 102, 101})); // triangle, amplitude 3
    EXPECT_TRUE(b->diagnostics().messages().empty());
}

} // namespace
