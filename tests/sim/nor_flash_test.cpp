// The M29W128-class NOR flash: identification, the CFI table, program and
// erase with their status bits and times, command-sequence errors, and the
// board keeping its contents in a file.
#include "sim/board/board.h"
#include "sim/devices/nor_flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr uint16_t DQ7 = 1u << 7, DQ6 = 1u << 6, DQ5 = 1u << 5, DQ3 = 1u << 3, DQ2 = 1u << 2;

struct NorPart : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    NorFlash nor{clock, &diag};
    void SetUp() override { diag.set_quiet(true); }
    // Half-word addresses, as the FSMC puts them on A[22:0].
    void cmd(uint32_t address, uint16_t value) { nor.bus_write(address, value, 3); }
    void unlock() {
        cmd(0x555, 0xAA);
        cmd(0x2AA, 0x55);
    }
    void program(uint32_t address, uint16_t value) {
        unlock();
        cmd(0x555, 0xA0);
        cmd(address, value);
    }
    void block_erase(uint32_t address) {
        unlock();
        cmd(0x555, 0x80);
        unlock();
        cmd(address, 0x30);
    }
    void run_for(Picoseconds dt) { clock.advance_time(dt); }
};

TEST_F(NorPart, AutoSelectGivesTheIdentificationCodes) {
    nor.contents()[0] = 0x12;
    unlock();
    cmd(0x555, 0x90);
    const std::pair<uint32_t, uint16_t> codes[] = {
        {0x00, 0x0020},                                    // ST / Numonyx
        {0x01, 0x227E},    {0x0E, 0x2221}, {0x0F, 0x2201}, // M29W128G
        {0x02, 0x0000},                                    // block unprotected
        {0x10002, 0x0000},                                 // ... in any block
    };
    for (auto [address, code] : codes)
        EXPECT_EQ(nor.bus_read(address), code) << std::hex << "address " << address;
    cmd(0, 0xF0);
    EXPECT_EQ(nor.bus_read(0) & 0xFF, 0x12);
}

TEST_F(NorPart, CfiQueryDescribesTheGeometryAndTimes) {
    cmd(0x55, 0x98);
    EXPECT_EQ(nor.mode(), NorFlash::Mode::Cfi);
    const std::pair<uint32_t, uint16_t> fields[] =
        {
            {0x10, 'Q'},    {0x11, 'R'},    {0x12, 'Y'},    {0x13, 0x0002},
            {0x14, 0x0000},                             // AMD/Fujitsu standard command set
            {0x15, 0x0040}, {0x16, 0x0000},             // extended table at 0x40
            {0x1B, 0x0027}, {0x1C, 0x0036},             // Vcc 2.7 .. 3.6 V
            {0x1F, 4},      {0x21, 10},     {0x22, 17}, // typical 16 us, 1 s, 131 s
            {0x23, 4},      {0x25, 2},      {0x26, 2},      {0x27, 24}, // 2^24 bytes
            {0x28, 0x0002},                                             // x8/x16 asynchronous
            {0x2C, 1},                                                  // one erase region:
            {0x2D, 0x007F}, {0x2E, 0x0000},                             // 128 blocks
            {0x2F, 0x0000}, {0x30, 0x0002},                             // of 0x200 x 256 bytes
            {0x40, 'P'},    {0x41, 'R'},    {0x42, 'I'},    {0x43, '1'},
            {0x44, '3'},    {0x00, 0x0000}, {0x60, 0x0000}, // outside the table
        };
    for (auto [address, value] : fields)
        EXPECT_EQ(nor.bus_read(address), value) << std::hex << "CFI " << address;
    // The geometry fields add up to the size field.
    const uint32_t blocks = nor.bus_read(0x2D) + (nor.bus_read(0x2E) << 8) + 1u;
    const uint32_t block = 256u * (nor.bus_read(0x2F) + (nor.bus_read(0x30) << 8));
    EXPECT_EQ(blocks * block, 1u << nor.bus_read(0x27));
    EXPECT_EQ(blocks * block, NorFlash::kBytes);
    // The typical times the table promises cover the model's.
    EXPECT_GE((1u << nor.bus_read(0x1F)) * kMicrosecond, nor.timing().word_program);
    EXPECT_GE((1u << nor.bus_read(0x21)) * kMillisecond, nor.timing().block_erase);
    EXPECT_GE((Picoseconds{1} << nor.bus_read(0x22)) * kMillisecond, nor.timing().chip_erase);
    cmd(0, 0xF0);
    EXPECT_EQ(nor.mode(), NorFlash::Mode::ReadArray);
}

