// The USART model on its own: baud-rate timing against worked figures, the
// transmit and receive flag sequences, parity, interrupts, DMA requests with
// the real DMA controller, and what is reported as unmodelled.
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/core/memory_port.h"
#include "sim/periph/dma.h"
#include "sim/periph/usart.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace sim {
namespace {

using namespace usart_bits;

constexpr uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14;
constexpr uint16_t kBrr115200At72 = 0x271;
constexpr Picoseconds kFrame115200 = 86'805'556; // 10 bits of 625 / 72 MHz
// Just before a due time: the clock steps in whole cycles of the 72 MHz core.
constexpr Picoseconds kEarly = 20'000;

// One USART with its bus clock, its transmitted frames collected.
struct Rig {
    explicit Rig(uint32_t bus = 72'000'000, Usart::Kind kind = Usart::Kind::Usart,
                 bool has_dma = true, const char* name = "USART1")
        : hz(bus), clock(72'000'000), u(name, kind, has_dma, clock, &diag) {
        diag.set_quiet(true);
        u.bus_hz = [this] { return hz; };
        u.on_frame = [this](Picoseconds t, uint16_t bits) { frames.push_back({t, bits}); };
        u.on_break = [this](Picoseconds t) { breaks.push_back(t); };
    }
    struct Frame {
        Picoseconds t;
        uint16_t bits;
    };
    uint32_t hz;
    VirtualClock clock;
    Diagnostics diag;
    Usart u;
    std::vector<Frame> frames;
    std::vector<Picoseconds> breaks;

    uint16_t sr() { return static_cast<uint16_t>(u.read(kSr, 2)); }
    uint16_t dr() { return static_cast<uint16_t>(u.read(kDr, 2)); }
    void put(uint16_t v) { u.write(kDr, 2, v); }
    bool irq() { return u.irq_line("")->level(); }
    // Configures and enables; returns the time of the enable.
    Picoseconds enable(uint16_t brr, uint16_t cr1 = kTe | kRe, uint16_t cr2 = 0, uint16_t cr3 = 0) {
        u.write(kBrr, 2, brr);
        u.write(kCr2, 2, cr2);
        u.write(kCr3, 2, cr3);
        u.write(kCr1, 2, cr1 | kUe);
        return clock.now();
    }
    // Runs to `t` (at least; whole CPU cycles).
    void run_to(Picoseconds t) {
        if (t > clock.now())
            clock.advance_time(t - clock.now());
    }
};

TEST(UsartTiming, FrameLengthFollowsBrrBusClockAndFormat) {
    struct Case {
        const char* name;
        uint32_t hz;
        uint16_t brr;
        uint16_t cr1;
        uint16_t cr2;
        Picoseconds frame;
    };
    const Case cases[] = {
        {"115200 8N1 from 72 MHz PCLK2", 72'000'000, 0x271, 0, 0, kFrame115200},
        {"9600 8N1 from 36 MHz PCLK1", 36'000'000, 0xEA6, 0, 0, 1'041'666'667},
        {"115200 from 8 MHz HSI, BRR 0x45 (115942 baud)", 8'000'000, 0x45, 0, 0, 86'250'000},
        {"57600 9 data bits 2 stop bits", 36'000'000, 0x271, kM, 2u << 12, 208'333'333},
        {"1.5 stop bits", 72'000'000, 0x271, 0, 3u << 12, 91'145'833},
        {"0.5 stop bits", 72'000'000, 0x271, 0, 1u << 12, 82'465'278},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(c.hz);
        const Picoseconds t0 = r.enable(c.brr, kTe | c.cr1, c.cr2);
        EXPECT_EQ(r.u.frame_time(), c.frame);
        r.put(0x55);
        // Enabling the transmitter sends an idle frame first; the data waits.
        r.run_to(t0 + c.frame - kEarly);
        EXPECT_FALSE(r.sr() & kTxe);
        r.run_to(t0 + c.frame);
        EXPECT_TRUE(r.sr() & kTxe);
        r.put(0xAA);
        r.run_to(t0 + 4 * c.frame);
        ASSERT_EQ(r.frames.size(), 2u);
        EXPECT_EQ(r.frames[0].t, t0 + 2 * c.frame);
        EXPECT_EQ(r.frames[1].t, t0 + 3 * c.frame); // back to back
        EXPECT_EQ(r.frames[0].bits, 0x55);
        EXPECT_EQ(r.frames[1].bits, 0xAA);
    }
}

TEST(UsartTiming, BusClockChangeAppliesFromTheNextFrame) {
    Rig r;
    const Picoseconds t0 = r.enable(kBrr115200At72, kTe);
    r.put('a');
    r.run_to(t0 + kFrame115200); // 'a' is on the line
    r.put('b');
    r.hz = 36'000'000; // APB2 prescaler changed
    r.run_to(t0 + 6 * kFrame115200);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].t, t0 + 2 * kFrame115200);
    EXPECT_EQ(r.frames[1].t, t0 + 2 * kFrame115200 + 173'611'111);
}

