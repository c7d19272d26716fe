// I2S master transmit on SPI2: the sample rate from I2SPR and the data
// length, the samples rebuilt from the half-words of each standard, CHSIDE
// and TXE fed by a DMA request, and an underrun.
#include "sim/periph/spi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t SR = 0x08, DR = 0x0C, CR2 = 0x04, I2SCFGR = 0x1C, I2SPR = 0x20;
constexpr uint16_t kMod = 1u << 11, kEnable = 1u << 10, kMasterTx = 2u << 8;
constexpr uint16_t kMckoe = 1u << 9, kOdd = 1u << 8;

struct Frame {
    Picoseconds t;
    I2sFormat fmt;
    std::vector<int32_t> s;
};

struct I2sTest : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    Spi spi{"SPI2", clock, &diag};
    std::vector<Frame> frames;
    std::vector<uint16_t> feed; // what the "DMA" writes, in order
    size_t fed = 0;
    std::vector<int> sides; // CHSIDE at each write
    void SetUp() override {
        diag.set_quiet(true);
        spi.i2s_clock_hz = [] { return 72'000'000u; };
        spi.on_audio_frame = [this](Picoseconds t, const I2sFormat& f, const int32_t* s,
                                    unsigned n) {
            frames.push_back({t, f, {s, s + n}});
        };
        // A DMA channel serving the TX request: one half-word per request.
        spi.dma_line("TX")->connect([this](bool high) {
            if (high && fed < feed.size()) {
                sides.push_back((spi.read(SR, 2) >> 2) & 1);
                spi.write(DR, 2, feed[fed++]);
            }
        });
    }
    void configure(uint16_t cfg, uint16_t pr) {
        spi.write(I2SPR, 2, pr);
        spi.write(I2SCFGR, 2, kMod | kMasterTx | cfg);
        spi.write(CR2, 2, 1u << 1); // TXDMAEN
        spi.write(I2SCFGR, 2, kMod | kMasterTx | cfg | kEnable);
    }
};

struct RateCase {
    const char* what;
    uint16_t cfg; // CHLEN, DATLEN
    uint16_t pr;
    double fs;
};

TEST_F(I2sTest, SampleRateFollowsI2sprAndTheFrameTimesAgree) {
    const RateCase cases[] = {
        {"MCLK, 16-bit, I2SDIV 3", 0, kMckoe | 3, 72e6 / (256.0 * 6)},
        {"MCLK, 24-bit, I2SDIV 3 ODD", 1u << 1, kMckoe | kOdd | 3, 72e6 / (256.0 * 7)},
        {"no MCLK, 16-bit channel, I2SDIV 23 ODD", 0, kOdd | 23, 72e6 / (32.0 * 47)},
        {"no MCLK, 16-bit data in 32-bit channel", 1, kOdd | 11, 72e6 / (64.0 * 23)},
        {"no MCLK, 32-bit", 2u << 1, 12, 72e6 / (64.0 * 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frames.clear();
        spi.reset();
        feed.assign(400, 0x1111);
        fed = 0;
        configure(c.cfg, c.pr);
        EXPECT_NEAR(spi.i2s_format().sample_rate_hz, c.fs, 1e-6);
        clock.advance_time(static_cast<Picoseconds>(20.5 / c.fs * 1e12));
        ASSERT_GE(frames.size(), 20u);
        const double period = static_cast<double>(frames[19].t - frames[9].t) / 10 / 1e12;
        EXPECT_NEAR(1 / period, c.fs, c.fs * 1e-6);
        EXPECT_NEAR(frames[0].fmt.sample_rate_hz, c.fs, 1e-6);
    }
}

struct DataCase {
    const char* what;
    uint16_t cfg;
    std::vector<uint16_t> writes;
    unsigned bits, channels;
    std::vector<int32_t> samples; // of the first frame
};

TEST_F(I2sTest, SamplesOfEachStandardAndLength) {
    const uint16_t msb = 1u << 4, lsb = 2u << 4, pcm = 3u << 4;
    const DataCase cases[] = {
        {"Philips 16", 0, {0x1234, 0xFEDC}, 16, 2, {0x1234, -292}},
        {"MSB 24", msb | (1u << 1), {0x1234, 0x5600, 0xFFFF, 0xFE00}, 24, 2, {0x123456, -2}},
        {"Philips 24", 1u << 1, {0x8000, 0x0100, 0x0000, 0x0100}, 24, 2, {-8388607, 1}},
        {"LSB 24", lsb | (1u << 1), {0x0012, 0x3456, 0x00FF, 0xFFFE}, 24, 2, {0x123456, -2}},
        {"Philips 32", 2u << 1, {0x1234, 0x5678, 0x8000, 0x0000}, 32, 2, {0x12345678, INT32_MIN}},
        {"16 in a 32-bit channel", 1, {0x7FFF, 0x8000}, 16, 2, {32767, -32768}},
        {"PCM short 16: one channel", pcm, {100, 200}, 16, 1, {100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frames.clear();
        spi.reset();
        feed = c.writes;
        fed = 0;
        configure(c.cfg, 4);
        clock.advance_time(static_cast<Picoseconds>(1.5 / spi.i2s_format().sample_rate_hz * 1e12));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].fmt.data_bits, c.bits);
        EXPECT_EQ(frames[0].fmt.channels, c.channels);
        EXPECT_EQ(frames[0].s, c.samples);
    }
}

TEST_F(I2sTest, ChsideNamesTheChannelToWriteAndUnderrunRepeats) {
    // 24-bit: left high, left low, right high, right low; CHSIDE is read
    // before each write the DMA makes after the first.
    feed = {0x0001, 0x0000, 0x0002, 0x0000, 0x0003, 0x0000, 0x0004, 0x0000};
    configure(1u << 1, 4);
    clock.advance_time(static_cast<Picoseconds>(3.5 / spi.i2s_format().sample_rate_hz * 1e12));
    EXPECT_EQ(sides, (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1}));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].s, (std::vector<int32_t>{0x100, 0x200}));
    EXPECT_EQ(frames[1].s, (std::vector<int32_t>{0x300, 0x400}));
    // The feed ran out: the last half-word (0x0000) goes out again.
    EXPECT_EQ(frames[2].s, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(diag.messages().size(), 1u);
    EXPECT_EQ(spi.read(SR, 2) & (1u << 3), 0u) << "no UDR in master mode";
    EXPECT_TRUE(spi.read(SR, 2) & (1u << 7)) << "BSY while the stream runs";
    spi.write(I2SCFGR, 2, kMod | kMasterTx | (1u << 1));
    EXPECT_EQ(spi.read(SR, 2) & (1u << 7), 0u);
}

} // namespace
} // namespace sim