TEST_F(NorPart, ProgramPollsThenClearsOnlyBits) {
    program(0x1234, 0x5A0F); // erased cell: 0xFFFF -> 0x5A0F
    ASSERT_TRUE(nor.busy());
    // DQ7 reads the complement of the data's bit 7; DQ6 toggles per read.
    const uint16_t s1 = nor.bus_read(0x1234), s2 = nor.bus_read(0);
    EXPECT_EQ(s1 & DQ7, DQ7);
    EXPECT_NE(s1 & DQ6, s2 & DQ6);
    EXPECT_EQ(s1 & (DQ5 | DQ3), 0);
    run_for(nor.timing().word_program - 100 * kNanosecond);
    EXPECT_TRUE(nor.busy());
    run_for(100 * kNanosecond);
    EXPECT_FALSE(nor.busy());
    EXPECT_EQ(nor.bus_read(0x1234), 0x5A0F);
    // 0x5A0F -> program 0x0F0F: a subset of the ones, fine.
    program(0x1234, 0x0A0F);
    run_for(nor.timing().word_program);
    EXPECT_EQ(nor.bus_read(0x1234), 0x0A0F);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
    EXPECT_TRUE(nor.modified());
}

TEST_F(NorPart, ProgrammingAZeroToOneFailsWithDq5UntilReset) {
    program(0x40, 0x00F0);
    run_for(nor.timing().word_program);
    program(0x40, 0x0F0F); // would turn bits 3..0 and 11..8 to 1
    run_for(nor.timing().word_program);
    ASSERT_EQ(nor.mode(), NorFlash::Mode::Error);
    for (int i = 0; i < 2; ++i) {
        const uint16_t s = nor.bus_read(0x40);
        EXPECT_EQ(s & DQ5, DQ5);
        EXPECT_EQ(s & DQ7, DQ7); // still not the data's bit 7 (0)
    }
    cmd(0x40, 0xAA); // only a reset is taken now
    EXPECT_EQ(nor.mode(), NorFlash::Mode::Error);
    cmd(0, 0xF0);
    EXPECT_EQ(nor.bus_read(0x40), 0x0000); // the bits that could be cleared were
    EXPECT_TRUE(diag.contains("would turn a 0 into a 1"));
}

TEST_F(NorPart, BlockEraseWithTimeoutWindowAndStatus) {
    const uint32_t block = NorFlash::kBlockWords;
    for (uint32_t b : {5u, 6u, 7u}) {
        program(b * block + 7, 0x0000);
        run_for(nor.timing().word_program);
    }
    block_erase(5 * block + 100);
    // In the time-out window: DQ3 = 0 and another block can be added.
    EXPECT_EQ(nor.bus_read(5 * block) & (DQ3 | DQ7), 0);
    run_for(nor.timing().erase_timeout / 2);
    cmd(7 * block, 0x30);
    run_for(nor.timing().erase_timeout);
    ASSERT_EQ(nor.mode(), NorFlash::Mode::Erase);
    EXPECT_EQ(nor.bus_read(7 * block) & (DQ3 | DQ7), DQ3);
    // DQ2 toggles only on reads of a block being erased.
    const uint16_t in1 = nor.bus_read(5 * block), in2 = nor.bus_read(5 * block);
    const uint16_t out1 = nor.bus_read(6 * block), out2 = nor.bus_read(6 * block);
    EXPECT_NE(in1 & DQ2, in2 & DQ2);
    EXPECT_EQ(out1 & DQ2, out2 & DQ2);
    // Two blocks: two block-erase times from the end of the window.
    run_for(2 * nor.timing().block_erase - nor.timing().erase_timeout);
    EXPECT_TRUE(nor.busy());
    run_for(nor.timing().erase_timeout);
    EXPECT_FALSE(nor.busy());
    EXPECT_EQ(nor.bus_read(5 * block + 7), 0xFFFF);
    EXPECT_EQ(nor.bus_read(7 * block + 7), 0xFFFF);
    EXPECT_EQ(nor.bus_read(6 * block + 7), 0x0000);
    EXPECT_EQ(nor.bus_read(8 * block - 1), 0xFFFF);
}

TEST_F(NorPart, ChipEraseTakesItsOwnTime) {
    program(0, 0);
    run_for(nor.timing().word_program);
    program(NorFlash::kWords - 1, 0);
    run_for(nor.timing().word_program);
    unlock();
    cmd(0x555, 0x80);
    unlock();
    cmd(0x555, 0x10);
    ASSERT_EQ(nor.mode(), NorFlash::Mode::Erase);
    run_for(nor.timing().chip_erase - kMicrosecond);
    EXPECT_TRUE(nor.busy());
    run_for(kMicrosecond);
    EXPECT_EQ(nor.bus_read(0), 0xFFFF);
    EXPECT_EQ(nor.bus_read(NorFlash::kWords - 1), 0xFFFF);
}

