// Serial ports as firmware uses them: polled printf output, interrupt-driven
// echo, DMA transmission. The bytes that leave the board and their virtual
// times are checked against the programmed baud rate.
#include "probe_harness.h"

#include <string>
#include <vector>

namespace {

using sim::Picoseconds;
using ::testing::ElementsAre;

struct Frame {
    Picoseconds t;
    uint16_t bits;
};

std::string text_of(const std::vector<Frame>& frames) {
    std::string s;
    for (const auto& f : frames)
        s += static_cast<char>(f.bits);
    return s;
}

// 10 bits (8N1) of BRR bus-clock periods.
constexpr Picoseconds frame_ps(uint32_t brr, uint32_t hz) {
    return (10ull * brr * 1'000'000'000'000ull + hz / 2) / hz;
}

TEST(UsartProbe, PolledPrintfAt115200From72MHz) {
    auto b = probe::load("usart_hello");
    std::vector<Frame> out;
    b->on_serial_tx(1, [&](Picoseconds t, uint16_t bits) { out.push_back({t, bits}); });
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // PA9 floats until the transmitter takes it, then idles high.
    EXPECT_THAT(r.log, ElementsAre(0, 1));
    EXPECT_TRUE(b->pin_high('A', 9));
    EXPECT_EQ(text_of(out), "hello, world 42\n");
    // Polled on TXE, the frames follow each other without a gap: one frame
    // every 10 bits at 115200 baud (86.806 us).
    constexpr Picoseconds kFrame = frame_ps(0x271, 72'000'000);
    static_assert(kFrame == 86'805'556);
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(out[i].t - out[i - 1].t, kFrame) << "frame " << i;
}

TEST(UsartProbe, ReceiveInterruptEchoesEveryByte) {
    auto b = probe::load("usart_echo");
    std::vector<Frame> out;
    b->on_serial_tx(2, [&](Picoseconds t, uint16_t bits) { out.push_back({t, bits}); });
    b->run_for(2 * sim::kMillisecond);
    const Picoseconds sent = b->now();
    b->serial_send(2, "echo!\n");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(1, 6, 0)); // ready, six bytes, no overrun
    EXPECT_EQ(text_of(out), "echo!\n");
    // Byte i is in DR one frame after the previous one (9604 baud from the
    // 8 MHz PCLK1); its echo ends one frame later, plus the handler's time.
    constexpr Picoseconds kFrame = frame_ps(0x341, 8'000'000);
    for (size_t i = 0; i < out.size(); ++i) {
        const Picoseconds earliest = sent + static_cast<Picoseconds>(i + 2) * kFrame;
        EXPECT_GE(out[i].t, earliest) << "byte " << i;
        EXPECT_LE(out[i].t, earliest + 20 * sim::kMicrosecond) << "byte " << i;
    }
}

TEST(UsartProbe, DmaTransmitWithTransferCompleteInterrupt) {
    auto b = probe::load("usart_dma");
    std::vector<Frame> out;
    b->on_serial_tx(1, [&](Picoseconds t, uint16_t bits) { out.push_back({t, bits}); });
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // The DMA interrupt comes while the last two frames are still going out
    // (one in the shift register, one in DR); TC follows.
    EXPECT_THAT(r.log, ElementsAre(0xD4, 0, 2));
    EXPECT_EQ(text_of(out), "DMA to USART1\r\n");
    constexpr Picoseconds kFrame = frame_ps(0x45, 8'000'000);
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(out[i].t - out[i - 1].t, kFrame) << "frame " << i;
}

// The firmware times its own frames through GPIOA_IDR (625 core cycles a
// bit): the line low for 5 bits of 0xF0, 10 of a break, give or take one
// pass of its polling loop. Watching the pin, or running every pass of the
// loops, changes nothing the firmware sees.
TEST(UsartProbe, FirmwareReadsItsOwnFramesOnTheTxPin) {
    std::vector<uint32_t> logs[3];
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant == 0 ? "plain" : variant == 1 ? "PA9 watched" : "no fast-forward");
        sim::BoardOptions o;
        o.fast_forward = variant != 2;
        auto b = probe::load("usart_tx_pin", o);
        std::vector<std::pair<Picoseconds, bool>> line; // PA9's levels as they change
        if (variant == 1) {
            b->watch_pin('A', 9);
            b->on_pins([&](Picoseconds t, char port, uint16_t changed) {
                const bool high = b->pin_high('A', 9);
                if (port == 'A' && (changed & (1u << 9)) &&
                    (line.empty() || line.back().second != high))
                    line.push_back({t, high});
            });
        }
        const auto r = probe::run(*b);
        ASSERT_TRUE(r.done);
        ASSERT_EQ(r.log.size(), 2u);
        EXPECT_NEAR(r.log[0], 5 * 625, 24);
        EXPECT_NEAR(r.log[1], 10 * 625, 24);
        if (variant == 1) {
            // Idle high from the enable; 0xF0 low for 5 bits, the break for
            // 10, to the picosecond.
            ASSERT_EQ(line.size(), 5u);
            EXPECT_TRUE(line[0].second && !line[1].second && line[2].second);
            EXPECT_EQ(line[2].first - line[1].first, 43'402'778u);
            EXPECT_EQ(line[4].first - line[3].first, 86'805'556u);
        }
        logs[variant] = r.log;
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(logs[0], logs[2]);
}

} // namespace
