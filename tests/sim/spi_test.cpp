// SPI master: baud rates, the TXE/RXNE/BSY sequence of full-duplex frames,
// overrun, bit order, the floating MISO line, mode faults, the hardware CRC,
// DMA streaming, and the one-directional modes.
#include "sim/periph/spi.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace sim {
namespace {

using namespace spi_bits;

constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14,
                   TXCRCR = 0x18;
constexpr uint16_t kMaster = kMstr | kSsm | kSsi; // software NSS held high

struct ScriptedDevice : SpiDevice {
    std::vector<SpiFrame> frames;
    std::deque<uint16_t> replies; // driven on every bit; empty: 0x00
    bool echo = false;            // answer each frame with itself
    uint16_t driven = 0xFFFF;
    SpiReply exchange(const SpiFrame& f) override {
        frames.push_back(f);
        uint16_t v = 0;
        if (echo) {
            v = f.mosi;
        } else if (!replies.empty()) {
            v = replies.front();
            replies.pop_front();
        }
        return {v, driven};
    }
};

struct SpiMaster : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    Spi spi{"SPI1", clock, &diag};
    ScriptedDevice device;
    uint32_t pclk = 72'000'000;
    std::vector<Picoseconds> frame_ends;
    void SetUp() override {
        diag.set_quiet(true);
        spi.pclk_hz = [this] { return pclk; };
        spi.attach(&device);
        spi.on_frame = [this](Picoseconds t, uint16_t, uint16_t) { frame_ends.push_back(t); };
    }
    uint16_t sr() { return static_cast<uint16_t>(spi.read(SR, 2)); }
    void enable(uint16_t cr1) { spi.write(CR1, 2, cr1 | kSpe); }
    // Runs the virtual clock to `t` after the start (whole cycles: 13.9 ns).
    void run_to(Picoseconds t) {
        if (t > clock.now())
            clock.advance_time(t - clock.now());
    }
};

