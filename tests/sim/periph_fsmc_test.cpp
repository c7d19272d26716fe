// FSMC model: register reset values, refused accesses, how bank accesses
// reach the attached bus (RS from A0, 32-bit split), access time from BTR.
#include "sim/periph/fsmc.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

// Drives the FSMC model through its two faces, the register block and the bank 1 window, and
// checks what arrives at a recording panel attached to region 4. A test first writes the timing
// and control registers, then makes bank accesses, then compares the recorded cycles, diagnostics
// and statistics with what it expects. The clock gate is a flag shared with the model through a
// callback, so flipping it takes effect at the next access. Register writes made while the flag is
// off are dropped, so settings have to be written while it is on.
constexpr uint32_t kRegion4 = 0x0C000000; // NE4, offset within bank 1
constexpr uint32_t BCR4 = 0x18, BTR4 = 0x1C, BWTR4 = 0x11C;
constexpr uint32_t MBKEN = 1u << 0, MWID16 = 1u << 4, WREN = 1u << 12, EXTMOD = 1u << 14;
// Packs ADDSET from bit 0 and DATAST from bit 8, so timing(1, 2) is 0x201. Nothing is masked: an
// ADDSET above 15 would spill into the neighbouring bits.
constexpr uint32_t timing(unsigned addset, unsigned datast) {
    return addset | (datast << 8);
}

// One 16-bit cycle as the panel sees it. The defaulted comparison lets whole sequences be checked
// at once, so order and RS count as much as the values.
struct Cycle {
    bool write, rs;
    uint16_t value;
    bool operator==(const Cycle&) const = default;
};

// Each read returns a value one higher than the last, so the two halves of a split read differ and
// their order shows in the result.
struct RecordingBus : PanelBus {
    std::vector<Cycle> cycles;
    uint16_t next_read = 0;
    void bus_write(bool rs, uint16_t value) override { cycles.push_back({true, rs, value}); }
    uint16_t bus_read(bool rs) override {
        cycles.push_back({false, rs, next_read});
        return next_read++;
    }
};

struct PeriphFsmc : ::testing::Test {
    Diagnostics diag;
    Fsmc fsmc{&diag};
    RecordingBus panel;
    bool clock_on = true;
    void SetUp() override {
        // Many tests provoke diagnostics on purpose; quiet mode does not stop them from being
        // found later with contains().
        diag.set_quiet(true);
        fsmc.clock_enabled = [this] { return clock_on; };
        fsmc.attach(4, &panel);
    }
    // Region 4 as the LCD driver sets it: SRAM, 16 bits, writes on,
    // ADDSET 1, DATAST 2, mode 1.
    void configure_lcd() {
        // Timing goes in first and MBKEN is set last, by a read-modify-write that keeps MWID16 and
        // WREN. BWTR keeps its reset value: with EXTMOD clear, writes are timed by BTR as well.
        fsmc.registers().write(BTR4, 4, timing(1, 2));
        fsmc.registers().write(BWTR4, 4, 0x0FFFFFFF);
        fsmc.registers().write(BCR4, 4, MWID16 | WREN);
        fsmc.registers().write(BCR4, 4, fsmc.registers().read(BCR4, 4) | MBKEN);
    }
};

TEST_F(PeriphFsmc, RegisterResetValues) {
    // Region 1's control register differs from the other three in bits 0 and 3, so it is the one
    // region that comes out of reset with MBKEN set.
    const std::pair<uint32_t, uint32_t> regs[] = {
        {0x00, 0x000030DB},  {0x04, 0x0FFFFFFF},  {0x08, 0x000030D2},  {0x0C, 0x0FFFFFFF},
        {0x10, 0x000030D2},  {0x14, 0x0FFFFFFF},  {0x18, 0x000030D2},  {0x1C, 0x0FFFFFFF},
        {0x104, 0x0FFFFFFF}, {0x10C, 0x0FFFFFFF}, {0x114, 0x0FFFFFFF}, {0x11C, 0x0FFFFFFF},
    };
    for (auto [offset, value] : regs)
        EXPECT_EQ(fsmc.registers().read(offset, 4), value) << "offset " << offset;
    EXPECT_TRUE(diag.messages().empty());
    // 0x100 lies just below the first write timing register. This read has to follow the check for
    // an empty log, because it adds a message.
    fsmc.registers().read(0x100, 4);
    EXPECT_TRUE(diag.contains("unknown offset"));
}