TEST(UsartTiming, NoBaudClockSendsNothingUntilBrrIsSet) {
    Rig r;
    r.enable(0, kTe);
    r.put('x');
    r.run_to(r.clock.now() + 10 * kFrame115200);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.diag.contains("no baud clock"));
    const Picoseconds t = r.clock.now();
    r.u.write(kBrr, 2, kBrr115200At72);
    r.run_to(t + 3 * kFrame115200);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].t, t + 2 * kFrame115200);
}

TEST(UsartTransmit, TxeAndTcFollowTheShiftRegisterAndTheClearingSequence) {
    Rig r;
    EXPECT_EQ(r.sr(), kTxe | kTc); // reset value 0x00C0
    EXPECT_FALSE(r.u.tx_pin_driven());
    const Picoseconds t0 = r.enable(kBrr115200At72, kTe);
    EXPECT_TRUE(r.u.tx_pin_driven()); // idle high on TX

    r.sr(); // read SR (TC seen), then write DR: TC clears
    r.put('x');
    EXPECT_EQ(r.sr() & (kTxe | kTc), 0);
    r.run_to(t0 + kFrame115200); // 'x' moved on to the shift register
    EXPECT_EQ(r.sr() & (kTxe | kTc), kTxe);
    r.put('y');
    EXPECT_EQ(r.sr() & kTxe, 0);
    r.run_to(t0 + 2 * kFrame115200); // 'x' out, 'y' moves on: no TC between them
    EXPECT_EQ(r.sr() & (kTxe | kTc), kTxe);
    r.run_to(t0 + 3 * kFrame115200);
    EXPECT_EQ(r.sr() & (kTxe | kTc), kTxe | kTc);
}

TEST(UsartTransmit, TcStaysWithoutTheSrReadAndClearsWhenWritten0) {
    Rig r;
    r.enable(kBrr115200At72, kTe);
    r.put('z'); // no SR read before: TC (set from reset) stays
    EXPECT_EQ(r.u.state().sr & (kTxe | kTc), kTc);
    r.u.write(kSr, 2, static_cast<uint16_t>(~kTc));
    EXPECT_EQ(r.sr() & (kTxe | kTc), 0) << "writing SR does not touch TXE";
}

TEST(UsartTransmit, BreakGoesOutAfterTheFrameAndClearsSbk) {
    Rig r;
    const Picoseconds t0 = r.enable(kBrr115200At72, kTe);
    r.put('q');
    r.run_to(t0 + kFrame115200); // 'q' is on the line after the idle preamble
    r.u.write(kCr1, 2, kUe | kTe | kSbk);
    r.run_to(t0 + 4 * kFrame115200);
    ASSERT_EQ(r.frames.size(), 1u);
    ASSERT_EQ(r.breaks.size(), 1u);
    // Preamble, 'q', then 10 low bits and a stop bit (11 bit times).
    EXPECT_EQ(r.breaks[0], t0 + 2 * kFrame115200 + 95'486'111);
    EXPECT_FALSE(r.u.read(kCr1, 2) & kSbk);
}

