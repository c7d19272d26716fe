// The DAC on its own: the holding registers' alignments, what moves DOR
// (a write, a trigger, SWTRIG), the noise and triangle waves, DMA requests.
#include "sim/core/diagnostics.h"
#include "sim/periph/dac.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

constexpr uint32_t CR = 0x00, SWTRIGR = 0x04, DOR1 = 0x2C, DOR2 = 0x30;
constexpr uint32_t EN = 1, TEN = 4, DMAEN = 1u << 12;
constexpr uint32_t tsel(uint32_t code) {
    return code << 3;
}

struct DacModel : ::testing::Test {
    Diagnostics diag;
    Dac dac{&diag};
    int dma_requests[2] = {};
    void SetUp() override {
        diag.set_quiet(true);
        for (int ch = 0; ch < 2; ++ch)
            dac.dma_line(ch ? "CH2" : "CH1")->connect([this, ch](bool high) {
                dma_requests[ch] += high;
            });
    }
};

TEST_F(DacModel, HoldingRegisterAlignmentsReachTheOutputWithoutATrigger) {
    struct Case {
        uint32_t offset;
        unsigned size;
        uint32_t value;
        uint16_t dor1, dor2;
    };
    const Case cases[] = {
        {0x08, 4, 0xABC, 0xABC, 0},          // DHR12R1
        {0x0C, 2, 0xABC0, 0xABC, 0},         // DHR12L1
        {0x10, 1, 0xAB, 0xAB0, 0},           // DHR8R1: the 8 high bits
        {0x14, 4, 0x123, 0, 0x123},          // DHR12R2
        {0x20, 4, 0x04560123, 0x123, 0x456}, // DHR12RD: both
        {0x24, 4, 0x45601230, 0x123, 0x456}, // DHR12LD
        {0x28, 4, 0x4512, 0x120, 0x450},     // DHR8RD
    };
    dac.write(CR, 4, EN | (EN << 16));
    for (const Case& c : cases) {
        dac.write(0x08, 4, 0);
        dac.write(0x14, 4, 0);
        dac.write(c.offset, c.size, c.value);
        EXPECT_EQ(dac.read(DOR1, 4), c.dor1) << std::hex << c.offset;
        EXPECT_EQ(dac.read(DOR2, 4), c.dor2) << std::hex << c.offset;
    }
    // VREF+ x DOR / 4095 on the pin while enabled; nothing while off.
    dac.write(0x08, 4, 4095);
    EXPECT_DOUBLE_EQ(dac.volts(0), Dac::kVrefPlus);
    dac.write(CR, 4, 0);
    EXPECT_LT(dac.volts(0), 0.0);
}

TEST_F(DacModel, TriggersMoveTheHoldingRegisterAndAskTheDma) {
    dac.write(CR, 4, EN | TEN | tsel(0) | DMAEN | ((EN | TEN | tsel(7)) << 16));
    EXPECT_EQ(dac.trigger_source(0), 0);
    EXPECT_EQ(dac.trigger_source(1), 7);
    dac.write(0x08, 4, 100);
    dac.write(0x14, 4, 200);
    EXPECT_EQ(dac.output(0), 0u); // waits for its trigger
    dac.trigger(2);               // another source: nothing
    EXPECT_EQ(dac.output(0), 0u);
    dac.trigger(0);
    EXPECT_EQ(dac.output(0), 100u);
    EXPECT_EQ(dma_requests[0], 1);
    dac.write(SWTRIGR, 4, 2); // software trigger: no DMA request
    EXPECT_EQ(dac.output(1), 200u);
    EXPECT_EQ(dma_requests[1], 0);
    dac.write(SWTRIGR, 4, 1); // channel 1 is not on SWTRIG
    EXPECT_TRUE(diag.contains("SWTRIG1 while the software trigger is not selected"));
}

TEST_F(DacModel, NoiseAndTriangleWaves) {
    // Triangle of amplitude 7 (MAMP 2) on 1000: up to 1007, down to 1000.
    dac.write(CR, 4, EN | TEN | tsel(7) | (2u << 6) | (2u << 8));
    dac.write(0x08, 4, 1000);
    std::vector<uint32_t> tri;
    for (int i = 0; i < 16; ++i) {
        dac.write(SWTRIGR, 4, 1);
        tri.push_back(dac.output(0) - 1000);
    }
    EXPECT_EQ(tri, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}));
    // Noise (MAMP 11: all 12 bits): the LFSR from 0xAAA, x^12 + x^6 + x^4 +
    // x + 1, added to the holding register and taken to 12 bits.
    dac.write(CR, 4, EN | TEN | tsel(7) | (1u << 6) | (11u << 8));
    dac.write(0x08, 4, 0);
    uint16_t lfsr = 0xAAA;
    for (int i = 0; i < 20; ++i) {
        dac.write(SWTRIGR, 4, 1);
        EXPECT_EQ(dac.output(0), lfsr) << i;
        const unsigned in = (lfsr ^ (lfsr >> 1) ^ (lfsr >> 4) ^ (lfsr >> 6)) & 1u;
        lfsr = static_cast<uint16_t>((lfsr >> 1) | (in << 11));
    }
}

} // namespace
} // namespace sim