TEST_F(PeriphFsmc, RefusedAccessesAreBusFaults) {
    struct Case {
        const char* what;
        bool clock;
        uint32_t bcr;
        bool write;
        const char* reason; // nullptr: the access goes through
    };
    const Case cases[] = {
        {"clock off, write", false, MBKEN | MWID16 | WREN, true, "clock is off"},
        {"clock off, read", false, MBKEN | MWID16 | WREN, false, "clock is off"},
        {"region disabled, write", true, MWID16 | WREN, true, "MBKEN = 0"},
        {"region disabled, read", true, MWID16 | WREN, false, "MBKEN = 0"},
        {"writes disabled", true, MBKEN | MWID16, true, "WREN = 0"},
        {"writes disabled, read", true, MBKEN | MWID16, false, nullptr},
        {"enabled, write", true, MBKEN | MWID16 | WREN, true, nullptr},
    };
    for (const Case& c : cases) {
        // The clock must be on while the registers are set up, even for the clock-off cases;
        // otherwise the previous case's BCR would stay in force.
        clock_on = true;
        fsmc.registers().write(BTR4, 4, timing(1, 2));
        fsmc.registers().write(BCR4, 4, c.bcr);
        clock_on = c.clock;
        panel.cycles.clear();
        try {
            if (c.write)
                fsmc.bank1().write(kRegion4, 2, 0x1234);
            else
                fsmc.bank1().read(kRegion4, 2);
            // Reached only when the access did not throw, so a case that names a reason fails
            // here.
            EXPECT_EQ(c.reason, nullptr) << c.what << ": expected a bus fault";
            EXPECT_EQ(panel.cycles.size(), 1u) << c.what;
        } catch (const BusFault& fault) {
            // ASSERT leaves the test at once, which keeps a null reason from reaching find()
            // below.
            ASSERT_NE(c.reason, nullptr) << c.what << ": unexpected " << fault.what();
            EXPECT_NE(std::string(fault.what()).find(c.reason), std::string::npos)
                << c.what << ": " << fault.what();
            // The message gives the full bus address, bank 1's base 0x60000000 plus the region
            // offset 0x0C000000, not the offset the test passed in.
            EXPECT_NE(std::string(fault.what()).find("0x6C000000"), std::string::npos);
            EXPECT_TRUE(panel.cycles.empty()) << c.what;
        }
    }
}

TEST_F(PeriphFsmc, BankAccessesReachThePanelWithRsFromA0) {
    configure_lcd();
    fsmc.bank1().write(kRegion4, 2, 0x0022);     // LCD_REG
    fsmc.bank1().write(kRegion4 + 2, 2, 0xF800); // LCD_RAM
    fsmc.bank1().write(kRegion4, 4, 0xABCD1234); // split: low half first, then A0 high
    panel.next_read = 0x5408;
    EXPECT_EQ(fsmc.bank1().read(kRegion4 + 2, 2), 0x5408u);
    // The previous read took 0x5408, so the low half gets 0x5409 with RS low and the high half
    // 0x540A with RS high.
    EXPECT_EQ(fsmc.bank1().read(kRegion4, 4), 0x540A5409u);
    // Further address lines do not reach the panel: only A0 (offset bit 1).
    fsmc.bank1().write(kRegion4 + 0x1000, 2, 0x0001);
    // 0x1006 has bits 12, 2 and 1 set; bit 1 alone decides RS, so this is a data write.
    fsmc.bank1().write(kRegion4 + 0x1006, 2, 0x0002);
    const std::vector<Cycle> expect{
        {true, false, 0x0022}, {true, true, 0xF800},  {true, false, 0x1234},
        {true, true, 0xABCD},  {false, true, 0x5408}, {false, false, 0x5409},
        {false, true, 0x540A}, {true, false, 0x0001}, {true, true, 0x0002},
    };
    EXPECT_EQ(panel.cycles, expect);
    // The streamed text is evaluated only if the expectation fails, so front() is never called on
    // an empty log.
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
    // Writes and reads count accesses, memory_cycles counts bus cycles: five writes make six
    // cycles and two reads make three, as one of each is 32 bits wide.
    EXPECT_EQ(fsmc.stats().writes[3], 5u);
    EXPECT_EQ(fsmc.stats().reads[3], 2u);
    EXPECT_EQ(fsmc.stats().memory_cycles[3], 9u);
    // With timing(1, 2) a write cycle costs 4 HCLK and a read cycle 5, giving 24 + 15 = 39.
    EXPECT_EQ(fsmc.stats().hclk_cycles, 6 * 4 + 3 * 5u);
}