TEST_F(NorPart, BrokenSequencesAndBusyWritesAreReported) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint16_t>> writes;
        const char* message;
    };
    const Case cases[] = {
        {"wrong first address", {{0x554, 0xAA}}, "unexpected command cycle 0xAA"},
        {"wrong second data", {{0x555, 0xAA}, {0x2AA, 0x54}}, "after the first unlock"},
        {"unknown command", {{0x555, 0xAA}, {0x2AA, 0x55}, {0x555, 0x77}}, "after the unlock"},
        {"unlock bypass", {{0x555, 0xAA}, {0x2AA, 0x55}, {0x555, 0x20}}, "unlock bypass"},
        {"erase broken",
         {{0x555, 0xAA}, {0x2AA, 0x55}, {0x555, 0x80}, {0x555, 0x55}},
         "after the erase set-up"},
    };
    for (const Case& c : cases) {
        for (auto [a, v] : c.writes)
            cmd(a, v);
        EXPECT_EQ(nor.mode(), NorFlash::Mode::ReadArray) << c.what;
        EXPECT_TRUE(diag.contains(c.message)) << c.what;
        EXPECT_EQ(nor.bus_read(0), 0xFFFF) << c.what; // reading the array again
    }
    program(0, 0x1234);
    cmd(0, 0xF0); // ignored while programming
    EXPECT_TRUE(diag.contains("while programming"));
    EXPECT_TRUE(nor.busy());
    nor.power_on(); // a power cut abandons the program: the cell is unchanged
    EXPECT_FALSE(nor.busy());
    run_for(nor.timing().word_program);
    EXPECT_EQ(nor.bus_read(0), 0xFFFF);
}

TEST_F(NorPart, ByteWritesCarryCommandsButAreReported) {
    nor.bus_write(0x555, 0x00AA, 1);
    nor.bus_write(0x2AA, 0x0055, 1);
    nor.bus_write(0x555, 0x0090, 1);
    EXPECT_EQ(nor.mode(), NorFlash::Mode::AutoSelect);
    EXPECT_TRUE(diag.contains("no byte lanes"));
}

// The board keeps the NOR's contents in a file: a short file is padded with
// erased bytes, a long one is refused, and what the firmware programs is
// saved at the end of the run.
TEST(NorImage, LoadedPaddedRefusedAndSaved) {
    const std::string path = ::testing::TempDir() + "nor_image_test.bin";
    {
        std::ofstream f(path, std::ios::binary);
        f.write("\x34\x12\x78\x56", 4);
    }
    BoardOptions options;
    options.quiet = true;
    options.nor_image = path;
    {
        Board board(options);
        std::string error;
        board.load("/nonexistent.elf", error); // the images are read first
        EXPECT_EQ(board.nor().word(0), 0x1234);
        EXPECT_EQ(board.nor().word(1), 0x5678);
        EXPECT_EQ(board.nor().word(2), 0xFFFF);
        // Unchanged: nothing written back.
        EXPECT_TRUE(board.finish());
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        EXPECT_EQ(f.tellg(), 4);
        board.nor().contents()[4] = 0;
        // A change the firmware makes marks the part modified; do the same
        // through the command interface.
        auto& nor = board.nor();
        nor.bus_write(0x555, 0xAA, 3);
        nor.bus_write(0x2AA, 0x55, 3);
        nor.bus_write(0x555, 0xA0, 3);
        nor.bus_write(3, 0x00C3, 3);
        board.clock().advance_time(kMillisecond);
        EXPECT_TRUE(board.finish());
    }
    {
        std::ifstream f(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
        ASSERT_EQ(bytes.size(), NorFlash::kBytes);
        EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x34);
        EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x00);
        EXPECT_EQ(static_cast<uint8_t>(bytes[6]), 0xC3);
        EXPECT_EQ(static_cast<uint8_t>(bytes[7]), 0x00);
        EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 0xFF);
    }
    {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        f.put('\0');
    }
    Board board(options);
    std::string error;
    EXPECT_FALSE(board.load("/nonexistent.elf", error));
    EXPECT_NE(error.find("longer than the 16 MB device"), std::string::npos) << error;
    EXPECT_EQ(board.nor().word(0), 0xFFFF);
    std::remove(path.c_str());
}

} // namespace
} // namespace sim