TEST_F(SpiMaster, BaudRateIsPclkOverTwoToTheBrPlusOne) {
    struct Case {
        uint32_t pclk;
        unsigned br;
        bool sixteen;
        uint32_t sck_hz;
        Picoseconds frame;
    };
    const Case cases[] = {
        {72'000'000, 0, false, 36'000'000, 222'222}, // SPI1 on PCLK2, fastest
        {72'000'000, 1, false, 18'000'000, 444'444},
        {72'000'000, 2, true, 9'000'000, 1'777'777}, // 16-bit frames
        {72'000'000, 7, false, 281'250, 28'444'444}, // / 256
        {36'000'000, 0, false, 18'000'000, 444'444}, // SPI2/3 on PCLK1
        {36'000'000, 3, true, 2'250'000, 7'111'111},
        {8'000'000, 2, false, 1'000'000, 8'000'000}, // HSI, no PLL
    };
    for (const Case& c : cases) {
        pclk = c.pclk;
        spi.reset();
        device.frames.clear();
        frame_ends.clear();
        enable(kMaster | static_cast<uint16_t>(c.br << 3) | (c.sixteen ? kDff : 0));
        const Picoseconds start = clock.now();
        spi.write(DR, 2, 0x5A);
        EXPECT_EQ(spi.frame_time(), c.frame) << c.pclk << " BR " << c.br;
        run_to(start + c.frame + kMicrosecond);
        ASSERT_EQ(device.frames.size(), 1u);
        EXPECT_EQ(device.frames[0].sck_hz, c.sck_hz);
        EXPECT_EQ(device.frames[0].bits, c.sixteen ? 16u : 8u);
        ASSERT_EQ(frame_ends.size(), 1u);
        EXPECT_EQ(frame_ends[0] - start, c.frame) << c.pclk << " BR " << c.br;
    }
}

TEST_F(SpiMaster, FullDuplexFlagsAndBackToBackFrames) {
    device.replies = {0x11, 0x22};
    enable(kMaster); // BR 0: 222.2 ns a frame, 13.9 ns a bit
    EXPECT_EQ(sr(), kTxe);
    const Picoseconds t0 = clock.now();
    spi.write(DR, 1, 0xA5);
    EXPECT_EQ(sr(), kBsy); // in the TX buffer, the frame starting
    run_to(t0 + 20 * kNanosecond);
    EXPECT_EQ(sr(), kBsy | kTxe); // moved to the shift register
    spi.write(DR, 1, 0x3C);
    EXPECT_EQ(sr(), kBsy);
    run_to(t0 + 230 * kNanosecond);
    EXPECT_EQ(sr(), kBsy | kTxe | kRxne); // the second frame follows at once
    EXPECT_EQ(spi.read(DR, 2), 0x11u);
    EXPECT_EQ(sr(), kBsy | kTxe);
    run_to(t0 + 460 * kNanosecond);
    EXPECT_EQ(sr(), kTxe | kRxne);
    EXPECT_EQ(spi.read(DR, 2), 0x22u);
    ASSERT_EQ(device.frames.size(), 2u);
    EXPECT_EQ(device.frames[0].mosi, 0xA5);
    EXPECT_EQ(device.frames[1].mosi, 0x3C);
    EXPECT_EQ(device.frames[0].mode, 0u);
    const std::vector<Picoseconds> ends{t0 + 222'222, t0 + 444'444};
    EXPECT_EQ(frame_ends, ends);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
}

TEST_F(SpiMaster, OverrunKeepsTheFirstFrameUntilDrThenSrIsRead) {
    device.replies = {0x11, 0x22, 0x33};
    enable(kMaster);
    spi.write(CR2, 2, kErrIe);
    for (int i = 0; i < 2; ++i) {
        spi.write(DR, 1, i);
        run_to(clock.now() + kMicrosecond);
    }
    EXPECT_EQ(sr() & (kOvr | kRxne), kOvr | kRxne);
    EXPECT_TRUE(spi.irq_line("")->level());
    EXPECT_EQ(spi.read(DR, 2), 0x11u); // the frame that came in time
    EXPECT_EQ(sr() & kOvr, kOvr);      // this read completes the sequence...
    EXPECT_EQ(sr() & kOvr, 0);         // ...so the next one sees OVR cleared
    EXPECT_FALSE(spi.irq_line("")->level());
}

TEST_F(SpiMaster, LsbFirstTurnsTheWireOrderRound) {
    struct Case {
        bool sixteen;
        uint16_t data, wire, reply_wire, received;
    };
    const Case cases[] = {
        {false, 0x01, 0x80, 0x80, 0x01},
        {false, 0xC4, 0x23, 0x0F, 0xF0},
        {true, 0x0001, 0x8000, 0x0003, 0xC000},
    };
    for (const Case& c : cases) {
        spi.reset();
        device.frames.clear();
        device.replies = {c.reply_wire};
        enable(kMaster | kLsbFirst | (c.sixteen ? kDff : 0));
        spi.write(DR, 2, c.data);
        run_to(clock.now() + kMicrosecond);
        ASSERT_EQ(device.frames.size(), 1u);
        EXPECT_EQ(device.frames[0].mosi, c.wire);
        EXPECT_EQ(spi.read(DR, 2), c.received);
    }
}

TEST_F(SpiMaster, UndrivenMisoBitsReadThePinsIdleLevel) {
    bool pulled_up = false;
    spi.miso_idle_high = [&] { return pulled_up; };
    struct Case {
        bool sixteen;
        uint16_t reply, driven;
        bool pull_up;
        uint16_t received;
    };
    const Case cases[] = {
        {false, 0x5A, 0x00, false, 0x00},
        {false, 0x5A, 0x00, true, 0xFF},
        {false, 0x5A, 0xFF, true, 0x5A},
        {true, 0x1234, 0x00FF, true, 0xFF34},
    };
    for (const Case& c : cases) {
        spi.reset();
        device.replies = {c.reply};
        device.driven = c.driven;
        pulled_up = c.pull_up;
        enable(kMaster | (c.sixteen ? kDff : 0));
        spi.write(DR, 2, 0);
        run_to(clock.now() + 2 * kMicrosecond);
        EXPECT_EQ(spi.read(DR, 2), c.received) << std::hex << c.reply << " " << c.driven;
    }
}

TEST_F(SpiMaster, LowNssInMasterModeIsAModeFault) {
    bool nss_high = true;
    spi.nss_pin_high = [&] { return nss_high; };
    struct Case {
        const char* what;
        uint16_t cr1;
        uint16_t cr2;
        bool pin_high;
        bool fault;
    };
    const Case cases[] = {
        {"software NSS high", kMstr | kSsm | kSsi, 0, false, false},
        {"software NSS low", kMstr | kSsm, 0, true, true},
        {"NSS pin high", kMstr, 0, true, false},
        {"NSS pin low", kMstr, 0, false, true},
        {"NSS an output", kMstr, kSsoe, false, false},
    };
    for (const Case& c : cases) {
        spi.reset();
        nss_high = c.pin_high;
        spi.write(CR2, 2, c.cr2);
        enable(c.cr1);
        EXPECT_EQ((sr() & kModf) != 0, c.fault) << c.what;
        EXPECT_EQ((spi.read(CR1, 2) & (kSpe | kMstr)) == 0, c.fault) << c.what;
    }
    // Cleared by a read of SR that sees it and a write of CR1.
    EXPECT_EQ(sr() & kModf, 0);
    spi.reset();
    enable(kMstr | kSsm);
    spi.write(CR1, 2, kMaster);
    EXPECT_EQ(sr() & kModf, kModf) << "a CR1 write without the SR read first";
    spi.write(CR1, 2, kMaster);
    EXPECT_EQ(sr() & kModf, 0);
    EXPECT_TRUE(diag.contains("mode fault"));
}

// The CRC the hardware computes is the plain MSB-first CRC from 0: over
// "123456789" in 8-bit frames with polynomial 0x07 it is the published check
// value 0xF4 (CRC-8/SMBUS); over "12345678" in 16-bit frames with 0x8005 it
// is 0x95FD (CRC-16/UMTS, whose check value 0xFEE8 over "123456789" the
// same reference reproduces).
TEST_F(SpiMaster, CrcOverFramesThenTheCrcPhase) {
    struct Case {
        bool sixteen;
        uint16_t polynomial;
        std::vector<uint16_t> frames;
        uint16_t crc;
    };
    const Case cases[] = {
        {false, 0x07, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xF4},
        {true, 0x8005, {0x3132, 0x3334, 0x3536, 0x3738}, 0x95FD},
    };
    for (const Case& c : cases) {
        spi.reset();
        device.frames.clear();
        device.echo = true;
        spi.write(CRCPR, 2, c.polynomial);
        enable(kMaster | kCrcEn | (c.sixteen ? kDff : 0));
        for (size_t i = 0; i < c.frames.size(); ++i) {
            spi.write(DR, 2, c.frames[i]);
            if (i + 1 == c.frames.size())
                spi.write(CR1, 2, spi.read(CR1, 2) | kCrcNext); // right after the last data
            run_to(clock.now() + spi.frame_time() + 50 * kNanosecond);
            spi.read(DR, 2);
        }
        run_to(clock.now() + spi.frame_time()); // the CRC frame
        EXPECT_EQ(spi.read(TXCRCR, 2), c.crc);
        EXPECT_EQ(spi.read(RXCRCR, 2), c.crc);
        ASSERT_EQ(device.frames.size(), c.frames.size() + 1);
        EXPECT_EQ(device.frames.back().mosi, c.crc); // the CRC went out
        EXPECT_EQ(spi.read(CR1, 2) & kCrcNext, 0);
        EXPECT_EQ(sr() & (kCrcErr | kRxne | kBsy), kRxne); // the matching CRC came back
        EXPECT_EQ(spi.read(DR, 2), c.crc);
    }
    // A CRC that does not match what was received.
    spi.reset();
    device.echo = false;
    device.replies = {0x12, 0x00};
    enable(kMaster | kCrcEn);
    spi.write(DR, 1, 0x55);
    spi.write(CR1, 2, spi.read(CR1, 2) | kCrcNext);
    run_to(clock.now() + 3 * spi.frame_time());
    EXPECT_EQ(sr() & kCrcErr, kCrcErr);
    spi.write(SR, 2, static_cast<uint16_t>(~kCrcErr));
    EXPECT_EQ(sr() & kCrcErr, 0);
}

// The DMA answers a request by writing or reading DR at once; a frame after
// frame stream must re-raise the requests and leave no gaps on the wire.
TEST_F(SpiMaster, DmaStreamsFramesWithoutGaps) {
    const std::vector<uint8_t> out{1, 2, 3, 4, 5};
    std::vector<uint16_t> in;
    size_t next = 0;
    spi.dma_line("TX")->connect([&](bool level) {
        if (level && next < out.size())
            spi.write(DR, 1, out[next++]);
    });
    spi.dma_line("RX")->connect([&](bool level) {
        if (level)
            in.push_back(static_cast<uint16_t>(spi.read(DR, 1)));
    });
    device.echo = true;
    enable(kMaster | (1u << 3)); // BR 1: 444.4 ns a frame
    const Picoseconds t0 = clock.now();
    spi.write(CR2, 2, kRxDmaEn | kTxDmaEn);
    run_to(t0 + 10 * kMicrosecond);
    EXPECT_EQ(in, std::vector<uint16_t>(out.begin(), out.end()));
    ASSERT_EQ(frame_ends.size(), out.size());
    for (size_t i = 0; i < frame_ends.size(); ++i)
        EXPECT_EQ(frame_ends[i] - t0, (i + 1) * spi.frame_time()) << "frame " << i;
    EXPECT_EQ(sr() & (kOvr | kBsy), 0);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
}

TEST_F(SpiMaster, InterruptLineFollowsFlagsAndEnables) {
    Line& irq = *spi.irq_line("");
    EXPECT_EQ(spi.irq_line("TX"), nullptr);
    spi.write(CR2, 2, kTxeIe);
    EXPECT_TRUE(irq.level()); // TXE at reset
    enable(kMaster);
    spi.write(DR, 1, 0);
    EXPECT_FALSE(irq.level());
    spi.write(CR2, 2, kRxneIe);
    run_to(clock.now() + kMicrosecond);
    EXPECT_TRUE(irq.level());
    spi.read(DR, 1);
    EXPECT_FALSE(irq.level());
}

TEST_F(SpiMaster, ReceiveOnlyClocksUntilDisabled) {
    device.replies = {0x10, 0x20, 0x30, 0x40};
    const Picoseconds t0 = clock.now();
    enable(kMaster | kRxOnly);
    run_to(t0 + 3 * spi.frame_time() + 10 * kNanosecond);
    ASSERT_EQ(device.frames.size(), 3u);
    EXPECT_EQ(device.frames[0].mosi, 0); // MOSI is not driven
    EXPECT_EQ(sr() & kOvr, kOvr);        // nobody read DR
    EXPECT_EQ(spi.read(DR, 1), 0x10u);
    spi.write(CR1, 2, kMaster | kRxOnly); // SPE = 0: the way to stop
    run_to(clock.now() + 10 * spi.frame_time());
    EXPECT_EQ(device.frames.size(), 3u);
    EXPECT_FALSE(diag.contains("disabled while a frame"));
}

TEST_F(SpiMaster, TransmitOnlyBidirectionalReceivesNothing) {
    device.replies = {0x77};
    enable(kMaster | kBidiMode | kBidiOe);
    spi.write(DR, 1, 0x42);
    run_to(clock.now() + kMicrosecond);
    ASSERT_EQ(device.frames.size(), 1u);
    EXPECT_EQ(device.frames[0].mosi, 0x42);
    EXPECT_EQ(sr(), kTxe);
}

TEST_F(SpiMaster, CuttingAFrameAndSlaveModeAreReported) {
    enable(kMaster);
    spi.write(DR, 1, 0x42);
    spi.write(CR1, 2, kMaster); // SPE = 0 with the frame on the wire
    run_to(clock.now() + kMicrosecond);
    EXPECT_TRUE(device.frames.empty());
    EXPECT_EQ(sr() & kBsy, 0);
    EXPECT_TRUE(diag.contains("disabled while a frame was on the wire"));
    spi.reset();
    enable(kSsm | kSsi); // MSTR = 0
    spi.write(DR, 1, 0x42);
    run_to(clock.now() + kMicrosecond);
    EXPECT_TRUE(device.frames.empty());
    EXPECT_TRUE(diag.contains("slave mode is not modelled"));
}

} // namespace
} // namespace sim