TEST_F(PeriphFsmc, ByteAccessOnSixteenBitMemory) {
    configure_lcd();
    // Offset 3 has bit 1 set, so RS is high, and the panel gets a full half-word with zero in the
    // other byte.
    fsmc.bank1().write(kRegion4 + 3, 1, 0x5A); // odd byte of the data word: D15:8
    panel.next_read = 0x1234;
    EXPECT_EQ(fsmc.bank1().read(kRegion4 + 1, 1), 0x12u);
    const std::vector<Cycle> expect{{true, true, 0x5A00}, {false, false, 0x1234}};
    EXPECT_EQ(panel.cycles, expect);
    EXPECT_TRUE(diag.contains("8-bit write to a 16-bit memory"));
}

// The expected costs follow ADDSET + DATAST + 1 for a write cycle and + 2 for a read: timing(15,
// 255) read gives 15 + 255 + 2 = 272. A 32-bit access costs twice that.
TEST_F(PeriphFsmc, AccessTimeFromTimingRegisters) {
    struct Case {
        uint32_t btr, bwtr;
        bool extended;
        unsigned size;
        bool write;
        unsigned hclk;
    };
    const Case cases[] = {
        {timing(1, 2), 0, false, 2, true, 4},            // the LCD's write
        {timing(1, 2), 0, false, 2, false, 5},           // the LCD's read
        {timing(1, 2), 0, false, 4, true, 8},            // split into two cycles
        {timing(0, 1), 0, false, 2, true, 2},            // shortest legal write
        {timing(15, 255), 0, false, 2, false, 272},      // longest read
        {timing(1, 2), timing(3, 5), true, 2, true, 9},  // mode A: writes use BWTR
        {timing(1, 2), timing(3, 5), true, 2, false, 5}, // ... reads keep BTR
    };
    for (const Case& c : cases) {
        fsmc.registers().write(BTR4, 4, c.btr);
        fsmc.registers().write(BWTR4, 4, c.bwtr);
        fsmc.registers().write(BCR4, 4, MBKEN | MWID16 | WREN | (c.extended ? EXTMOD : 0));
        EXPECT_EQ(fsmc.access_cycles(kRegion4, c.size, c.write), c.hclk)
            << std::hex << "BTR " << c.btr << " BWTR " << c.bwtr << " size " << c.size;
        // The bank's own query takes no size and answers for one cycle, so the 32-bit case is left
        // out.
        if (c.size == 2) {
            EXPECT_EQ(fsmc.bank1().access_cycles(kRegion4 + 2, c.write), c.hclk);
        }
    }
}

TEST_F(PeriphFsmc, SettingsSurviveClockGating) {
    configure_lcd();
    const uint32_t bcr = fsmc.registers().read(BCR4, 4);
    clock_on = false;
    // Had this zero been stored, MBKEN would be lost and the last write of the test would fault
    // even with the clock back on.
    fsmc.registers().write(BCR4, 4, 0);
    EXPECT_TRUE(diag.contains("FSMC clock is off"));
    EXPECT_THROW(fsmc.bank1().write(kRegion4, 2, 0), BusFault);
    clock_on = true;
    EXPECT_EQ(fsmc.registers().read(BCR4, 4), bcr);
    EXPECT_EQ(fsmc.registers().read(BTR4, 4), timing(1, 2));
    fsmc.bank1().write(kRegion4, 2, 0x0022);
    EXPECT_EQ(panel.cycles.size(), 1u);
}

