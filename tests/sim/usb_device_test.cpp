// The USB device peripheral on its own: the endpoint registers' write
// semantics, ISTR's flags and the interrupt lines, the packet memory's
// mapping and the buffer descriptors, and the transactions a host makes.
#include "sim/core/clock.h"
#include "sim/core/diagnostics.h"
#include "sim/periph/usb.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace sim {
namespace {

using namespace usb_bits;
constexpr uint32_t CNTR = 0x40, ISTR = 0x44, FNR = 0x48, DADDR = 0x4C, BTABLE = 0x50;

struct UsbModel : ::testing::Test {
    VirtualClock clock;
    Diagnostics diag;
    Usb usb{clock, &diag};
    bool lp = false, hp = false;
    int wakeups = 0;
    void SetUp() override {
        diag.set_quiet(true);
        usb.irq_line("USB_LP_CAN_RX0")->connect([this](bool h) { lp = h; });
        usb.irq_line("USB_HP_CAN_TX")->connect([this](bool h) { hp = h; });
        usb.wakeup_output().connect([this](bool h) { wakeups += h; });
    }
    uint16_t reg(uint32_t o) { return static_cast<uint16_t>(usb.read(o, 4)); }
    void pma16(uint32_t pma_offset, uint16_t v) { usb.pma().write(2 * pma_offset, 2, v); }
    uint16_t pma16(uint32_t pma_offset) {
        return static_cast<uint16_t>(usb.pma().read(2 * pma_offset, 2));
    }
    // The device as firmware brings it up after a bus reset: transceiver on,
    // address 0 enabled, EP0 a control endpoint with a 64-byte RX buffer at
    // 0x40 and a TX buffer at 0x80 (BTABLE 0).
    void bring_up() {
        usb.write(CNTR, 4, 0);
        usb.set_attached(true);
        usb.bus_reset(true);
        usb.bus_reset(false);
        usb.write(ISTR, 4, 0);
        usb.write(BTABLE, 4, 0);
        pma16(0, 0x80);                // ADDR0_TX
        pma16(4, 0x40);                // ADDR0_RX
        pma16(6, 0x8000 | (1u << 10)); // COUNT0_RX: BL_SIZE, 2 blocks = 64 bytes
        usb.write(0x00, 4, (kControl << 9) | (kValid << 12) | (kNak << 4));
        usb.write(DADDR, 4, kEf);
    }
};

TEST_F(UsbModel, EndpointRegisterBitsFollowTheirAccessKinds) {
    // From a register holding `before`, a write of `value` leaves `after`.
    struct Case {
        const char* what;
        uint16_t before, value, after;
    };
    const Case cases[] = {
        {"a 1 flips a toggle bit", 0x0000, 0x7070, 0x7070},
        {"a 0 keeps a toggle bit", 0x7070, 0x0000, 0x7070},
        {"STAT_RX NAK -> VALID by writing 01", 0x2000, 0x1000, 0x3000},
        {"STAT_TX VALID -> NAK by writing 01", 0x0030, 0x0010, 0x0020},
        {"DTOG_RX flips alone", 0x4040, 0x4000, 0x0040},
        {"EP_TYPE, EP_KIND and EA as written", 0x3020, 0x0725, 0x3705},
    };
    for (const Case& c : cases) {
        usb.reset();
        usb.write(0x04, 4, c.before); // from 0, the toggles take `before`
        ASSERT_EQ(reg(0x04), c.before) << c.what;
        usb.write(0x04, 4, c.value);
        EXPECT_EQ(reg(0x04), c.after) << c.what;
    }
    // CTR_RX and CTR_TX: set by the peripheral, cleared by writing 0, kept
    // by writing 1; SETUP is read-only.
    bring_up();
    const std::array<uint8_t, 8> req{0x80, 6, 0, 1, 0, 0, 64, 0};
    ASSERT_EQ(usb.setup(0, 0, req), UsbHandshake::Ack);
    const uint16_t e = reg(0x00);
    EXPECT_EQ(e & (kCtrRx | kSetup), kCtrRx | kSetup);
    usb.write(0x00, 4, (e & 0x070F) | kCtrRx | kCtrTx | kSetup); // CTR kept, no toggle
    EXPECT_EQ(reg(0x00), e);
    usb.write(0x00, 4, (e & 0x070F) | kCtrTx); // CTR_RX 0: cleared
    EXPECT_EQ(reg(0x00), (e & ~kCtrRx));
}

TEST_F(UsbModel, IstrFlagsClearByWritingZeroAndDriveTheLowPriorityLine) {
    bring_up();
    EXPECT_FALSE(lp);
    usb.bus_sof(0x123);
    EXPECT_EQ(reg(ISTR), kSof);
    EXPECT_FALSE(lp); // SOFM is 0
    usb.write(CNTR, 4, kSofm);
    EXPECT_TRUE(lp);
    usb.write(ISTR, 4, 0xFFFF); // writing 1 keeps
    EXPECT_EQ(reg(ISTR), kSof);
    usb.write(ISTR, 4, static_cast<uint16_t>(~kSof));
    EXPECT_EQ(reg(ISTR), 0);
    EXPECT_FALSE(lp);
    EXPECT_EQ(reg(FNR) & 0x7FF, 0x123);
    // CTR, DIR and EP_ID follow the endpoint registers: a SETUP on EP0 is
    // an OUT-direction completion on endpoint 0.
    usb.write(CNTR, 4, kCtrm);
    const std::array<uint8_t, 8> req{0x00, 5, 7, 0, 0, 0, 0, 0};
    ASSERT_EQ(usb.setup(0, 0, req), UsbHandshake::Ack);
    EXPECT_EQ(reg(ISTR), kCtr | kDir | 0);
    EXPECT_TRUE(lp);
    usb.write(ISTR, 4, 0); // CTR is read-only: still there
    EXPECT_EQ(reg(ISTR) & kCtr, kCtr);
    usb.write(0x00, 4, reg(0x00) & ~kCtrRx & 0x070F);
    EXPECT_EQ(reg(ISTR), 0);
    EXPECT_FALSE(lp);
}

TEST_F(UsbModel, PacketMemoryIsSixteenBitsPerWordAndHoldsTheDescriptors) {
    usb.pma().write(0x000, 4, 0xDEADBEEF); // upper half dropped
    usb.pma().write(0x004, 2, 0x1234);
    usb.pma().write(0x009, 1, 0xAB); // high byte of PMA half-word 4
    EXPECT_EQ(usb.pma().read(0x000, 4), 0xBEEFu);
    EXPECT_EQ(usb.pma_halfword(0), 0xBEEF);
    EXPECT_EQ(usb.pma_halfword(2), 0x1234);
    EXPECT_EQ(usb.pma_halfword(4), 0xAB00);
    EXPECT_EQ(usb.state().pma[2], 0x34);
    EXPECT_EQ(usb.pma().read(0x002, 2), 0u); // the unused upper half
    // The RX buffer size from BL_SIZE and NUM_BLOCK: the largest OUT packet
    // taken, one byte more is answered STALL and not written.
    struct Case {
        uint16_t count_rx;
        size_t size;
    };
    const Case cases[] = {
        {2u << 10, 4}, {31u << 10, 62}, {0x8000 | (0u << 10), 32}, {0x8000 | (1u << 10), 64}};
    for (const Case& c : cases) {
        bring_up();
        usb.write(0x04, 4, (kBulk << 9) | (kValid << 12) | 1);
        pma16(8 + 4, 0x100);
        pma16(8 + 6, c.count_rx);
        std::vector<uint8_t> too_long(c.size + 1, 0x5A);
        EXPECT_EQ(usb.out(0, 1, false, too_long), UsbHandshake::Stall) << c.size;
        EXPECT_EQ(usb.out(0, 1, false, std::vector<uint8_t>(c.size, 0xA5)), UsbHandshake::Ack)
            << c.size;
        EXPECT_EQ(pma16(8 + 6), c.count_rx | c.size) << "COUNT1_RX keeps BL_SIZE/NUM_BLOCK";
        EXPECT_EQ(pma16(0x100 + c.size - 2), 0xA5A5);
    }
}

TEST_F(UsbModel, TransactionsFollowStatAndDataToggles) {
    bring_up();
    const std::array<uint8_t, 8> req{0x80, 6, 0, 1, 0, 0, 18, 0};
    // Nothing answers before EF, for another address or an unknown endpoint.
    EXPECT_EQ(usb.setup(5, 0, req), UsbHandshake::None);
    EXPECT_EQ(usb.in(0, 3).handshake, UsbHandshake::None);
    ASSERT_EQ(usb.setup(0, 0, req), UsbHandshake::Ack);
    uint16_t e = reg(0x00);
    EXPECT_EQ((e >> 12) & 3, kNak);
    EXPECT_EQ((e >> 4) & 3, kNak);
    EXPECT_TRUE(e & kDtogRx);
    EXPECT_TRUE(e & kDtogTx);
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(usb.state().pma[0x40 + k], req[k]);
    EXPECT_EQ(pma16(6) & 0x3FF, 8);
    // The data stage: NAK until the firmware fills the TX buffer and makes
    // it VALID; then DATA1, and the endpoint back at NAK with CTR_TX.
    EXPECT_EQ(usb.in(0, 0).handshake, UsbHandshake::Nak);
    pma16(0x80, 0x0112);
    pma16(2, 2); // COUNT0_TX
    usb.write(0x00, 4, (e & 0x070F) | kCtrRx | kCtrTx | (((kValid ^ kNak) << 4)));
    auto p = usb.in(0, 0);
    ASSERT_EQ(p.handshake, UsbHandshake::Ack);
    EXPECT_TRUE(p.data1);
    EXPECT_EQ(p.data, (std::vector<uint8_t>{0x12, 0x01}));
    e = reg(0x00);
    EXPECT_EQ((e >> 4) & 3, kNak);
    EXPECT_FALSE(e & kDtogTx);
    EXPECT_TRUE(e & kCtrTx);
    // STALL and DISABLED.
    usb.write(0x00, 4, (e & 0x070F) | kCtrRx | kCtrTx | ((kStall ^ kNak) << 4));
    EXPECT_EQ(usb.in(0, 0).handshake, UsbHandshake::Stall);
    usb.write(0x00, 4, (e & 0x070F) | kCtrRx | kCtrTx | ((kStall) << 4));
    EXPECT_EQ(usb.in(0, 0).handshake, UsbHandshake::None);
    // The status OUT: DATA1, zero length. One with the wrong toggle is
    // acknowledged and dropped.
    e = reg(0x00);
    usb.write(0x00, 4, (e & 0x070F) | kCtrTx | ((kValid ^ kNak) << 12));
    usb.write(0x00, 4, reg(0x00) & 0x070F); // clear CTR_RX from the SETUP
    EXPECT_EQ(usb.out(0, 0, false, {}), UsbHandshake::Ack);
    EXPECT_FALSE(reg(0x00) & kCtrRx);
    EXPECT_EQ(usb.out(0, 0, true, {}), UsbHandshake::Ack);
    e = reg(0x00);
    EXPECT_TRUE(e & kCtrRx);
    EXPECT_FALSE(e & kSetup);
    EXPECT_EQ((e >> 12) & 3, kNak);
    EXPECT_EQ(usb.out(0, 0, false, {}), UsbHandshake::Nak);
}

// Between attach and the host's first reset the bus idles: the device
// detects a suspend, and the reset that follows wakes it.
TEST_F(UsbModel, IdleBusAfterAttachSuspendsUntilTheReset) {
    usb.write(CNTR, 4, 0);
    usb.set_attached(true);
    usb.bus_suspend();
    clock.advance_time(3 * kMillisecond - kMicrosecond);
    EXPECT_EQ(reg(ISTR), kEsof);
    clock.advance_time(2 * kMicrosecond);
    EXPECT_EQ(reg(ISTR), kEsof | kSusp);
    usb.write(ISTR, 4, 0);
    usb.bus_reset(true);
    EXPECT_EQ(reg(ISTR), kWkup | kReset);
    EXPECT_EQ(wakeups, 1);
    usb.bus_reset(false);
    clock.advance_time(10 * kMillisecond); // no further ESOF: not suspended
    EXPECT_EQ(reg(ISTR), kWkup | kReset);
}

// DTOG names the buffer the peripheral uses, SW_BUF (the other direction's
// DTOG bit) the one software holds; equal means NAK. Correct transfers go to
// the high-priority line.
TEST_F(UsbModel, DoubleBufferedBulkAlternatesBuffersUnderSoftwareControl) {
    bring_up();
    usb.write(CNTR, 4, kCtrm);
    // EP1 IN: buffer 0 (TX slot) 3 bytes at 0x100, buffer 1 (RX slot) 2 at 0x140.
    usb.write(0x04, 4, (kBulk << 9) | kEpKind | (kValid << 4) | 1);
    pma16(8 + 0, 0x100);
    pma16(8 + 2, 3);
    pma16(8 + 4, 0x140);
    pma16(8 + 6, 2);
    pma16(0x100, 0x2211);
    pma16(0x102, 0x0033);
    pma16(0x140, 0x5544);
    const uint16_t plain = kEpKind | 1;
    const auto swbuf_tx = [&] { usb.write(0x04, 4, plain | kCtrRx | kCtrTx | kDtogRx); };
    EXPECT_EQ(usb.in(0, 1).handshake, UsbHandshake::Nak); // DTOG_TX = SW_BUF = 0
    swbuf_tx();
    auto p = usb.in(0, 1);
    ASSERT_EQ(p.handshake, UsbHandshake::Ack);
    EXPECT_EQ(p.data, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_FALSE(p.data1);
    EXPECT_EQ((reg(0x04) >> 4) & 3, kValid); // stays VALID
    EXPECT_TRUE(hp);
    EXPECT_FALSE(lp);
    EXPECT_EQ(usb.in(0, 1).handshake, UsbHandshake::Nak); // buffer 1 not handed over
    usb.write(0x04, 4, plain | kCtrRx);                   // CTR_TX cleared
    EXPECT_FALSE(hp);
    swbuf_tx();
    p = usb.in(0, 1);
    EXPECT_EQ(p.data, (std::vector<uint8_t>{0x44, 0x55}));
    EXPECT_TRUE(p.data1);
    // EP2 OUT: buffer 0 is the TX slot, buffer 1 the RX slot.
    usb.write(0x08, 4, (kBulk << 9) | kEpKind | (kValid << 12) | 2);
    pma16(16 + 0, 0x180);
    pma16(16 + 2, 0x8000);
    pma16(16 + 4, 0x1C0);
    pma16(16 + 6, 0x8000);
    const std::vector<uint8_t> d{1, 2, 3, 4, 5};
    EXPECT_EQ(usb.out(0, 2, false, d), UsbHandshake::Nak);
    usb.write(0x08, 4, kEpKind | 2 | kCtrRx | kCtrTx | kDtogTx); // SW_BUF = 1
    EXPECT_EQ(usb.out(0, 2, false, d), UsbHandshake::Ack);
    EXPECT_EQ(pma16(16 + 2), 0x8000 | 5);
    EXPECT_EQ(pma16(0x180), 0x0201);
    EXPECT_EQ(usb.out(0, 2, true, d), UsbHandshake::Nak);        // both on buffer 1
    usb.write(0x08, 4, kEpKind | 2 | kCtrRx | kCtrTx | kDtogTx); // SW_BUF = 0
    EXPECT_EQ(usb.out(0, 2, true, std::vector<uint8_t>{9, 9}), UsbHandshake::Ack);
    EXPECT_EQ(pma16(16 + 6), 0x8000 | 2);
    EXPECT_EQ(pma16(0x1C0), 0x0909);
    EXPECT_EQ((reg(0x08) >> 12) & 3, kValid);
}

TEST_F(UsbModel, ResetsPowerDownAndSuspend) {
    // After a chip reset the transceiver is down and held in reset: the
    // device sees no bus reset, no SOF.
    usb.set_attached(true);
    EXPECT_EQ(reg(CNTR), kFres | kPdwn);
    usb.bus_reset(true);
    usb.bus_reset(false);
    usb.bus_sof(1);
    EXPECT_EQ(reg(ISTR), 0);
    EXPECT_EQ(reg(FNR) & (kRxdp | kRxdm), kRxdp); // the line idles J
    // FRES set again flags RESET as a bus reset does, and clears DADDR
    // and the endpoints.
    bring_up();
    usb.write(CNTR, 4, kFres);
    EXPECT_EQ(reg(ISTR), kReset);
    EXPECT_EQ(reg(DADDR), 0);
    EXPECT_EQ(reg(0x00), 0);
    bring_up();
    usb.write(DADDR, 4, kEf | 9);
    usb.bus_reset(true);
    EXPECT_EQ(reg(FNR) & (kRxdp | kRxdm), 0); // SE0
    usb.bus_reset(false);
    EXPECT_EQ(reg(ISTR), kReset);
    EXPECT_EQ(reg(DADDR), 0);
    // LCK after two SOFs in a row; suspend: three missing SOFs, 1 ms apart,
    // the third with SUSP; a resume then flags WKUP and pulses EXTI 18.
    usb.write(ISTR, 4, 0);
    usb.bus_sof(7);
    EXPECT_FALSE(reg(FNR) & kLck);
    usb.bus_sof(8);
    EXPECT_TRUE(reg(FNR) & kLck);
    usb.write(ISTR, 4, 0);
    usb.write(CNTR, 4, kSuspm | kWkupm | kLpMode);
    usb.bus_suspend();
    clock.advance_time(kMillisecond + kMicrosecond);
    EXPECT_EQ(reg(ISTR), kEsof);
    EXPECT_EQ((reg(FNR) >> 11) & 3, 1);
    EXPECT_FALSE(reg(FNR) & kLck);
    EXPECT_FALSE(lp);
    clock.advance_time(2 * kMillisecond);
    EXPECT_EQ(reg(ISTR), kEsof | kSusp);
    EXPECT_EQ((reg(FNR) >> 11) & 3, 3);
    EXPECT_TRUE(lp);
    // A copy of the state taken mid-detection carries on as the original.
    {
        VirtualClock c2;
        Usb copy{c2, &diag};
        usb.write(ISTR, 4, 0);
        usb.bus_resume();
        usb.bus_suspend();
        clock.advance_time(1500 * kMicrosecond);
        c2.advance_time(clock.now() - c2.now());
        copy.set_state(usb.state());
        for (VirtualClock* c : {&clock, &c2})
            c->advance_time(2 * kMillisecond);
        EXPECT_EQ(copy.read(ISTR, 4), usb.read(ISTR, 4));
        EXPECT_EQ(copy.read(ISTR, 4), kEsof | kSusp | kWkup);
    }
    usb.write(ISTR, 4, 0);
    usb.bus_resume();
    EXPECT_EQ(reg(ISTR), kWkup);
    EXPECT_EQ(wakeups, 2);             // the copy's test resumed once before
    EXPECT_FALSE(reg(CNTR) & kLpMode); // cleared by hardware on wake-up
}

} // namespace
} // namespace sim
