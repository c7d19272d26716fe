// The DMA controllers on their own: transfers through a fake bus, counters,
// flags, errors, priority, request edges, and DMA2's five channels and shared
// interrupt line.
#include "sim/core/diagnostics.h"
#include "sim/core/memory_port.h"
#include "sim/periph/dma.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

namespace sim {
namespace {

using namespace dma_bits;

// The fake bus answers in two windows only: ram.size() bytes from kRam and four bytes from
// kPeriph. Other addresses fail, which is how a test provokes a bus error.
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kPeriph = 0x40001000;

// RAM (byte-addressed, little-endian) and one 32-bit peripheral register.
// Every access is logged.
struct FakeBus : MemoryPort {
    std::array<uint8_t, 64> ram{};
    uint32_t reg = 0;
    struct Access {
        bool write;
        uint32_t address;
        unsigned size;
        uint32_t value;
    };
    // A read enters the log only when it succeeds, a write before its address is checked, so a
    // failed write still shows up here. One successful transfer adds two entries, the read first.
    std::vector<Access> log;
    // Runs before the address is decoded, so a test can raise requests while a transfer is
    // halfway.
    std::function<void(uint32_t)> on_read;
    std::function<void(uint32_t, uint32_t)> on_write; // after the write

    bool bus_read(uint32_t a, unsigned size, uint32_t& v) override {
        if (on_read)
            on_read(a);
        if (a >= kPeriph && a < kPeriph + 4) {
            // The whole register comes back whatever the size, so narrowing is left to the
            // controller: with 0xAABBCCDD here, a byte-wide read still hands it all four bytes.
            v = reg;
        } else if (a >= kRam && a + size <= kRam + ram.size()) {
            v = 0;
            for (unsigned i = 0; i < size; ++i)
                v |= static_cast<uint32_t>(ram[a - kRam + i]) << (8 * i);
        } else {
            return false;
        }
        log.push_back({false, a, size, v});
        return true;
    }
    bool bus_write(uint32_t a, unsigned size, uint32_t v) override {
        log.push_back({true, a, size, v});
        if (a >= kPeriph && a < kPeriph + 4) {
            reg = v;
            if (on_write)
                on_write(a, v);
            return true;
        }
        if (a < kRam || a + size > kRam + ram.size())
            return false;
        for (unsigned i = 0; i < size; ++i)
            ram[a - kRam + i] = static_cast<uint8_t>(v >> (8 * i));
        return true;
    }
};

class DmaTest : public ::testing::Test {
protected:
    Diagnostics diag;
    FakeBus bus;
    Dma dma{bus, &diag};