TEST(UsartReceive, RxneOverrunAndIdleWithTheirClearingSequences) {
    Rig r;
    const Picoseconds t0 = r.enable(kBrr115200At72, kRe);
    r.u.receive('A');
    r.u.receive('B');
    r.run_to(t0 + kFrame115200 - kEarly);
    EXPECT_FALSE(r.sr() & kRxne);
    r.run_to(t0 + kFrame115200);
    EXPECT_EQ(r.sr() & (kRxne | kOre), kRxne);
    r.run_to(t0 + 2 * kFrame115200); // 'B' completes while RXNE is set
    EXPECT_EQ(r.sr() & (kRxne | kOre), kRxne | kOre);
    EXPECT_EQ(r.dr(), 'A'); // the earlier data stays; 'B' is lost
    EXPECT_EQ(r.sr() & (kRxne | kOre), 0);

    // IDLE after one frame time of idle line, once.
    r.run_to(t0 + 3 * kFrame115200 - kEarly);
    EXPECT_FALSE(r.sr() & kIdle);
    r.run_to(t0 + 3 * kFrame115200);
    EXPECT_TRUE(r.sr() & kIdle);
    r.dr();
    EXPECT_FALSE(r.sr() & kIdle);
    r.run_to(t0 + 10 * kFrame115200);
    EXPECT_FALSE(r.sr() & kIdle);

    // An overrun that comes after the SR read was not seen: the DR read
    // leaves it.
    const Picoseconds t1 = r.clock.now();
    r.u.receive('C');
    r.u.receive('D');
    r.run_to(t1 + kFrame115200);
    EXPECT_EQ(r.sr() & (kRxne | kOre), kRxne);
    r.run_to(t1 + 2 * kFrame115200);
    EXPECT_EQ(r.dr(), 'C');
    EXPECT_EQ(r.sr() & (kRxne | kOre), kOre);
    r.dr(); // after the SR read that saw it
    EXPECT_EQ(r.sr() & kOre, 0);
}

TEST(UsartReceive, QueuedFramesWaitForUeAndRe) {
    Rig r;
    r.enable(kBrr115200At72, kTe); // receiver off
    r.u.receive('Q');
    r.run_to(r.clock.now() + 10 * kFrame115200);
    EXPECT_FALSE(r.sr() & kRxne);
    EXPECT_EQ(r.u.rx_queued(), 1u);
    r.u.write(kCr1, 2, kUe | kTe | kRe);
    const Picoseconds t = r.clock.now();
    r.run_to(t + kFrame115200 - kEarly);
    EXPECT_FALSE(r.sr() & kRxne);
    r.run_to(t + kFrame115200);
    EXPECT_TRUE(r.sr() & kRxne);
    EXPECT_EQ(r.dr(), 'Q');

    // A reset abandons nothing the sender has not delivered yet: the frame
    // being received waits for the receiver again.
    r.u.receive('R');
    r.run_to(r.clock.now() + kFrame115200 / 2);
    r.u.reset();
    EXPECT_EQ(r.sr(), kTxe | kTc);
    EXPECT_EQ(r.u.rx_queued(), 1u);
    const Picoseconds t2 = r.enable(kBrr115200At72, kRe);
    r.run_to(t2 + kFrame115200);
    EXPECT_EQ(r.dr(), 'R');
}

TEST(UsartFormat, ParityBitIsTheMostSignificantDataBit) {
    struct Case {
        const char* name;
        uint16_t cr1;
        uint16_t data;
        uint16_t bits; // on the wire and in DR
        uint16_t parity_bit;
    };
    const Case cases[] = {
        {"8E1, even count: parity 0", kPce, 0x41, 0x41, 0x80},
        {"8E1, odd count: parity 1", kPce, 0x43, 0xC3, 0x80},
        {"8O1", kPce | kPs, 0x41, 0xC1, 0x80},
        {"9 bits, even parity in bit 8", kM | kPce, 0x43, 0x143, 0x100},
        {"9 bits, no parity", kM, 0x1A5, 0x1A5, 0},
        {"8N1 drops bit 8", 0, 0x1A5, 0xA5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        const Picoseconds t0 = r.enable(kBrr115200At72, kTe | kRe | c.cr1);
        const Picoseconds f = r.u.frame_time();
        r.put(c.data);
        r.u.receive(c.data);
        r.run_to(t0 + f);
        EXPECT_EQ(r.sr() & (kRxne | kPe), kRxne);
        EXPECT_EQ(r.dr(), c.bits);
        r.u.receive(Usart::RxFrame{c.data, true});
        r.run_to(t0 + 2 * f);
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0].bits, c.bits);
        EXPECT_EQ(r.sr() & kPe, c.parity_bit ? kPe : 0);
        EXPECT_EQ(r.dr(), c.bits ^ c.parity_bit);
    }
}

