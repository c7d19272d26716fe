// bxCAN on its own: frame lengths, operating and test modes, the transmit
// mailboxes' priority, the filters and FIFOs, fault confinement with a node
// alone on the bus, bus-off and its recovery, and the candump log format.
#include "sim/periph/bxcan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t MCR = 0x000, MSR = 0x004, TSR = 0x008, RF0R = 0x00C, RF1R = 0x010, IER = 0x014,
                   ESR = 0x018, BTR = 0x01C, FMR = 0x200, FM1R = 0x204, FS1R = 0x20C, FFA1R = 0x214,
                   FA1R = 0x21C;
constexpr uint32_t TIR(int n) {
    return 0x180 + 0x10 * static_cast<uint32_t>(n);
}
constexpr uint32_t RIR(int n) {
    return 0x1B0 + 0x10 * static_cast<uint32_t>(n);
}
constexpr uint32_t FR(int bank, int reg) {
    return 0x240 + 8 * static_cast<uint32_t>(bank) + 4 * static_cast<uint32_t>(reg - 1);
}
// 500 kbit/s at PCLK1 = 36 MHz: BRP 3 (4 pclk a quantum), TS1 12 (13 tq),
// TS2 3 (4 tq): 18 tq = 2 us a bit.
constexpr uint32_t kBtr500k = 3u | (12u << 16) | (3u << 20);
constexpr Picoseconds kBit = 2 * kMicrosecond;
constexpr uint32_t kLbkm = 1u << 30, kSilm = 1u << 31;

CanFrame frame(uint32_t id, std::vector<uint8_t> data, bool ext = false, bool rtr = false) {
    CanFrame f;
    f.id = id;
    f.extended = ext;
    f.remote = rtr;
    f.dlc = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        f.data[i] = data[i];
    return f;
}

struct Seen {
    Picoseconds t;
    CanFrame f;
    bool from_node;
};

struct BxcanTest : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    Bxcan can{clock, &diag};
    CanPeer peer;
    std::vector<Seen> bus;
    bool tx_ok = true;
    void SetUp() override {
        diag.set_quiet(true);
        can.pclk_hz = [] { return 36'000'000u; };
        can.tx_connected = [this] { return tx_ok; };
        can.on_bus_frame = [this](Picoseconds t, const CanFrame& f, bool node) {
            bus.push_back({t, f, node});
        };
        can.attach(&peer);
        can.reset();
    }
    uint32_t rd(uint32_t off) { return can.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { can.write(off, 4, v); }
    void run_for(Picoseconds dt) { clock.advance_time(dt); }
    // Init mode, the bit timing and test mode, an accept-all filter on
    // FIFO 0 (bank 0, 32-bit mask 0), then normal mode once synchronised.
    void start(uint32_t btr_mode = 0, uint32_t mcr = 0) {
        wr(MCR, 1); // INRQ, SLEEP cleared
        ASSERT_EQ(rd(MSR) & 3, 1u);
        wr(BTR, kBtr500k | btr_mode);
        wr(FMR, 1);
        wr(FS1R, 1);
        wr(FR(0, 1), 0);
        wr(FR(0, 2), 0);
        wr(FA1R, 1);
        wr(FMR, 0);
        wr(MCR, mcr);
        run_for(11 * kBit + kMicrosecond);
        ASSERT_EQ(rd(MSR) & 3, 0u);
    }
    void send(int box, uint32_t id, std::vector<uint8_t> data, bool ext = false) {
        wr(TIR(box) + 4, static_cast<uint32_t>(data.size()));
        uint32_t lo = 0, hi = 0;
        for (size_t i = 0; i < data.size(); ++i)
            (i < 4 ? lo : hi) |= static_cast<uint32_t>(data[i]) << (8 * (i % 4));
        wr(TIR(box) + 8, lo);
        wr(TIR(box) + 12, hi);
        wr(TIR(box), (ext ? (id << 3) | 4 : id << 21) | 1);
    }
};