// Stores to a bus device cost their memory cycles whole (fixed_write_cycles);
// 16-bit ones to a device that keeps no time, in a region whose settings a
// write has checked, may be made at any time (write_anytime), and only
// while that holds.
TEST_F(PeriphFsmc, FixedWritesToATimelessDevice) {
    struct TimelessBus : RecordingBus {
        bool timeless() const override { return true; }
    } lcd;
    fsmc.attach(4, &lcd);
    configure_lcd();
    // Starts as true so that the false expected below must have been set by the call.
    bool anytime = true;
    EXPECT_EQ(fsmc.bank1().fixed_write_cycles(kRegion4 + 2, 2, anytime), 4u);
    EXPECT_FALSE(anytime) << "not before a write has checked the region's settings";
    EXPECT_FALSE(fsmc.bank1().write_anytime(kRegion4 + 2, 2, 0x1111, 4));
    fsmc.bank1().write(kRegion4, 2, 0x0022);
    EXPECT_EQ(fsmc.bank1().fixed_write_cycles(kRegion4 + 2, 2, anytime), 4u);
    EXPECT_TRUE(anytime);
    EXPECT_EQ(fsmc.bank1().fixed_write_cycles(kRegion4, 4, anytime), 8u);
    EXPECT_FALSE(anytime) << "a 32-bit store is two cycles, made at its time";
    // With no device in the region the cost is 0, which cannot be mistaken for a real cycle time.
    EXPECT_EQ(fsmc.bank1().fixed_write_cycles(0x08000000, 2, anytime), 0u) << "NE3: nothing there";

    // The last argument is the cost the caller counted on; the write is made only if it equals the
    // region's present cost, here 1 + 2 + 1 = 4.
    EXPECT_TRUE(fsmc.bank1().write_anytime(kRegion4 + 2, 2, 0xF800, 4));
    EXPECT_FALSE(fsmc.bank1().write_anytime(kRegion4 + 2, 2, 0x0001, 5)) << "another cost";
    EXPECT_FALSE(fsmc.bank1().write_anytime(kRegion4 + 3, 2, 0x0002, 4)) << "unaligned";
    clock_on = false;
    EXPECT_FALSE(fsmc.bank1().write_anytime(kRegion4 + 2, 2, 0x0003, 4)) << "clock off";
    clock_on = true;
    // The new cost is 2 + 2 + 1 = 5, and 5 is what the next call passes, so its refusal comes from
    // the unchecked settings and not from a wrong cost. The ordinary write after it makes them
    // valid again.
    fsmc.registers().write(BTR4, 4, timing(2, 2));
    EXPECT_FALSE(fsmc.bank1().write_anytime(kRegion4 + 2, 2, 0x0004, 5)) << "settings changed";
    fsmc.bank1().write(kRegion4 + 2, 2, 0x0005);
    EXPECT_TRUE(fsmc.bank1().write_anytime(kRegion4 + 2, 2, 0x0006, 5));
    // The refused values 0x1111 and 1 to 4 are absent: a false return means that nothing reached
    // the device. The accepted ones count in the statistics like ordinary writes.
    const std::vector<Cycle> expect{
        {true, false, 0x0022}, {true, true, 0xF800}, {true, true, 0x0005}, {true, true, 0x0006}};
    EXPECT_EQ(lcd.cycles, expect);
    EXPECT_EQ(fsmc.stats().writes[3], 4u);
    EXPECT_EQ(fsmc.stats().hclk_cycles, 4 + 4 + 5 + 5u);

    // A device that is watched (the recording bus: not timeless) is written
    // at its time only, at the same cost.
    fsmc.attach(4, &panel);
    // This write checks the settings first, so the refusals that follow can only be due to the
    // device not being timeless.
    fsmc.bank1().write(kRegion4 + 2, 2, 0x0007);
    EXPECT_EQ(fsmc.bank1().fixed_write_cycles(kRegion4 + 2, 2, anytime), 5u);
    EXPECT_FALSE(anytime);
    EXPECT_FALSE(fsmc.bank1().write_anytime(kRegion4 + 2, 2, 0x0008, 5));
    EXPECT_EQ(panel.cycles.size(), 1u);
}

} // namespace
} // namespace sim