TEST(UsartInterrupts, OneLineForEveryEnabledSource) {
    struct Case {
        const char* name;
        uint16_t cr1; // interrupt enables (UE, TE, RE are added)
        uint16_t cr3;
        Usart::RxFrame frame;
        int frames;       // how many to receive
        bool clear_rxne;  // write RXNE to 0 afterwards
        Picoseconds wait; // in frame times after the enable
        bool irq;
    };
    const Usart::RxFrame plain{'k'};
    const Usart::RxFrame parity{'k', true};
    const Usart::RxFrame framing{'k', false, true};
    const Case cases[] = {
        {"TXEIE: TXE is 1 from reset", kTxeie, 0, plain, 0, false, 0, true},
        {"TCIE: TC is 1 from reset", kTcie, 0, plain, 0, false, 0, true},
        {"no enables", 0, kDmar, framing, 2, false, 4, false},
        {"RXNEIE: a frame", kRxneie, 0, plain, 1, false, 1, true},
        {"RXNEIE: overrun alone", kRxneie, 0, plain, 2, true, 2, true},
        {"IDLEIE: idle line", kIdleie, 0, plain, 1, true, 3, true},
        {"PEIE: parity error", kPeie | kPce, 0, parity, 1, true, 1, true},
        {"EIE without DMA reception", 0, kEie, framing, 1, true, 1, false},
        {"EIE with DMAR: framing error", 0, kEie | kDmar, framing, 1, true, 1, true},
        {"EIE with DMAR: overrun", 0, kEie | kDmar, plain, 2, true, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        const Picoseconds t0 = r.enable(kBrr115200At72, kTe | kRe | c.cr1, 0, c.cr3);
        for (int i = 0; i < c.frames; ++i)
            r.u.receive(c.frame);
        r.run_to(t0 + c.wait * kFrame115200);
        if (c.clear_rxne)
            r.u.write(kSr, 2, static_cast<uint16_t>(~kRxne));
        EXPECT_EQ(r.irq(), c.irq);
    }
}

// System bus as DMA1 sees it: RAM and the USART's data register.
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kUsartDr = 0x40013804;
struct Bus : MemoryPort {
    std::array<uint8_t, 16> ram{};
    Usart* u = nullptr;
    bool bus_read(uint32_t a, unsigned size, uint32_t& v) override {
        if (a == kUsartDr) {
            v = u->read(kDr, size);
            return true;
        }
        if (a < kRam || a - kRam >= ram.size())
            return false;
        v = ram[a - kRam];
        return true;
    }
    bool bus_write(uint32_t a, unsigned size, uint32_t v) override {
        if (a == kUsartDr) {
            u->write(kDr, size, v);
            return true;
        }
        if (a < kRam || a - kRam >= ram.size())
            return false;
        ram[a - kRam] = static_cast<uint8_t>(v);
        return true;
    }
};

struct DmaRig : Rig {
    Bus bus;
    Dma dma{bus, &diag};
    DmaRig() {
        bus.u = &u;
        u.dma_line("TX")->connect([this](bool level) { dma.request(4, level); });
        u.dma_line("RX")->connect([this](bool level) { dma.request(5, level); });
    }
    void channel(int n, uint32_t ccr, uint32_t count) {
        const uint32_t base = 0x08 + 0x14 * static_cast<uint32_t>(n - 1);
        dma.write(base + 4, 4, count);
        dma.write(base + 8, 4, kUsartDr);
        dma.write(base + 12, 4, kRam);
        dma.write(base, 4, ccr);
    }
    bool tcif(int n) { return dma.read(0, 4) & (dma_bits::kTcif << (4 * (n - 1))); }
};

TEST(UsartDma, TransmitRequestsFollowTxeAndTheFramesGoBackToBack) {
    DmaRig r;
    const std::string text = "HELLO";
    std::copy(text.begin(), text.end(), r.bus.ram.begin());
    using namespace dma_bits;
    r.channel(4, kEn | kDir | kMinc, 5);
    r.u.write(kSr, 2, static_cast<uint16_t>(~kTc)); // as for any multibuffer transfer
    const Picoseconds t0 = r.enable(kBrr115200At72, kTe);
    r.run_to(t0 + kFrame115200); // the idle preamble is out
    const Picoseconds t1 = r.clock.now();
    r.u.write(kCr3, 2, kDmat);
    // Every time TXE rises the DMA writes the next byte: H goes straight on
    // to the shift register, so TXE rises again at once and E follows into
    // DR; the rest come as each frame starts.
    EXPECT_EQ(r.dma.cndtr(4), 3u);
    r.run_to(t1 + 3 * kFrame115200 - kEarly);
    EXPECT_FALSE(r.tcif(4));
    r.run_to(t1 + 3 * kFrame115200);
    EXPECT_TRUE(r.tcif(4)); // the last byte is in DR
    EXPECT_FALSE(r.sr() & kTc);
    r.run_to(t1 + 5 * kFrame115200);
    ASSERT_EQ(r.frames.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.frames[i].bits, text[i]);
        EXPECT_EQ(r.frames[i].t, t1 + static_cast<Picoseconds>(i + 1) * kFrame115200);
    }
    EXPECT_TRUE(r.sr() & kTc);
    EXPECT_TRUE(r.u.dma_line("TX")->level()); // TXE and DMAT: still requesting
    r.u.write(kCr3, 2, 0);
    EXPECT_FALSE(r.u.dma_line("TX")->level());
}

