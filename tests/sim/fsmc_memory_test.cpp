// FSMC bank 1 with a memory on a region: how CPU accesses of each size become
// bus cycles with addresses and byte lanes, what they cost, and the SRAM
// behind them.
#include "sim/devices/sram.h"
#include "sim/periph/fsmc.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

constexpr uint32_t kRegion3 = 0x08000000; // NE3, offset within bank 1
constexpr uint32_t BCR3 = 0x10, BTR3 = 0x14;
constexpr uint32_t MBKEN = 1u << 0, MTYP_NOR = 2u << 2, MWID16 = 1u << 4, FACCEN = 1u << 6,
                   WREN = 1u << 12, WAITEN = 1u << 13;

struct Cycle {
    bool write;
    uint32_t address;
    uint16_t value;
    unsigned lanes;
    bool operator==(const Cycle&) const = default;
};

struct RecordingMemory : MemoryBus {
    std::vector<Cycle> cycles;
    uint16_t next_read = 0x1000;
    uint16_t bus_read(uint32_t address) override {
        cycles.push_back({false, address, next_read, 3});
        return next_read++;
    }
    void bus_write(uint32_t address, uint16_t value, unsigned lanes) override {
        cycles.push_back({true, address, value, lanes});
    }
};

struct FsmcMemory : ::testing::Test {
    Diagnostics diag;
    Fsmc fsmc{&diag};
    void SetUp() override { diag.set_quiet(true); }
    // Region 3 as a firmware sets up an asynchronous SRAM: 16 bits, writes
    // on, ADDSET 0, DATAST 2, mode 1; NWAIT left at its reset value.
    void configure(uint32_t bcr = MWID16 | WREN | WAITEN) {
        fsmc.registers().write(BTR3, 4, 0x00000200);
        fsmc.registers().write(BCR3, 4, bcr | MBKEN);
    }
};

TEST_F(FsmcMemory, AccessesBecomeCyclesWithAddressAndByteLanes) {
    RecordingMemory mem;
    fsmc.attach(3, &mem);
    configure();
    fsmc.bank1().write(kRegion3 + 0x10, 2, 0xBEEF);
    fsmc.bank1().write(kRegion3 + 0x20, 4, 0x11223344); // low half first
    fsmc.bank1().write(kRegion3 + 0x31, 1, 0xAB);       // odd byte: D15:8 under NBL1
    fsmc.bank1().write(kRegion3 + 0x32, 1, 0xCD);       // even byte: D7:0 under NBL0
    EXPECT_EQ(fsmc.bank1().read(kRegion3 + 0x40, 2), 0x1000u);
    EXPECT_EQ(fsmc.bank1().read(kRegion3 + 0x44, 4), 0x10021001u);
    EXPECT_EQ(fsmc.bank1().read(kRegion3 + 0x51, 1), 0x10u); // high byte of the half-word
    EXPECT_EQ(fsmc.bank1().read(kRegion3 + 0x3FFFFFE, 2), 0x1004u);
    const std::vector<Cycle> expect{
        {true, 0x08, 0xBEEF, 3},       {true, 0x10, 0x3344, 3},  {true, 0x11, 0x1122, 3},
        {true, 0x18, 0xAB00, 2},       {true, 0x19, 0x00CD, 1},  {false, 0x20, 0x1000, 3},
        {false, 0x22, 0x1001, 3},      {false, 0x23, 0x1002, 3}, {false, 0x28, 0x1003, 3},
        {false, 0x1FFFFFF, 0x1004, 3},
    };
    EXPECT_EQ(mem.cycles, expect);
    // Byte accesses are what a memory with byte lanes is made for.
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
    EXPECT_EQ(fsmc.stats().writes[2], 4u);
    EXPECT_EQ(fsmc.stats().reads[2], 4u);
    EXPECT_EQ(fsmc.stats().memory_cycles[2], 10u);
}

