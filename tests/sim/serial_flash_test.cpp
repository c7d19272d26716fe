// The M25P64-class serial flash, driven as an SPI master and its chip select
// drive it: identification, reads, write enable, page program with its page
// wrap, erases, block protection, busy timing, deep power-down, and the
// transactions the part refuses.
#include "sim/core/snapshot.h"
#include "sim/devices/serial_flash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// gtest builds a fresh fixture for each test, so no array contents, status bits or diagnostics
// carry over from one test to the next. The flash is constructed from the clock and the
// diagnostics, which is why both are declared before it. Transfers take no simulated time: a
// program or erase ends only once run_for() has moved the clock far enough, and the busy checks
// that stop 100 ns short of the end rely on that.
struct SerialFlashPart : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    SerialFlash flash{clock, &diag};
    void SetUp() override { diag.set_quiet(true); }
    // One transaction: S# low, the bytes (mode 0 at 18 MHz), S# high; what
    // came back on MISO (0xFF where the part did not drive it).
    Bytes transfer(const Bytes& out, unsigned mode = 0, uint32_t hz = 18'000'000) {
        flash.select(true);
        Bytes in;
        for (uint8_t b : out) {
            const SpiReply r = flash.exchange({b, 8, mode, hz});
            // Bits the part drives come from its reply and the others read as ones, so a reply
            // with driven = 0 gives 0xFF whatever miso holds.
            in.push_back(static_cast<uint8_t>((r.miso & r.driven) | (~r.driven & 0xFF)));
        }
        // Raising S# closes the transaction. An erase can be refused for having a byte too many,
        // so its length is known only here.
        flash.select(false);
        return in;
    }
    // SPI returns one byte for each byte sent, so n zero bytes follow the instruction and address
    // to clock the data out, and the first four replies are dropped. read(0x1FE, 2) sends 03 00 01
    // FE 00 00 and keeps the last two replies.
    Bytes read(uint32_t address, size_t n) {
        Bytes cmd{0x03, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address)};
        cmd.resize(4 + n, 0);
        const Bytes in = transfer(cmd);
        return Bytes(in.begin() + 4, in.end());
    }
    uint8_t status() { return transfer({0x05, 0})[1]; }
    // WREN has to be a transaction of its own before the program. This returns with the part still
    // busy, so the caller must run the clock for page_program before reading the data back.
    void program(uint32_t address, const Bytes& data) {
        transfer({0x06});
        Bytes cmd{0x02, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address)};
        cmd.insert(cmd.end(), data.begin(), data.end());
        transfer(cmd);
    }
    void run_for(Picoseconds dt) { clock.advance_time(dt); }
};

TEST_F(SerialFlashPart, IdentificationAndSignature) {
    EXPECT_EQ(transfer({0x9F, 0, 0, 0, 0}), (Bytes{0xFF, 0x20, 0x20, 0x17, 0x00}));
    EXPECT_EQ(transfer({0xAB, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x16, 0x16}));
    // Deselected, the part leaves MISO alone.
    const SpiReply r = flash.exchange({0x9F, 8, 0, 1'000'000});
    // 0x9F was answered above; here only the missing select() keeps the part silent.
    EXPECT_EQ(r.driven, 0);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
}

TEST_F(SerialFlashPart, ReadsWrapAtTheTopAndFastReadSkipsADummyByte) {
    auto& m = flash.contents();
    m[0] = 0x10;
    m[1] = 0x11;
    m[SerialFlash::kBytes - 1] = 0xEE;
    // Starting at the last byte, the read gives 0xEE and then continues at addresses 0 and 1.
    EXPECT_EQ(read(SerialFlash::kBytes - 1, 3), (Bytes{0xEE, 0x10, 0x11}));
    // The address has 24 bits; the part decodes the 23 it has.
    EXPECT_EQ(read(0x800001, 1), (Bytes{0x11}));
    // Five replies are undriven, for the instruction, three address bytes and the dummy 0xAA,
    // before data from address 0 appears.
    EXPECT_EQ(transfer({0x0B, 0, 0, 0, 0xAA, 0, 0}),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x11}));
}

TEST_F(SerialFlashPart, PageProgramWrapsInThePageAndOnlyClearsBits) {
    EXPECT_EQ(status(), 0);
    transfer({0x06});
    EXPECT_EQ(status(), SerialFlash::kWel);
    transfer({0x04});
    EXPECT_EQ(status(), 0);
    // Four bytes from 0x0001FE: two at the end of the page, two at its start.
    program(0x0001FE, {0xA1, 0xA2, 0xA3, 0xA4});
    // The status register still answers during a program, unlike the array read that follows.
    EXPECT_EQ(status(), SerialFlash::kWip | SerialFlash::kWel);
    EXPECT_EQ(read(0x100, 1), Bytes{0xFF}) << "a read while busy is not decoded";
    run_for(flash.timing().page_program - 100 * kNanosecond);
    EXPECT_TRUE(flash.busy());
    run_for(100 * kNanosecond);
    EXPECT_EQ(status(), 0); // WIP and WEL clear at the end
    EXPECT_EQ(read(0x1FE, 2), (Bytes{0xA1, 0xA2}));
    EXPECT_EQ(read(0x100, 3), (Bytes{0xA3, 0xA4, 0xFF}));
    EXPECT_EQ(read(0x200, 1), Bytes{0xFF}); // the next page is untouched
    // Programming without an erase can only turn ones into zeros: 0xA1 & 0x0F leaves 0x01.
    program(0x1FE, {0x0F});                 // AND: 0xA1 & 0x0F
    run_for(flash.timing().page_program);
    EXPECT_EQ(read(0x1FE, 1), Bytes{0x01});
    EXPECT_TRUE(flash.modified());
    EXPECT_TRUE(diag.contains("while a write is in progress"));
}