    void SetUp() override { diag.set_quiet(true); }
    // Channel registers lie 0x14 apart, starting at 0x08: channel 2 is at 0x1C, channel 7 at 0x80.
    // CNDTR, CPAR and CMAR follow at +4, +8 and +12.
    static uint32_t ccr(int n) { return 0x08 + 0x14 * (n - 1); }
    // Switches the channel off first, since count and address writes are ignored while it is
    // enabled. The configuration goes last because setting kEn can start transfers at once, for a
    // pending request or in memory-to-memory mode.
    void setup(int n, uint32_t cfg, uint32_t count, uint32_t par, uint32_t mar) {
        dma.write(ccr(n), 4, 0);
        dma.write(ccr(n) + 4, 4, count);
        dma.write(ccr(n) + 8, 4, par);
        dma.write(ccr(n) + 12, 4, mar);
        dma.write(ccr(n), 4, cfg);
    }
    // ISR packs four flag bits per channel, so channel 3 is read by shifting right 8.
    uint32_t flags(int n) { return (dma.read(0x00, 4) >> (4 * (n - 1))) & 0xF; }
};

// Width codes 0, 1 and 2 stand for 1, 2 and 4 bytes. The destination size is 1 << msize when
// writing to memory and 1 << psize otherwise.
struct Widths {
    uint32_t psize, msize; // CCR codes
    bool to_memory;
    uint32_t source;   // value read from the source
    uint32_t written;  // value written to the destination
    unsigned dst_size; // bytes
};

// A wider destination is zero-extended and a narrower one takes the low bytes: 0xAABBCCDD read as
// a halfword and written as a word gives 0x0000CCDD.
TEST_F(DmaTest, SizeConversionsFollowTheWidthTable) {
    const Widths table[] = {
        {0, 0, true, 0xAABBCCDD, 0xDD, 1},       {0, 1, true, 0xAABBCCDD, 0x00DD, 2},
        {0, 2, true, 0xAABBCCDD, 0x000000DD, 4}, {1, 0, true, 0xAABBCCDD, 0xDD, 1},
        {1, 2, true, 0xAABBCCDD, 0x0000CCDD, 4}, {2, 1, true, 0xAABBCCDD, 0xCCDD, 2},
        {0, 2, false, 0x11223344, 0x44, 1},      {2, 0, false, 0x00000044, 0x00000044, 4},
    };
    for (const auto& w : table) {
        bus.log.clear();
        bus.reg = w.to_memory ? w.source : 0;
        // In the other direction the source sits in RAM low byte first: 0x11223344 puts 0x44 in
        // ram[0], the byte that a byte-wide write to the peripheral must carry.
        for (unsigned i = 0; i < 4; ++i)
            bus.ram[i] = w.to_memory ? 0 : static_cast<uint8_t>(w.source >> (8 * i));
        setup(1, kEn | (w.to_memory ? 0 : kDir) | (w.psize << 8) | (w.msize << 10), 1, kPeriph,
              kRam);
        dma.request(1, true);
        ASSERT_EQ(bus.log.size(), 2u);
        EXPECT_TRUE(bus.log[1].write);
        EXPECT_EQ(bus.log[1].address, w.to_memory ? kRam : kPeriph);
        EXPECT_EQ(bus.log[1].size, w.dst_size);
        EXPECT_EQ(bus.log[1].value, w.written) << "psize " << w.psize << " msize " << w.msize;
        dma.request(1, false);
    }
}

TEST_F(DmaTest, CountsDownWithHalfAndCompleteFlags) {
    bus.reg = 0x5A;
    setup(2, kEn | kMinc | kTcie | kHtie, 4, kPeriph, kRam + 1);
    // CNDTR and flags after each of four transfers. HTIF appears with two left and stays set,
    // because flags are held until IFCR clears them.
    const std::pair<uint32_t, uint32_t> after[] = {
        {3, 0}, {2, kGif | kHtif}, {1, kGif | kHtif}, {0, kGif | kHtif | kTcif}};
    for (int i = 0; i < 4; ++i) {
        dma.request(2, true);
        dma.request(2, false);
        EXPECT_EQ(dma.cndtr(2), after[i].first);
        EXPECT_EQ(flags(2), after[i].second) << "after transfer " << i + 1;
    }
    EXPECT_TRUE(dma.irq(2));
    EXPECT_EQ(bus.ram[1], 0x5A);
    EXPECT_EQ(bus.ram[4], 0x5A) << "memory address advanced per byte";
    EXPECT_EQ(bus.ram[5], 0x00);

    dma.request(2, true);
    EXPECT_EQ(bus.log.size(), 8u) << "no transfer at CNDTR 0 in normal mode";
    EXPECT_TRUE(dma.enabled(2));

    // IFCR uses ISR's layout, hence the shift by 4 for channel 2. Clearing TCIF alone leaves GIF
    // and HTIF up.
    dma.write(0x04, 4, kTcif << 4);
    EXPECT_EQ(flags(2), kGif | kHtif);
    dma.write(0x04, 4, kGif << 4);
    EXPECT_EQ(flags(2), 0u) << "CGIF clears all of the channel's flags";
    EXPECT_FALSE(dma.irq(2));
}

// Each flag raises the channel's interrupt only under its own enable bit:
// the flags are set whatever the enables, the line follows HTIE & HTIF or
// TCIE & TCIF.
TEST_F(DmaTest, HalfAndCompleteInterruptsEachUnderTheirOwnEnable) {
    const struct {
        const char* name;
        uint32_t enables;
        bool at_half, at_end;
    } cases[] = {
        {"none", 0, false, false},
        {"HTIE", kHtie, true, false},
        {"TCIE", kTcie, false, true},
        {"both", kHtie | kTcie, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seven channels of four flags make 28 bits. Leftovers from the previous case would upset
        // the exact comparisons below.
        dma.write(0x04, 4, 0x0FFFFFFF); // clear every flag
        setup(2, kEn | kMinc | c.enables, 4, kPeriph, kRam);
        for (int i = 0; i < 2; ++i) {
            dma.request(2, true);
            dma.request(2, false);
        }
        EXPECT_EQ(flags(2), kGif | kHtif);
        EXPECT_EQ(dma.irq(2), c.at_half) << "at half transfer";
        // Only the half-transfer flag cleared: the line follows what is left.
        dma.write(0x04, 4, kHtif << 4);
        EXPECT_FALSE(dma.irq(2));
        for (int i = 0; i < 2; ++i) {
            dma.request(2, true);
            dma.request(2, false);
        }
        EXPECT_EQ(flags(2), kGif | kTcif);
        EXPECT_EQ(dma.irq(2), c.at_end) << "at transfer complete";
        dma.write(0x04, 4, kTcif << 4);
        EXPECT_FALSE(dma.irq(2));
    }
}

// With a count of two, values 1 and 2 fill ram[0] and ram[1]; then count and addresses reload, so
// 3 overwrites ram[0] and leaves CNDTR at 1.
TEST_F(DmaTest, CircularModeReloads) {
    setup(3, kEn | kMinc | kCirc, 2, kPeriph, kRam);
    for (uint32_t v : {1u, 2u, 3u}) {
        bus.reg = v;
        dma.request(3, true);
        dma.request(3, false);
    }
    EXPECT_EQ(dma.cndtr(3), 1u);
    EXPECT_EQ(bus.ram[0], 3) << "addresses reloaded with the count";
    EXPECT_EQ(bus.ram[1], 2);
}

TEST_F(DmaTest, RegistersLockedWhileEnabled) {
    setup(4, kEn, 5, kPeriph, kRam);
    // Both writes are ignored and the count's also raises a diagnostic; the next request counts
    // down from 5, not 9.
    dma.write(ccr(4) + 4, 4, 9);
    dma.write(ccr(4) + 12, 4, kRam + 8);
    EXPECT_EQ(dma.cndtr(4), 5u);
    EXPECT_EQ(dma.read(ccr(4) + 12, 4), kRam);
    EXPECT_TRUE(diag.contains("CNDTR written while the channel is enabled"));
    dma.request(4, true);
    EXPECT_EQ(dma.cndtr(4), 4u);
    dma.write(ccr(4), 4, 0);
    dma.write(ccr(4) + 4, 4, 9);
    EXPECT_EQ(dma.cndtr(4), 9u);
}

// The peripheral read succeeds and the memory write fails, so the failed transfer is not counted:
// CNDTR stays at 3 while the channel turns itself off.
TEST_F(DmaTest, BusErrorSetsTeifAndDisables) {
    setup(5, kEn | kTeie, 3, kPeriph, 0x10000000 /* nothing there */);
    dma.request(5, true);
    EXPECT_EQ(flags(5), kGif | kTeif);
    EXPECT_FALSE(dma.enabled(5));
    EXPECT_TRUE(dma.irq(5));
    EXPECT_EQ(dma.cndtr(5), 3u);
}

TEST_F(DmaTest, PendingRequestsServedByPriorityThenChannel) {
    // While channel 1 transfers, requests of channels 2 (low), 6 (very high)
    // and 4 (very high) come up; they run by PL, then by channel number.
    setup(1, kEn, 1, kPeriph, kRam);
    // Each channel writes to its own offset, 0, 2, 4 or 6, so the write addresses in the log tell
    // who ran when.
    setup(2, kEn, 1, kPeriph, kRam + 2);
    setup(4, kEn | (3u << 12), 1, kPeriph, kRam + 4);
    setup(6, kEn | (3u << 12), 1, kPeriph, kRam + 6);
    bus.on_read = [&](uint32_t) {
        bus.on_read = nullptr;
        dma.request(2, true);
        dma.request(6, true);
        dma.request(4, true);
    };
    dma.request(1, true);
    std::vector<uint32_t> order;
    for (const auto& a : bus.log)
        if (a.write)
            order.push_back(a.address - kRam);
    // Channel 6 asked before channel 4 at the same level, yet the lower number goes first; channel
    // 2 asked first of the three and runs last.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 4, 6, 2}));
}

TEST_F(DmaTest, MemoryToMemoryRunsAtEnable) {
    for (int i = 0; i < 4; ++i)
        bus.ram[i] = static_cast<uint8_t>(0x10 + i);
    // DIR = 0: CPAR is the source.
    setup(7, kEn | kMem2Mem | kPinc | kMinc | kTcie, 4, kRam, kRam + 32);
    // No request was made: setup's last write, which sets kEn, has run all four transfers before
    // returning.
    EXPECT_EQ(dma.cndtr(7), 0u);
    EXPECT_EQ(bus.ram[32], 0x10);
    EXPECT_EQ(bus.ram[35], 0x13);
    EXPECT_TRUE(dma.irq(7));
}

TEST_F(DmaTest, ResetClearsEverything) {
    setup(1, kEn, 1, kPeriph, kRam);
    dma.request(1, true);
    dma.reset();
    EXPECT_EQ(dma.read(0x00, 4), 0u);
    for (uint32_t off = 0; off < 0x10; off += 4)
        EXPECT_EQ(dma.read(ccr(1) + off, 4), 0u);
    // Channel 7's last register is at 0x8C, so 0x90 is the first offset past the map.
    dma.read(0x90, 4);
    EXPECT_TRUE(diag.contains("unknown offset"));
}

TEST_F(DmaTest, OneTransferPerRisingEdge) {
    setup(1, kEn | kMinc, 8, kPeriph, kRam);
    dma.request(1, true);
    dma.request(1, true); // still the same assertion
    EXPECT_EQ(dma.cndtr(1), 7u);
    dma.request(1, false);
    dma.request(1, true);
    EXPECT_EQ(dma.cndtr(1), 6u);

    // Raised while the channel is off: waits; withdrawn before it is
    // enabled: gone.
    dma.write(ccr(1), 4, kMinc);
    dma.request(1, false);
    dma.request(1, true);
    // An edge that came while the channel was off is remembered, and this write starts the
    // transfer. The count kept its 6 across the disable.
    dma.write(ccr(1), 4, kMinc | kEn);
    EXPECT_EQ(dma.cndtr(1), 5u) << "served when the channel is enabled";
    dma.write(ccr(1), 4, kMinc);
    dma.request(1, false);
    dma.request(1, true);
    dma.request(1, false);
    dma.write(ccr(1), 4, kMinc | kEn);
    EXPECT_EQ(dma.cndtr(1), 5u) << "a withdrawn request is not served";
}

// A transmitter with a data register and a shift register, as a USART's TXE
// drives its request: writing DR drops the request; if the shift register
// is free the byte moves on at once and the request rises again, from inside
// the DMA's own write.
TEST_F(DmaTest, RequestThatFallsAndRisesInsideItsTransferIsServedOnceMore) {
    constexpr int kCh = 4;
    bool shift_busy = false, dr_full = false;
    std::vector<uint32_t> sent;
    bus.on_write = [&](uint32_t a, uint32_t v) {
        if (a != kPeriph)
            return;
        dr_full = true;
        // Dropping the request before raising it again gives the controller a fresh edge; without
        // the drop the second raise would count as the same assertion.
        dma.request(kCh, false);
        if (!shift_busy) {
            sent.push_back(v);
            shift_busy = true;
            dr_full = false;
            dma.request(kCh, true);
        }
    };
    auto shift_done = [&] {
        shift_busy = false;
        if (dr_full) {
            sent.push_back(bus.reg);
            shift_busy = true;
            // Has to come before request(): the transfer runs inside that call and on_write sets
            // dr_full again. Clearing it afterwards would lose the byte just delivered.
            dr_full = false;
            dma.request(kCh, true);
        }
    };
    for (int i = 0; i < 4; ++i)
        bus.ram[i] = static_cast<uint8_t>(0xA0 + i);
    setup(kCh, kEn | kDir | kMinc | kTcie, 4, kPeriph, kRam);
    dma.request(kCh, true); // TXE
    // The first write carries 0xA0 straight into the shift register and re-raises the request; the
    // second leaves 0xA1 waiting in DR with the request low, so 4 - 2 = 2.
    EXPECT_EQ(dma.cndtr(kCh), 2u) << "one byte into the shift register, one into DR";
    EXPECT_EQ(sent, (std::vector<uint32_t>{0xA0}));
    shift_done();
    EXPECT_EQ(dma.cndtr(kCh), 1u);
    shift_done();
    // This call sends 0xA3 and raises the request at count zero, which must move nothing; the
    // fourth call finds DR empty.
    shift_done();
    EXPECT_EQ(dma.cndtr(kCh), 0u);
    shift_done();
    EXPECT_EQ(sent, (std::vector<uint32_t>{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_TRUE(dma.irq(kCh));
}

TEST_F(DmaTest, InterruptLinesByChannel) {
    Line* ch3 = dma.irq_line("CH3");
    ASSERT_NE(ch3, nullptr);
    bool level = false;
    ch3->connect([&](bool l) { level = l; });
    setup(3, kEn | kTcie, 1, kPeriph, kRam);
    dma.request(3, true);
    EXPECT_TRUE(level);
    EXPECT_FALSE(dma.irq_line("CH2")->level());
    dma.write(0x04, 4, kGif << 8);
    EXPECT_FALSE(level);
    EXPECT_EQ(dma.irq_line("CH8"), nullptr);
}

// DMA2: five channels at the same register layout; channels 4 and 5 drive
// one interrupt line.
class Dma2Test : public ::testing::Test {
protected:
    Diagnostics diag;
    FakeBus bus;
    Dma dma{bus, &diag, "DMA2", 5};

    void SetUp() override { diag.set_quiet(true); }
    static uint32_t ccr(int n) { return 0x08 + 0x14 * (n - 1); }
    // Moves one byte from kRam to kRam + 8 in memory-to-memory mode, so TCIF is set by the time
    // the last write returns and no request is needed.
    void run_once(int n, uint32_t irq_enable) {
        dma.write(ccr(n), 4, 0);
        dma.write(ccr(n) + 4, 4, 1);
        dma.write(ccr(n) + 8, 4, kRam);
        dma.write(ccr(n) + 12, 4, kRam + 8);
        dma.write(ccr(n), 4, kEn | kMem2Mem | irq_enable);
    }
};

TEST_F(Dma2Test, FiveChannelsAndTheSharedLine) {
    EXPECT_EQ(dma.channels(), 5);
    EXPECT_EQ(dma.irq_line("CH6"), nullptr);
    Line* shared = dma.irq_line("CH4_5");
    ASSERT_NE(shared, nullptr);
    bool level = false;
    shared->connect([&](bool l) { level = l; });

    run_once(4, kTcie);
    EXPECT_TRUE(level) << "channel 4";
    run_once(5, kTcie);
    dma.write(0x04, 4, kGif << 12); // channel 4 cleared, 5 still set
    EXPECT_TRUE(level) << "channel 5 holds the shared line";
    dma.write(0x04, 4, kGif << 16);
    EXPECT_FALSE(level);
    run_once(1, kTcie);
    EXPECT_TRUE(dma.irq_line("CH1")->level());
    EXPECT_FALSE(level) << "channel 1 has its own line";

    // Channels 6 and 7 do not exist here.
    dma.write(ccr(6), 4, kEn);
    EXPECT_EQ(dma.read(ccr(6), 4), 0u);
    EXPECT_TRUE(diag.contains("DMA2: write to unknown offset 0x6C"));
    // Bit 20 would be channel 6's first flag; five channels use bits 0 to 19.
    dma.write(0x04, 4, 1u << 20);
    EXPECT_TRUE(diag.contains("DMA2: IFCR write sets reserved bits"));
    dma.request(6, true);
    EXPECT_EQ(dma.cndtr(6), 0u);
}

} // namespace
} // namespace sim
