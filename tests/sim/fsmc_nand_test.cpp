// The FSMC's NAND bank 2 with the board's NAND flash, no firmware: the
// Hamming ECC against vectors worked out from its definition and a single
// flipped bit located by the syndrome, the command set through the CLE/ALE
// areas with the area pointers, ready/busy and its INT2 flags, the wait
// feature, and refused accesses.
#include "sim/devices/nand_flash.h"
#include "sim/periph/fsmc.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

constexpr uint32_t PCR2 = 0x60, SR2 = 0x64, PMEM2 = 0x68, ECCR2 = 0x74;
constexpr uint32_t kData = 0, kCmd = 0x10000, kAddr = 0x20000;
constexpr uint32_t kPwaiten = 1u << 1, kPbken = 1u << 2, kPtyp = 1u << 3, kEccen = 1u << 6;
constexpr uint32_t kEccps256 = 0, kEccps512 = 1u << 17;

struct NandBank : ::testing::Test {
    VirtualClock clock{72'000'000};
    Diagnostics diag;
    Fsmc fsmc{&diag};
    NandFlash nand{clock, &diag};
    FsmcNand& bank = fsmc.bank2();

    void SetUp() override {
        diag.set_quiet(true);
        bank.attach(&nand, &clock);
        nand.on_ready = [this](bool r) { bank.set_int2(r); };
        fsmc.registers().write(PMEM2, 4, 0x00010100);
        fsmc.registers().write(PCR2, 4, kPbken | kPtyp | kEccps512);
    }
    void cmd(uint8_t c) { bank.write(kCmd, 1, c); }
    void addr(uint8_t a) { bank.write(kAddr, 1, a); }
    void page_address(uint32_t page, uint8_t column = 0) {
        addr(column);
        addr(static_cast<uint8_t>(page));
        addr(static_cast<uint8_t>(page >> 8));
        addr(static_cast<uint8_t>(page >> 16));
    }
    uint8_t data() { return static_cast<uint8_t>(bank.read(kData, 1)); }
    void wait_ready() {
        while (!nand.ready())
            clock.advance_time(kMicrosecond);
    }
    void ecc(uint32_t pcr_bits) {
        fsmc.registers().write(PCR2, 4, kPbken | kPtyp | pcr_bits);
        fsmc.registers().write(PCR2, 4, kPbken | kPtyp | pcr_bits | kEccen);
    }
    uint32_t eccr() { return fsmc.registers().read(ECCR2, 4); }
};