// A snapshot while the part is busy (a page program, a sector erase, a
// status write) restored into a fresh part and clock: it is still busy, and
// ends at the same time with the same array and status.
TEST_F(SerialFlashPart, SnapshotWhileBusyEndsTheOperationAsTheStraightRun) {
    // Byte 0x102 starts as 0xF0. The program ANDs it with 0x5A to give 0x50, the erase sets it to
    // 0xFF, and the status write leaves the array alone.
    const struct {
        const char* name;
        Bytes command;
        uint8_t at_0x102; // after it
    } cases[] = {
        {"page program", {0x02, 0x00, 0x01, 0x02, 0x5A, 0xA5}, 0x50},
        {"sector erase", {0xD8, 0x00, 0x00, 0x00}, 0xFF},
        {"status write", {0x01, 0x1C}, 0xF0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock straight_clock{72'000'000};
        SerialFlash straight{straight_clock, &diag};
        straight.contents()[0x102] = 0xF0;
        const auto send = [](SerialFlash& f, const Bytes& bytes) {
            f.select(true);
            for (uint8_t b : bytes)
                f.exchange({b, 8, 0, 18'000'000});
            f.select(false);
        };
        send(straight, {0x06});
        send(straight, c.command);
        straight_clock.advance_time(300 * kMicrosecond + 17);
        // Without this the snapshot might be taken after the operation had ended, and the
        // comparison would prove nothing about pending work.
        ASSERT_TRUE(straight.busy());
        SnapshotWriter w(SnapshotHeader{});
        w.section("clock");
        straight_clock.save(w);
        w.section("flash");
        straight.save(w);

        // The second clock is built with a different value and takes its time base from the
        // snapshot. Sections are read in the order they were written, clock before flash.
        VirtualClock clock2{1};
        SerialFlash restored{clock2, &diag};
        SnapshotReader r(w.finish());
        r.section("clock");
        clock2.restore_time_base(r);
        r.section("flash");
        restored.restore(r);
        r.done();
        clock2.check_restored();
        EXPECT_TRUE(restored.busy());
        EXPECT_EQ(restored.status(), straight.status());
        // Both parts advance in equal steps, so an end that falls in a different step fails at
        // once. The bound of 20000 steps is 2 s of simulated time; a part still busy then fails
        // the check below instead of looping forever.
        for (int step = 0; step < 20000 && straight.busy(); ++step) {
            straight_clock.advance_time(100 * kMicrosecond);
            clock2.advance_time(100 * kMicrosecond);
            ASSERT_EQ(restored.busy(), straight.busy()) << "at step " << step;
        }
        EXPECT_FALSE(restored.busy());
        EXPECT_EQ(restored.status(), straight.status());
        EXPECT_TRUE(restored.contents() == straight.contents());
        EXPECT_EQ(restored.contents()[0x102], c.at_0x102);
    }
}

TEST_F(SerialFlashPart, EraseTimesAndExtent) {
    struct Case {
        const char* what;
        Bytes command;
        Picoseconds time;
        uint32_t first, last; // erased range
    };
    // 0x123456 lies inside the sector, not at its start, yet the whole 64 KB around it must go.
    const Case cases[] = {
        {"sector erase", {0xD8, 0x12, 0x34, 0x56}, flash.timing().sector_erase, 0x120000, 0x12FFFF},
        {"bulk erase", {0xC7}, flash.timing().bulk_erase, 0, SerialFlash::kBytes - 1},
    };
    for (const Case& c : cases) {
        // Zeros make erased bytes visible, since a fresh array already reads 0xFF.
        std::fill(flash.contents().begin(), flash.contents().end(), uint8_t{0});
        transfer({0x06});
        transfer(c.command);
        run_for(c.time - kMicrosecond);
        EXPECT_TRUE(flash.busy()) << c.what;
        EXPECT_EQ(flash.contents()[c.first], 0) << c.what << ": changed before the end";
        run_for(kMicrosecond);
        EXPECT_FALSE(flash.busy()) << c.what;
        const auto& m = flash.contents();
        EXPECT_EQ(m[c.first], 0xFF) << c.what;
        EXPECT_EQ(m[c.last], 0xFF) << c.what;
        // The neighbours are checked only where they exist; a bulk erase has none on either side.
        if (c.first > 0) {
            EXPECT_EQ(m[c.first - 1], 0) << c.what;
        }
        if (c.last + 1 < SerialFlash::kBytes) {
            EXPECT_EQ(m[c.last + 1], 0) << c.what;
        }
    }
}

TEST_F(SerialFlashPart, BlockProtectionCoversTheTopOfTheArray) {
    // BP2..BP0 -> first protected sector (M25P64: upper 1/64, 1/32 ... all).
    const std::pair<uint8_t, uint32_t> table[] = {{0, 128}, {1, 126}, {2, 124}, {3, 120},
                                                  {4, 112}, {5, 96},  {6, 64},  {7, 0}};
    for (auto [bp, first] : table) {
        transfer({0x06});
        transfer({0x01, static_cast<uint8_t>(bp << 2)});
        run_for(flash.timing().write_status);
        ASSERT_EQ(status(), bp << 2);
        // Tests the sectors on both sides of the boundary. For BP 1 these are 125, which erases,
        // and 126, which is refused. With BP 7, first - 1 wraps to a huge unsigned value, and with
        // BP 0, first is 128; the range check skips both.
        for (uint32_t sector : {first - 1, first}) {
            if (sector >= 128)
                continue;
            transfer({0x06});
            transfer({0xD8, static_cast<uint8_t>(sector), 0, 0});
            // A refused erase never starts, so the part is idle right after S# rises.
            const bool refused = !flash.busy();
            EXPECT_EQ(refused, sector >= first) << "BP " << int(bp) << " sector " << sector;
            run_for(flash.timing().sector_erase);
            transfer({0x04});
        }
        transfer({0x06});
        transfer({0xC7});
        // Any nonzero BP blocks a bulk erase, even BP 1, which protects just two sectors.
        EXPECT_EQ(flash.busy(), bp == 0) << "bulk erase with BP " << int(bp);
        run_for(flash.timing().bulk_erase);
        transfer({0x04});
    }
    EXPECT_TRUE(diag.contains("protected by BP"));
    EXPECT_TRUE(diag.contains("with block protection set"));
    flash.power_on(); // BP is non-volatile
    EXPECT_EQ(status(), 7 << 2);
}

TEST_F(SerialFlashPart, RefusedTransactionsAreReported) {
    struct Case {
        const char* what;
        std::vector<Bytes> transactions;
        const char* message;
    };
    const Case cases[] = {
        {"program without WREN", {{0x02, 0, 0, 0, 0x00}}, "without WREN"},
        {"erase with a byte too many", {{0x06}, {0xD8, 0, 0, 0, 0}}, "after 5 bytes instead of 4"},
        {"program without data", {{0x06}, {0x02, 0, 0, 0}}, "before any data byte"},
        {"unknown instruction", {{0x5A, 0}}, "unknown instruction 0x5A"},
        {"deep power-down", {{0xB9}, {0x06}}, "in deep power-down"},
    };
    // Messages accumulate across the cases, so each case looks for text of its own.
    for (const Case& c : cases) {
        for (const Bytes& t : c.transactions)
            transfer(t);
        EXPECT_FALSE(flash.busy()) << c.what;
        EXPECT_TRUE(diag.contains(c.message)) << c.what;
        transfer({0xAB}); // out of deep power-down
        // Clears a WEL left by a case's WREN, so it cannot enable a write in the next case.
        transfer({0x04});
    }
    EXPECT_FALSE(flash.deep_power_down());
    // The program without WREN carried 0x00 for address 0, so 0xFF here shows that it was dropped.
    EXPECT_EQ(flash.contents()[0], 0xFF);
}

// Diagnostics are not cleared between steps, so each check that a message is absent must run
// before the transfer that causes it.
TEST_F(SerialFlashPart, ModeAndClockLimitsAreChecked) {
    transfer({0x9F, 0}, 3);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
    transfer({0x9F, 0}, 1);
    EXPECT_TRUE(diag.contains("SPI mode 1"));
    read(0, 1); // READ at 18 MHz: within fR
    EXPECT_FALSE(diag.contains("above the part's"));
    transfer({0x03, 0, 0, 0, 0}, 0, 36'000'000);
    EXPECT_TRUE(diag.contains("above the part's 20.0 MHz for READ"));
    transfer({0x0B, 0, 0, 0, 0, 0}, 0, 36'000'000); // FAST_READ may go faster
    // The READ above has already logged a speed message, so this has to search for the one naming
    // 0x0B.
    EXPECT_FALSE(diag.contains("instruction 0x0B clocked"));
}

TEST_F(SerialFlashPart, SixteenBitFramesAreTwoBytesHighFirst) {
    flash.contents()[0] = 0xC3;
    flash.select(true);
    flash.exchange({0x0300, 16, 0, 1'000'000}); // READ, address byte 0
    flash.exchange({0x0000, 16, 0, 1'000'000}); // address bytes 1, 2
    const SpiReply r = flash.exchange({0x0000, 16, 0, 1'000'000});
    flash.select(false);
    // The third frame carries two data bytes: 0xC3 from address 0 in the high half and the erased
    // 0xFF from address 1 in the low half.
    EXPECT_EQ(r.miso, 0xC3FF);
    EXPECT_EQ(r.driven, 0xFFFF);
}

} // namespace
} // namespace sim
