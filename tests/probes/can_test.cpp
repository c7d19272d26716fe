// bxCAN as probe programs see it: loop back with the FIFO interrupt, and a
// normal-mode exchange with the simulated peer on the board's transceiver
// (and without it: a node alone on the bus).
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

struct BusFrame {
    sim::Picoseconds t;
    sim::CanFrame f;
    bool from_board;
};

TEST(CanProbe, LoopbackByIdentifierPriorityThroughTheFifoInterrupt) {
    auto b = probe::load("can_loopback");
    std::vector<BusFrame> bus;
    b->on_can_frame([&](sim::Picoseconds t, const sim::CanFrame& f, bool mine) {
        bus.push_back({t, f, mine});
    });
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    ASSERT_EQ(r.log.size(), 14u);
    EXPECT_EQ(r.log[0], 0x00000C02u); // SLAK after reset
    EXPECT_EQ(r.log[1], 1u);          // INAK
    EXPECT_EQ(r.log[2], 0x20u);       // TME 000, LOW0, CODE 0
    EXPECT_THAT(std::vector<uint32_t>(r.log.begin() + 3, r.log.begin() + 12),
                ElementsAre(0x100, 4, 0x11111111, 0x200, 4, 0x22222222, 0x300, 4, 0x33333333));
    EXPECT_EQ(r.log[12], 0x00030303u);
    EXPECT_EQ(r.log[13], 0u);
    // Loop back still drives CANTX: the frames are on the bus, one after the
    // other at 500 kbit/s with 3 bits of intermission between them.
    ASSERT_EQ(bus.size(), 3u);
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ(bus[i].t - bus[i - 1].t,
                  (sim::can_bits_on_bus(bus[i].f) + 3) * 2 * sim::kMicrosecond);
    EXPECT_TRUE(b->diagnostics().messages().empty());
}

TEST(CanProbe, NormalModeExchangeWithThePeer) {
    auto b = probe::load("can_peer");
    b->can_peer().set_present(true);
    std::vector<BusFrame> bus;
    b->on_can_frame([&](sim::Picoseconds t, const sim::CanFrame& f, bool mine) {
        bus.push_back({t, f, mine});
    });
    b->can_peer().send(5 * sim::kMillisecond, *sim::parse_can_frame("123#CAFE"));
    b->can_peer().send(5 * sim::kMillisecond, *sim::parse_can_frame("200#0102030405060708"));
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0x03, 0, 0x123, 0x200, 0));
    ASSERT_EQ(bus.size(), 5u);
    std::vector<std::string> text;
    for (const auto& f : bus)
        text.push_back((f.from_board ? "board " : "peer ") + sim::can_frame_text(f.f));
    // The answer to 0x123 is ready before the bus is free again and wins
    // the arbitration against the peer's waiting 0x200.
    EXPECT_THAT(text, ElementsAre("board 321#48454C4C4F", "peer 123#CAFE", "board 124#CAFE",
                                  "peer 200#0102030405060708", "board 201#0102030405060708"));
    for (const auto& m : b->diagnostics().messages())
        ADD_FAILURE() << m.text;
}

TEST(CanProbe, FastForwardChangesNothingOnTheBus) {
    std::vector<std::vector<std::string>> logs;
    std::vector<uint64_t> instructions;
    for (const bool ff : {true, false}) {
        sim::BoardOptions o;
        o.fast_forward = ff;
        auto b = probe::load("can_peer", o);
        b->can_peer().set_present(true);
        b->can_peer().send(5 * sim::kMillisecond, *sim::parse_can_frame("123#CAFE"));
        logs.emplace_back();
        b->on_can_frame([&](sim::Picoseconds t, const sim::CanFrame& f, bool) {
            logs.back().push_back(sim::can_log_line(t / sim::kMicrosecond, "can0", f));
        });
        b->run_for(20 * sim::kMillisecond);
        instructions.push_back(b->machine().instructions());
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(logs[0].size(), 3u);
    EXPECT_EQ(instructions[0], instructions[1]);
}

TEST(CanProbe, AloneOnTheBusTheNodeGoesErrorPassive) {
    auto b = probe::load("can_peer");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0], 0x08u) << "TERR0 only: still retrying";
    EXPECT_EQ(r.log[1], (128u << 16) | (3u << 4) | 3u) << "TEC 128, LEC ACK, EPVF, EWGF";
}

TEST(CanProbe, DefaultPinsReachNoTransceiver) {
    // The probe remapped CAN to PB8/PB9; undo it from outside before the
    // first frame: a bit error, reported once.
    auto b = probe::load("can_peer");
    b->can_peer().set_present(true);
    ASSERT_TRUE(b->run_to("main"));
    while (!(b->afio().state().mapr & (2u << 13)))
        b->run_for(sim::kMicrosecond);
    b->write_u32(0x40010004, 0); // AFIO_MAPR
    const auto r = probe::run(*b, 100 * sim::kMillisecond);
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[1] >> 4 & 7, 5u) << "bit dominant error";
    ASSERT_EQ(b->diagnostics().messages().size(), 1u);
    EXPECT_NE(b->diagnostics().messages()[0].text.find("PB8/PB9"), std::string::npos);
}

} // namespace