TEST_F(NandBank, EccVectorsFromTheCodesDefinition) {
    struct Case {
        const char* what;
        uint32_t bytes;
        uint32_t offset;
        uint8_t value;
        uint32_t ecc;
    };
    // One set bit: every pair has its "0" bit (bit 2k) or its "1" bit
    // (2k + 1) set by the bit's address 8 * offset + bit.
    const Case cases[] = {
        {"bit 0 of byte 0, 512 bytes", 512, 0, 0x01, 0x555555},
        {"bit 7 of byte 511, 512 bytes", 512, 511, 0x80, 0xAAAAAA},
        {"bit 7 of byte 255, 256 bytes", 256, 255, 0x80, 0x2AAAAA},
        {"bits 0 and 1 of one byte: only column pair 0, both halves", 512, 3, 0x03, 0x000003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> page(c.bytes, 0);
        page[c.offset] = c.value;
        EXPECT_EQ(FsmcNand::hamming(page.data(), c.bytes), c.ecc);
        // The FSMC computes the same over a page program's data cycles.
        ecc(c.bytes == 256 ? kEccps256 : kEccps512);
        cmd(0x80);
        page_address(0);
        for (uint8_t b : page)
            bank.write(kData, 1, b);
        EXPECT_EQ(eccr(), c.ecc);
        bank.write(kData, 1, 0xFF); // past ECCPS: the code holds
        bank.write(kData, 1, 0x00);
        EXPECT_EQ(eccr(), c.ecc);
        cmd(0xFF);
        wait_ready();
    }
    fsmc.registers().write(PCR2, 4, kPbken | kPtyp);
    EXPECT_EQ(eccr(), 0u); // cleared with ECCEN
}

TEST_F(NandBank, ASingleFlippedBitIsLocatedByTheSyndrome) {
    std::vector<uint8_t> page(512);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(i * 37 + (i >> 8) * 11);
    const uint32_t good = FsmcNand::hamming(page.data(), 512);
    for (uint32_t location : {0u, 7u, 805u, 4095u}) {
        SCOPED_TRACE(location);
        auto bad = page;
        bad[location / 8] ^= static_cast<uint8_t>(1u << (location % 8));
        const uint32_t syndrome = good ^ FsmcNand::hamming(bad.data(), 512);
        uint32_t found = 0;
        for (unsigned k = 0; k < 12; ++k) {
            const uint32_t pair = (syndrome >> (2 * k)) & 3;
            ASSERT_TRUE(pair == 1 || pair == 2) << "pair " << k;
            found |= (pair == 2 ? 1u : 0u) << k;
        }
        EXPECT_EQ(found, location);
    }
}

TEST_F(NandBank, IdProgramReadEraseWithTheAreaPointers) {
    cmd(0x90);
    addr(0x00);
    EXPECT_EQ(data(), NandFlash::kMaker);
    EXPECT_EQ(data(), NandFlash::kDevice);

    // Program page 33 (block 1): data through area A, the spare area through
    // area C in a second program of the same page.
    cmd(0x00);
    cmd(0x80);
    page_address(33);
    for (int i = 0; i < 512; ++i)
        bank.write(kData, 1, static_cast<uint8_t>(i));
    cmd(0x10);
    EXPECT_FALSE(nand.ready());
    EXPECT_EQ(bank.state().sr & 7, 0x4u); // IFS: R/B# fell
    wait_ready();
    cmd(0x50);
    cmd(0x80);
    page_address(33, 4);
    bank.write(kData, 4, 0x44332211); // a word is four byte cycles, low first
    cmd(0x10);
    wait_ready();
    cmd(0x70);
    EXPECT_EQ(data(), 0xC0); // ready, not protected, passed

    struct Read {
        uint8_t pointer;
        uint8_t column;
        uint8_t first;
    };
    // Pointer C stays until 00h; 01h counts from byte 256 for one command.
    for (const Read& r : {Read{0x50, 4, 0x11}, Read{0x00, 5, 5}, Read{0x01, 1, 1}}) {
        SCOPED_TRACE(r.pointer);
        cmd(r.pointer);
        page_address(33, r.column);
        wait_ready();
        EXPECT_EQ(data(), r.first);
    }
    cmd(0x00);
    page_address(33, 0);
    wait_ready();
    EXPECT_EQ(data(), 0);
    const size_t base = 33 * NandFlash::kPageBytes;
    EXPECT_EQ(nand.contents()[base + 300], static_cast<uint8_t>(300));
    EXPECT_EQ(nand.contents()[base + 512 + 4], 0x11);
    EXPECT_EQ(nand.contents()[base + 512 + 7], 0x44);
    EXPECT_TRUE(nand.modified());

    // Block erase by any page address of the block.
    cmd(0x60);
    addr(40);
    addr(0);
    addr(0);
    cmd(0xD0);
    const Picoseconds t0 = clock.now();
    wait_ready();
    EXPECT_GE(clock.now() - t0, nand.timing().erase);
    EXPECT_EQ(nand.contents()[base + 300], 0xFF);
    EXPECT_EQ(nand.contents()[base + 512 + 4], 0xFF);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front().text;
}

TEST_F(NandBank, BusyReadyInterruptAndTheWaitFeature) {
    Line* irq = bank.irq_line("");
    fsmc.registers().write(SR2, 4, 1u << 3); // IREN
    EXPECT_FALSE(irq->level());
    cmd(0xFF);
    EXPECT_FALSE(nand.ready());
    cmd(0x90); // refused while busy
    EXPECT_TRUE(diag.contains("while busy"));
    wait_ready();
    EXPECT_TRUE(irq->level()); // the rising edge of R/B# (IRS)
    fsmc.registers().write(SR2, 4, 1u << 3);
    EXPECT_FALSE(irq->level());
    EXPECT_EQ(fsmc.registers().read(SR2, 4) & 0x47, 0x42u); // ILS (INT2 high), FEMPT

    // With PWAITEN a read during tR waits for R/B# and costs that time.
    fsmc.registers().write(PCR2, 4, kPbken | kPtyp | kPwaiten);
    cmd(0x00);
    page_address(0);
    const size_t errors = diag.messages().size();
    bank.read(kData, 1);
    const unsigned cycles = bank.access_cycles(kData, false);
    EXPECT_GE(cycles, 12u * 72); // about tR at 72 MHz
    EXPECT_EQ(diag.messages().size(), errors);
    fsmc.registers().write(PCR2, 4, kPbken | kPtyp);
    bank.read(kData, 1);
    EXPECT_EQ(bank.access_cycles(kData, false), 1u + 2 + 1 + 2); // MEMSET 0, MEMWAIT 1, MEMHOLD 1
}

TEST_F(NandBank, RefusedAccesses) {
    fsmc.registers().write(PCR2, 4, kPtyp); // PBKEN = 0
    EXPECT_THROW(bank.read(kData, 1), BusFault);
    fsmc.registers().write(PCR2, 4, kPtyp | kPbken);
    bool clock_on = false;
    fsmc.clock_enabled = [&] { return clock_on; };
    EXPECT_THROW(bank.write(kCmd, 1, 0x70), BusFault);
    clock_on = true;
    EXPECT_NO_THROW(bank.write(kCmd, 1, 0x70));
}

} // namespace
} // namespace sim