TEST(UsartDma, ReceiveRequestsFollowRxne) {
    DmaRig r;
    using namespace dma_bits;
    r.channel(5, kEn | kMinc, 3);
    const Picoseconds t0 = r.enable(kBrr115200At72, kRe, 0, kDmar);
    EXPECT_FALSE(r.u.dma_line("RX")->level());
    for (char c : std::string("abc"))
        r.u.receive(static_cast<uint8_t>(c));
    r.run_to(t0 + 3 * kFrame115200);
    EXPECT_EQ(std::string(r.bus.ram.begin(), r.bus.ram.begin() + 3), "abc");
    EXPECT_TRUE(r.tcif(5));
    EXPECT_EQ(r.sr() & (kRxne | kOre), 0);
    EXPECT_FALSE(r.u.dma_line("RX")->level());
}

TEST(UsartModes, UnmodelledModesAndReservedBitsAreReported) {
    struct Case {
        const char* name;
        Usart::Kind kind;
        bool has_dma;
        uint32_t offset;
        uint16_t value;
        const char* report;
        uint16_t reads_back;
    };
    const Case cases[] = {
        {"mute", Usart::Kind::Usart, true, kCr1, kRwu, "mute mode", kRwu},
        {"synchronous", Usart::Kind::Usart, true, kCr2, kClken, "synchronous mode", kClken},
        {"LIN", Usart::Kind::Usart, true, kCr2, kLinen, "LIN mode", kLinen},
        {"IrDA", Usart::Kind::Usart, true, kCr3, kIren, "IrDA mode", kIren},
        {"half-duplex", Usart::Kind::Usart, true, kCr3, kHdsel, "half-duplex", kHdsel},
        {"smartcard", Usart::Kind::Usart, true, kCr3, kScen, "smartcard mode", kScen},
        {"RTS/CTS", Usart::Kind::Usart, true, kCr3, kCtse, "flow control", kCtse},
        {"UART clock output", Usart::Kind::Uart, true, kCr2, kClken, "reserved on this UART", 0},
        {"UART flow control", Usart::Kind::Uart, true, kCr3, kRtse, "reserved on this UART", 0},
        {"UART5 has no DMA", Usart::Kind::Uart, false, kCr3, kDmat, "no DMA channel", kDmat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(72'000'000, c.kind, c.has_dma, "UART");
        r.u.write(c.offset, 2, c.value);
        EXPECT_TRUE(r.diag.contains(c.report));
        EXPECT_EQ(r.u.read(c.offset, 2), c.reads_back);
    }
}

// --- The TX line ------------------------------------------------------------

struct LineEdge {
    Picoseconds at; // from the start of the frame
    bool high;
    bool operator==(const LineEdge&) const = default;
};

// Edges as the transmitter reports them when they are wanted, and the level
// on demand at every picosecond around each of them, which must agree.
TEST(UsartTxLine, EdgesAtTheExactTimesOfTheFrameFormat) {
    struct Case {
        const char* name;
        uint32_t hz;
        uint16_t cr1;
        uint16_t cr2;
        int data; // -1: a break
        std::vector<LineEdge> edges;
        Picoseconds end; // the frame (or break) as reported
    };
    // 625 bus clocks per bit: 8680555.56 ps at 72 MHz, 17361111.11 ps at 36.
    const Case cases[] = {
        {"8N1 115200, 0x55: every bit an edge",
         72'000'000,
         0,
         0,
         0x55,
         {{0, false},
          {8'680'556, true},
          {17'361'111, false},
          {26'041'667, true},
          {34'722'222, false},
          {43'402'778, true},
          {52'083'333, false},
          {60'763'889, true},
          {69'444'444, false},
          {78'125'000, true}},
         86'805'556},
        {"9 bits with odd parity, 2 stop bits, 57600: 0x80 has parity 0",
         36'000'000,
         kM | kPce | kPs,
         2u << 12,
         0x80,
         {{0, false}, {138'888'889, true}, {156'250'000, false}, {173'611'111, true}},
         208'333'333},
        {"8N1, 0.5 stop bits: the stop edge, then half a bit to the end",
         72'000'000,
         0,
         1u << 12,
         0x00,
         {{0, false}, {78'125'000, true}},
         82'465'278},
        {"break, 8 data bits: low through the stop position, one stop bit",
         72'000'000,
         0,
         0,
         -1,
         {{0, false}, {86'805'556, true}},
         95'486'111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(c.hz);
        std::vector<LineEdge> edges;
        std::vector<Picoseconds> starts;
        r.u.on_tx_frame_start = [&](Picoseconds t) {
            starts.push_back(t);
            return true;
        };
        r.u.on_tx_line = [&](Picoseconds t, bool high) { edges.push_back({t, high}); };
        const Picoseconds t0 = r.enable(0x271, kTe | c.cr1, c.cr2);
        if (c.data < 0)
            r.u.write(kCr1, 2, kUe | kTe | c.cr1 | kSbk);
        else
            r.put(static_cast<uint16_t>(c.data));
        EXPECT_TRUE(r.u.tx_line_high(t0 + 1000)) << "the idle frame is high";
        r.run_to(t0 + 3 * c.end);
        ASSERT_EQ(starts.size(), 1u) << "the idle frame has no edges";
        const Picoseconds start = starts[0];
        EXPECT_EQ(start, t0 + r.u.frame_time()) << "after the idle frame";
        for (auto& e : edges)
            e.at -= start;
        EXPECT_EQ(edges, c.edges);
        const Picoseconds end = c.data < 0 ? r.breaks.at(0) : r.frames.at(0).t;
        EXPECT_EQ(end - start, c.end);

        // Once more, unwatched: only the frame's end is an event, and the
        // level read at any moment is the one the edges gave.
        Rig q(c.hz);
        const Picoseconds q0 = q.enable(0x271, kTe | c.cr1, c.cr2);
        q.run_to(q0 + q.u.frame_time()); // the idle frame is out
        if (c.data < 0)
            q.u.write(kCr1, 2, kUe | kTe | c.cr1 | kSbk);
        else
            q.put(static_cast<uint16_t>(c.data));
        const Picoseconds qs = q.clock.now();
        ASSERT_TRUE(q.u.tx_line_busy());
        EXPECT_EQ(q.clock.next_event_time(), qs + c.end);
        for (size_t i = 0; i < c.edges.size(); ++i) {
            const Picoseconds at = qs + c.edges[i].at;
            EXPECT_EQ(q.u.tx_line_high(at), c.edges[i].high) << "edge " << i;
            if (i > 0) {
                EXPECT_EQ(q.u.tx_line_high(at - 1), c.edges[i - 1].high) << "before edge " << i;
            }
        }
        EXPECT_TRUE(q.u.tx_line_high(qs + c.end - 1)) << "the stop bit";
        q.run_to(qs + c.end);
        EXPECT_FALSE(q.u.tx_line_busy());
    }
}

// A watcher that comes during a frame gets the edges still to come; one
// that leaves drops them. A reset abandons the frame and its edges.
TEST(UsartTxLine, EdgesFollowTheWatchDuringAFrame) {
    Rig r;
    std::vector<LineEdge> edges;
    r.u.on_tx_frame_start = [](Picoseconds) { return false; };
    r.u.on_tx_line = [&](Picoseconds t, bool high) { edges.push_back({t, high}); };
    const Picoseconds t0 = r.enable(kBrr115200At72, kTe);
    r.run_to(t0 + kFrame115200);
    r.put(0x0F); // low, four 1s, four 0s, stop: edges at bits 1, 5 and 9
    const Picoseconds s = r.clock.now();
    r.run_to(s + 30'000'000); // inside bit 3
    r.u.want_tx_edges(true);
    r.u.want_tx_edges(true);  // a second watch changes nothing
    r.run_to(s + 50'000'000); // inside bit 5, past its edge
    r.u.want_tx_edges(false);
    r.run_to(s + kFrame115200 + 1);
    EXPECT_EQ(edges, (std::vector<LineEdge>{{s + 43'402'778, false}}));

    edges.clear();
    r.put(0x0F);
    r.u.want_tx_edges(true);
    r.u.reset();
    EXPECT_FALSE(r.u.tx_line_busy());
    r.run_to(r.clock.now() + 2 * kFrame115200);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(r.clock.next_event_time(), VirtualClock::kNever);
}

} // namespace
} // namespace sim