TEST_F(FsmcMemory, EightBitMemoryGetsByteAddressesOnTheLowLane) {
    RecordingMemory mem;
    fsmc.attach(3, &mem);
    configure(WREN); // MWID = 00
    fsmc.bank1().write(kRegion3 + 0x10, 2, 0xBEEF);
    EXPECT_EQ(fsmc.bank1().read(kRegion3 + 0x21, 1), 0x00u); // D7:0 of 0x1000
    const std::vector<Cycle> expect{
        {true, 0x10, 0x00EF, 1}, {true, 0x11, 0x00BE, 1}, {false, 0x21, 0x1000, 3}};
    EXPECT_EQ(mem.cycles, expect);
}

TEST_F(FsmcMemory, AccessTimeCountsEveryCycleOfTheAccessJustMade) {
    RecordingMemory mem;
    fsmc.attach(3, &mem);
    configure(); // ADDSET 0, DATAST 2: write 3 HCLK, read 4 HCLK per cycle
    struct Case {
        unsigned size;
        bool write;
        unsigned hclk;
    };
    const Case cases[] = {{1, true, 3},  {2, true, 3},  {4, true, 6},
                          {1, false, 4}, {2, false, 4}, {4, false, 8}};
    for (const Case& c : cases) {
        const uint32_t offset = kRegion3 + 0x100;
        if (c.write)
            fsmc.bank1().write(offset, c.size, 0);
        else
            fsmc.bank1().read(offset, c.size);
        EXPECT_EQ(fsmc.bank1().access_cycles(offset, c.write), c.hclk)
            << "size " << c.size << (c.write ? " write" : " read");
    }
}

TEST_F(FsmcMemory, NorTypeIsAsynchronousAccessAndNeedsFaccen) {
    RecordingMemory mem;
    fsmc.attach(3, &mem);
    configure(MTYP_NOR | FACCEN | MWID16 | WREN | WAITEN);
    fsmc.bank1().read(kRegion3, 2);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
    configure(MTYP_NOR | MWID16 | WREN);
    fsmc.bank1().read(kRegion3, 2);
    EXPECT_TRUE(diag.contains("FACCEN = 0"));
}

TEST_F(FsmcMemory, AttachingAMemoryReplacesThePanel) {
    struct Panel : PanelBus {
        int cycles = 0;
        void bus_write(bool, uint16_t) override { ++cycles; }
        uint16_t bus_read(bool) override { return static_cast<uint16_t>(++cycles); }
    } panel;
    RecordingMemory mem;
    fsmc.attach(3, &panel);
    fsmc.attach(3, &mem);
    configure();
    fsmc.bank1().write(kRegion3, 2, 1);
    EXPECT_EQ(panel.cycles, 0);
    EXPECT_EQ(mem.cycles.size(), 1u);
}

TEST(SramPart, ByteLanesAndAddressWrap) {
    Diagnostics diag;
    diag.set_quiet(true);
    Fsmc fsmc{&diag};
    Sram sram;
    fsmc.attach(3, &sram);
    fsmc.registers().write(BTR3, 4, 0x00000200);
    fsmc.registers().write(BCR3, 4, MBKEN | MWID16 | WREN);
    auto& bank = fsmc.bank1();
    bank.write(kRegion3, 4, 0x89ABCDEF);
    bank.write(kRegion3 + 1, 1, 0x55); // only D15:8 of the first half-word
    bank.write(kRegion3 + 6, 2, 0x7777);
    bank.write(kRegion3 + 6, 1, 0x11); // only D7:0
    EXPECT_EQ(bank.read(kRegion3, 4), 0x89AB55EFu);
    EXPECT_EQ(bank.read(kRegion3 + 6, 2), 0x7711u);
    EXPECT_EQ(bank.read(kRegion3 + 3, 1), 0x89u);
    // 19 address lines: 1 MB later is the same cell; the last cell is its own.
    EXPECT_EQ(bank.read(kRegion3 + Sram::kBytes, 4), 0x89AB55EFu);
    bank.write(kRegion3 + Sram::kBytes - 2, 2, 0x4242);
    EXPECT_EQ(bank.read(kRegion3, 2), 0x55EFu);
    EXPECT_EQ(sram.words().back(), 0x4242u);
    sram.power_on();
    EXPECT_EQ(bank.read(kRegion3, 4), 0u);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
}

} // namespace
} // namespace sim