TEST(CanFrameBits, LengthFollowsTheStuffBitsOfTheContent) {
    // All dominant from SOF to the end of the CRC: 34 bits with a stuff bit
    // after every five, then 10 fixed-form bits.
    EXPECT_EQ(can_bits_on_bus(frame(0x000, {})), 34u + 6u + 10u);
    // Without stuffing a standard frame is 44 bits + 8 a data byte; stuffing
    // adds at most one bit per four after the first.
    for (uint32_t id : {0x123u, 0x7FFu, 0x555u, 0x0F0u}) {
        const CanFrame f = frame(id, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF, 0x55, 0xAA});
        EXPECT_GE(can_bits_on_bus(f), 108u);
        EXPECT_LE(can_bits_on_bus(f), 108u + (34 + 64 - 1) / 4);
    }
    // Extended frames carry 20 more arbitration and control bits.
    EXPECT_GE(can_bits_on_bus(frame(0x1ABCDEF, {1}, true)), 44u + 20u + 8u);
}

TEST(CanLogFormat, WritesAndReadsCandumpLines) {
    struct Case {
        CanFrame f;
        const char* text;
    } cases[] = {
        {frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF}), "123#DEADBEEF"},
        {frame(0x1ABCDE00, {0x01, 0x02}, true), "1ABCDE00#0102"},
        {frame(0x7FF, {}), "7FF#"},
        {frame(0x010, {}, false, true), "010#R"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(can_frame_text(c.f), c.text);
        const auto line = can_log_line(1'000'250, "can0", c.f);
        EXPECT_EQ(line, std::string("(0000000001.000250) can0 ") + c.text);
        const auto back = parse_can_log_line(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->time_us, 1'000'250u);
        EXPECT_EQ(back->interface, "can0");
        EXPECT_TRUE(back->frame == c.f) << c.text;
    }
    auto r4 = parse_can_frame("321#R4");
    ASSERT_TRUE(r4);
    EXPECT_TRUE(r4->remote);
    EXPECT_EQ(r4->dlc, 4);
    for (const char* bad : {"(1.5) can0 123#00", "(1.000000) can0", "(1.000000) can0 1234#00",
                            "(1.000000) can0 800#00", "(1.000000) can0 123#0", "123#00",
                            "(1.000000) can0 123#001122334455667788", "(x.000000) can0 1#"}) {
        std::string why;
        EXPECT_FALSE(parse_can_log_line(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST_F(BxcanTest, ModesAndTheElevenRecessiveBits) {
    EXPECT_EQ(rd(MCR), 0x00010002u);
    EXPECT_EQ(rd(MSR), 0x00000C02u); // SLAK, RX and SAMP recessive
    EXPECT_EQ(rd(TSR), 0x1C000000u);
    EXPECT_EQ(rd(BTR), 0x01230000u);
    wr(BTR, kBtr500k); // not in init mode: refused
    EXPECT_EQ(rd(BTR), 0x01230000u);
    wr(MCR, 0x3); // INRQ and SLEEP both set: stays asleep
    EXPECT_EQ(rd(MSR) & 3, 2u);
    wr(MCR, 0x1);
    EXPECT_EQ(rd(MSR) & 3, 1u); // INAK
    wr(BTR, kBtr500k);
    EXPECT_EQ(rd(BTR), kBtr500k);
    wr(MCR, 0);
    run_for(10 * kBit);
    EXPECT_EQ(rd(MSR) & 1, 1u) << "still waiting for 11 recessive bits";
    run_for(kBit + kMicrosecond / 10);
    EXPECT_EQ(rd(MSR) & 3, 0u);
    wr(IER, 1u << 17); // SLKIE
    wr(MCR, 2);        // sleep
    EXPECT_EQ(rd(MSR) & 0x13, 0x12u) << "SLAK and SLAKI";
    wr(MCR, 1u << 15); // RESET: back to the reset state
    EXPECT_EQ(rd(MCR), 0x00010002u);
    EXPECT_EQ(rd(IER), 0u);
}

TEST_F(BxcanTest, LoopbackReceivesItsOwnFrameAtTheFrameTime) {
    start(kLbkm);
    wr(IER, 0x3); // TMEIE, FMPIE0
    Line* tx = can.irq_line("USB_HP_CAN_TX");
    Line* rx0 = can.irq_line("USB_LP_CAN_RX0");
    const Picoseconds t0 = clock.now();
    send(0, 0x123, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(rd(TSR) & (1u << 26), 0u) << "mailbox 0 not empty";
    const CanFrame f = frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF});
    run_for(can_bits_on_bus(f) * kBit - kMicrosecond);
    EXPECT_EQ(rd(RF0R) & 3, 0u);
    EXPECT_FALSE(tx->level());
    run_for(2 * kMicrosecond);
    EXPECT_EQ(rd(TSR) & 0xF, 0x3u) << "RQCP0, TXOK0";
    EXPECT_EQ(rd(RF0R) & 3, 1u);
    EXPECT_TRUE(tx->level());
    EXPECT_TRUE(rx0->level());
    EXPECT_EQ(rd(RIR(0)), 0x123u << 21);
    EXPECT_EQ(rd(RIR(0) + 4), 4u); // DLC 4, FMI 0
    EXPECT_EQ(rd(RIR(0) + 8), 0xEFBEADDEu);
    ASSERT_EQ(bus.size(), 1u); // loop back still drives CANTX
    EXPECT_EQ(bus[0].t, t0 + can_bits_on_bus(f) * kBit);
    wr(RF0R, 1u << 5); // RFOM0
    EXPECT_EQ(rd(RF0R) & 3, 0u);
    EXPECT_FALSE(rx0->level());
    wr(TSR, 1); // RQCP0 clears the mailbox's status
    EXPECT_EQ(rd(TSR) & 0xF, 0u);
    EXPECT_FALSE(tx->level());
}

struct TimingCase {
    uint32_t pclk;
    uint32_t btr; // BRP, TS1, TS2, SJW
    Picoseconds bit;
};

TEST_F(BxcanTest, FrameTimesFollowTheBitTiming) {
    const TimingCase cases[] = {
        {36'000'000, 3u | (12u << 16) | (3u << 20), 2 * kMicrosecond},                // 500k
        {36'000'000, 1u | (12u << 16) | (3u << 20), 1 * kMicrosecond},                // 1M
        {36'000'000, 19u | (13u << 16) | (2u << 20) | (3u << 24), 10 * kMicrosecond}, // 100k
        {8'000'000, 0u | (12u << 16) | (1u << 20), 2 * kMicrosecond},                 // 500k
        {8'000'000, 1u | (4u << 16) | (1u << 20), 2 * kMicrosecond},                  // 250k
    };
    uint32_t pclk = 0;
    can.pclk_hz = [&] { return pclk; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.btr);
        pclk = c.pclk;
        bus.clear();
        can.reset();
        wr(MCR, 1);
        wr(BTR, c.btr | kLbkm);
        EXPECT_EQ(can.bit_time(), c.bit);
        wr(MCR, 0);
        // The clock steps in whole CPU cycles (13.9 ns).
        clock.advance_time(11 * c.bit - 20'000);
        EXPECT_EQ(rd(MSR) & 1, 1u);
        clock.advance_time(40'000);
        EXPECT_EQ(rd(MSR) & 1, 0u) << "11 bits after leaving init";
        const Picoseconds t0 = clock.now();
        send(0, 0x555, {0xAA, 0x55});
        send(1, 0x7FF, {0xFF, 0xFF, 0xFF});
        run_for(400 * c.bit);
        ASSERT_EQ(bus.size(), 2u);
        const unsigned first = can_bits_on_bus(bus[0].f), second = can_bits_on_bus(bus[1].f);
        EXPECT_EQ(bus[0].t, t0 + first * c.bit);
        EXPECT_EQ(bus[1].t, t0 + (first + 3 + second) * c.bit) << "3 bits of intermission";
    }
}

TEST_F(BxcanTest, SilentModesKeepTheBusClean) {
    // Silent loop back: the frame comes back inside; nothing on the bus.
    start(kLbkm | kSilm);
    send(0, 0x321, {1});
    run_for(100 * kBit);
    EXPECT_EQ(rd(RF0R) & 3, 1u);
    EXPECT_TRUE(bus.empty());
    // Silent: receives the peer's frames, sends nothing.
    can.reset();
    peer.set_present(true);
    start(kSilm);
    send(0, 0x100, {2});
    peer.send(clock.now(), frame(0x200, {3}));
    run_for(200 * kBit);
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_FALSE(bus[0].from_node);
    EXPECT_EQ(rd(RF0R) & 3, 1u);
    EXPECT_EQ(rd(TSR) & (1u << 26), 0u) << "the request stays pending";
}

TEST_F(BxcanTest, MailboxPriorityByIdentifierOrByRequestOrder) {
    peer.set_present(true);
    for (const bool txfp : {false, true}) {
        bus.clear();
        can.reset();
        start(0, txfp ? 4u : 0u);
        wr(MCR, 1 | (txfp ? 4u : 0u)); // back to init: requests wait
        run_for(kBit);
        send(0, 0x300, {0});
        send(1, 0x100, {1});
        send(2, 0x200, {2});
        const uint32_t tsr = rd(TSR);
        EXPECT_EQ(tsr >> 26 & 7, 0u) << "no mailbox empty";
        // CODE and LOW name the lowest-priority mailbox.
        const uint32_t lowest = txfp ? 2u : 0u;
        EXPECT_EQ(tsr >> 24 & 3, lowest);
        EXPECT_EQ(tsr >> 29 & 7, 1u << lowest);
        wr(MCR, txfp ? 4u : 0u);
        run_for(1000 * kBit);
        ASSERT_EQ(bus.size(), 3u);
        const std::vector<uint32_t> want = txfp ? std::vector<uint32_t>{0x300, 0x100, 0x200}
                                                : std::vector<uint32_t>{0x100, 0x200, 0x300};
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(bus[i].f.id, want[i]) << (txfp ? "TXFP" : "identifier");
        EXPECT_EQ(rd(TSR) & 0x030303u, 0x030303u);
        EXPECT_EQ(rd(TSR) >> 26 & 7, 7u);
    }
}

TEST_F(BxcanTest, ArbitrationLostToThePeerIsRetried) {
    peer.set_present(true);
    start();
    // While the peer's first frame is on the bus both sides get a frame
    // ready; when the bus is free again they start together and 0x050 wins.
    peer.send(clock.now(), frame(0x700, {}));
    peer.send(clock.now(), frame(0x050, {9}));
    run_for(5 * kBit);
    send(0, 0x060, {1});
    run_for(60 * kBit);
    EXPECT_EQ(rd(TSR) & 0xF, 0x4u) << "ALST0";
    run_for(300 * kBit);
    ASSERT_EQ(bus.size(), 3u);
    EXPECT_EQ(bus[1].f.id, 0x050u);
    EXPECT_EQ(bus[2].f.id, 0x060u);
    EXPECT_TRUE(bus[2].from_node);
    EXPECT_EQ(rd(TSR) & 0xF, 0x3u);
    EXPECT_EQ(rd(RF0R) & 3, 2u) << "the peer's frames received";
    EXPECT_EQ(rd(RIR(0)) >> 21, 0x700u);
}

TEST_F(BxcanTest, AloneOnTheBusGoesErrorPassiveButNeverBusOff) {
    start();
    wr(IER, (1u << 15) | (1u << 9) | (1u << 11)); // ERRIE, EPVIE, LECIE
    send(0, 0x123, {1, 2});
    run_for(30'000 * kBit);
    const uint32_t esr = rd(ESR);
    EXPECT_EQ(esr >> 16 & 0xFF, 128u) << "TEC stops at 128";
    EXPECT_EQ(esr & 7, 3u) << "EWGF, EPVF, no BOFF";
    EXPECT_EQ(esr >> 4 & 7, 3u) << "LEC acknowledgement error";
    EXPECT_EQ(rd(TSR) & 0xF, 0x8u) << "TERR0, no RQCP: still retrying";
    EXPECT_TRUE(bus.empty());
    EXPECT_TRUE(rd(MSR) & (1u << 2)) << "ERRI";
    EXPECT_TRUE(can.irq_line("CAN_SCE")->level());
    // NART: one attempt, then the request is complete and failed.
    can.reset();
    start(0, 1u << 4);
    send(1, 0x123, {1});
    run_for(1000 * kBit);
    EXPECT_EQ(rd(TSR) >> 8 & 0xF, 0x9u) << "RQCP1 and TERR1";
    EXPECT_EQ(rd(ESR) >> 16 & 0xFF, 8u);
    // A peer that acknowledges: the next frame takes TEC one down.
    peer.set_present(true);
    send(1, 0x124, {1});
    run_for(1000 * kBit);
    EXPECT_EQ(rd(TSR) >> 8 & 0xF, 0x3u);
    EXPECT_EQ(rd(ESR) >> 16 & 0xFF, 7u);
    EXPECT_EQ(rd(ESR) >> 4 & 7, 0u);
}

TEST_F(BxcanTest, BusOffAndRecovery) {
    tx_ok = false; // CANTX reaches nothing: a bit error at every start of frame
    for (const bool abom : {true, false}) {
        can.reset();
        start(0, abom ? 1u << 6 : 0u);
        send(0, 0x123, {1});
        run_for(32 * 30 * kBit);
        EXPECT_EQ(rd(ESR) & 4, 4u) << "BOFF";
        EXPECT_EQ(rd(ESR) >> 4 & 7, 5u) << "bit dominant error";
        tx_ok = true;
        run_for(128 * 11 * kBit + 100 * kBit);
        if (!abom) {
            EXPECT_EQ(rd(ESR) & 4, 4u) << "without ABOM it waits for software";
            wr(MCR, 1);
            wr(MCR, 0);
            run_for(11 * kBit + 128 * 11 * kBit + 100 * kBit);
        }
        EXPECT_EQ(rd(ESR) & 7, 0u);
        EXPECT_EQ(rd(TSR) & 0xF, 0x8u) << "TERR0: still pending, no one acknowledges";
        tx_ok = false;
    }
}

TEST_F(BxcanTest, AbortEmptiesAPendingMailbox) {
    start();
    wr(MCR, 1); // init: nothing leaves
    send(2, 0x10, {});
    wr(TSR, 1u << 23); // ABRQ2
    EXPECT_EQ(rd(TSR) >> 16 & 0xFF, 0x01u) << "RQCP2 without TXOK2";
    EXPECT_TRUE(rd(TSR) & (1u << 28)) << "TME2";
}

// One filter set-up and the frames it takes or leaves.
struct FilterCase {
    const char* what;
    uint32_t fm1r, fs1r, ffa1r, fa1r;
    std::vector<std::array<uint32_t, 3>> banks; // bank, FR1, FR2
    CanFrame frame;
    int fifo; // -1: dropped
    unsigned fmi;
};

TEST_F(BxcanTest, FiltersAndMatchIndex) {
    peer.set_present(true);
    const uint32_t std_id = 0x123u << 21;
    const uint32_t h123 = 0x123u << 5;
    const FilterCase cases[] = {
        {"32-bit mask on the identifier",
         0,
         1,
         0,
         1,
         {{0, std_id, 0x7FFu << 21}},
         frame(0x123, {1}),
         0,
         0},
        {"32-bit mask rejects", 0, 1, 0, 1, {{0, std_id, 0x7FFu << 21}}, frame(0x124, {1}), -1, 0},
        {"32-bit list, second entry, FIFO 1",
         1,
         1,
         1,
         1,
         {{0, 0x200u << 21, std_id}},
         frame(0x123, {}),
         1,
         1},
        {"RTR must match in a list",
         1,
         1,
         0,
         1,
         {{0, std_id, std_id}},
         frame(0x123, {}, false, true),
         -1,
         0},
        {"extended identifier, 32-bit list",
         1,
         1,
         0,
         1,
         {{0, (0x1ABCDEFu << 3) | 4, 0}},
         frame(0x1ABCDEF, {5}, true),
         0,
         0},
        {"16-bit list: fourth entry",
         1,
         0,
         0,
         1,
         {{0, 1u << 5 | 2u << 21, 3u << 5 | h123 << 16}},
         frame(0x123, {}),
         0,
         3},
        {"16-bit mask: second filter",
         0,
         0,
         0,
         1,
         {{0, 0x7FFu << 5 | 0xFFE0u << 16, h123 | 0xFFE0u << 16}},
         frame(0x123, {}),
         0,
         1},
        // Numbering per FIFO in bank order, inactive banks counted: bank 0
        // (FIFO 0, 16-bit list: 0..3), bank 1 (FIFO 1, not counted), bank 2
        // (FIFO 0, inactive 32-bit mask: 4), bank 3 (FIFO 0, 32-bit mask: 5).
        {"FMI counts inactive banks of the FIFO",
         0b0001,
         0b1100,
         0b0010,
         0b1011,
         {{0, 0, 0}, {1, 0, 0}, {3, std_id, 0x7FFu << 21}},
         frame(0x123, {}),
         0,
         5},
        {"32-bit beats 16-bit",
         0b01,
         0b10,
         0b00,
         0b11,
         {{0, h123 | 0xFFFFu << 16, 0}, {1, 0, 0}},
         frame(0x123, {}),
         0,
         4}, // after bank 0's four
        {"list beats mask at the same scale",
         0b10,
         0b11,
         0b00,
         0b11,
         {{0, 0, 0}, {1, std_id, 0}},
         frame(0x123, {}),
         0,
         1},
        {"no active filter", 0, 1, 0, 0, {{0, 0, 0}}, frame(0x123, {}), -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        can.reset();
        start();
        wr(FMR, 1);
        wr(FA1R, 0);
        wr(FM1R, c.fm1r);
        wr(FS1R, c.fs1r);
        wr(FFA1R, c.ffa1r);
        for (const auto& b : c.banks) {
            wr(FR(static_cast<int>(b[0]), 1), b[1]);
            wr(FR(static_cast<int>(b[0]), 2), b[2]);
        }
        wr(FA1R, c.fa1r);
        wr(FMR, 0);
        peer.send(clock.now(), c.frame);
        run_for(200 * kBit);
        const uint32_t f0 = rd(RF0R) & 3, f1 = rd(RF1R) & 3;
        if (c.fifo < 0) {
            EXPECT_EQ(f0 + f1, 0u);
            continue;
        }
        EXPECT_EQ(c.fifo == 0 ? f0 : f1, 1u);
        EXPECT_EQ(c.fifo == 0 ? f1 : f0, 0u);
        EXPECT_EQ(rd(RIR(c.fifo) + 4) >> 8 & 0xFF, c.fmi);
    }
}

TEST_F(BxcanTest, FifoOverrunKeepsTheNewestOrTheOldest) {
    peer.set_present(true);
    for (const bool rflm : {false, true}) {
        can.reset();
        start(0, rflm ? 8u : 0u);
        wr(IER, 0xE); // FMPIE0, FFIE0, FOVIE0
        for (uint8_t i = 1; i <= 4; ++i)
            peer.send(clock.now(), frame(0x100 + i, {i}));
        run_for(600 * kBit);
        EXPECT_EQ(rd(RF0R) & 0x1F, 0x1Bu) << "FMP 3, FULL, FOVR";
        wr(RF0R, 1u << 5);
        wr(RF0R, 1u << 5);
        EXPECT_EQ(rd(RIR(0)) >> 21, rflm ? 0x103u : 0x104u);
        wr(RF0R, (1u << 3) | (1u << 4) | (1u << 5));
        EXPECT_EQ(rd(RF0R), 0u);
        EXPECT_FALSE(can.irq_line("USB_LP_CAN_RX0")->level());
    }
}

TEST_F(BxcanTest, WakeUpOnBusActivity) {
    peer.set_present(true);
    start(0, 0);
    wr(IER, 1u << 16);      // WKUIE
    wr(MCR, 2 | (1u << 5)); // sleep with AWUM
    ASSERT_EQ(rd(MSR) & 2, 2u);
    peer.send(clock.now() + kBit, frame(0x100, {1}));
    run_for(2 * kBit);
    EXPECT_TRUE(rd(MSR) & (1u << 3)) << "WKUI";
    EXPECT_EQ(rd(MCR) & 2, 0u) << "AWUM cleared SLEEP";
    EXPECT_TRUE(can.irq_line("CAN_SCE")->level());
    run_for(200 * kBit);
    EXPECT_EQ(rd(MSR) & 3, 0u) << "normal mode after the frame and 11 recessive bits";
    EXPECT_EQ(rd(RF0R) & 3, 0u) << "the frame that woke it is lost";
}

TEST_F(BxcanTest, TimeTriggeredStamps) {
    start(kLbkm, 1u << 7); // TTCM
    run_for(100 * kBit);
    send(0, 0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    wr(TIR(0) + 4, 0); // refused: the mailbox is pending
    run_for(200 * kBit);
    const uint32_t stamp = rd(TIR(0) + 4) >> 16;
    EXPECT_NEAR(static_cast<double>(stamp), 100.0, 1.0);
    EXPECT_EQ(rd(RIR(0) + 4) >> 16, stamp);
    EXPECT_EQ(rd(RIR(0) + 4) & 0xF, 8u);
}

} // namespace
} // namespace sim
