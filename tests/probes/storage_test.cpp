// The board's storage as firmware sees it: the microSD card on SDIO with a
// FAT file system made and checked by mtools.
#include "probe_harness.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string probe_text() {
    std::string s;
    for (int i = 0; i < 2048; ++i)
        s += (i % 64 == 63) ? '\n' : static_cast<char>('A' + i % 26);
    return s;
}

// A 16 MB FAT16 volume (no partition table) with 4-sector clusters and one
// file, as a user makes a card image.
std::string make_card(const std::string& name, const std::string& hello) {
    const std::string dir = ::testing::TempDir();
    const std::string image = dir + name;
    const std::string text = dir + name + ".hello";
    std::ofstream(text) << hello;
    std::remove(image.c_str());
    const std::string cmd = "mkfs.fat -C -F 16 -s 4 -n PROBE " + image + " 16384 >/dev/null && " +
                            "mcopy -i " + image + " " + text + " ::HELLO.TXT";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::remove(text.c_str());
    return image;
}

TEST(SdCardProbe, BringsUpTheCardReadsAndWritesAFatVolumeByDma) {
    const std::string hello = "Hello from the card image.\n";
    const std::string image = make_card("sd_fat_probe.img", hello);
    uint32_t sum = 0;
    for (unsigned char c : hello)
        sum += c;
    sim::BoardOptions options;
    options.sd_image = image;
    auto b = probe::load("sd_fat", options);
    const auto r = probe::run(*b, 2 * sim::kSecond);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0u,           // PF11 low: a card is in
                                   0x1AAu,       // CMD8 echoes VHS and the pattern
                                   1u,           // ACMD41 answered busy first
                                   0u,           // CCS 0: a 16 MB card is SDSC
                                   1u,           // an RCA
                                   32768u,       // 16 MB in blocks, from the CSD
                                   0x00802502u,  // SCR bytes 0..3, the first on the bus lowest
                                   0u, 512u, 4u, // boot sector; its geometry
                                   0u,           // the root directory, CMD18
                                   static_cast<uint32_t>(hello.size()), 0u, sum, // HELLO.TXT
                                   0u, 3u, // the FAT; the first free cluster
                                   0u,     // the file's cluster by CMD25
                                   0u, 0u, // the FATs
                                   0u,     // the directory entry
                                   0u));   // no CMD13 found it busy after DATAEND
    EXPECT_TRUE(b->diagnostics().messages().empty()) << b->diagnostics().messages().front().text;
    // Seven written blocks, each busy for its programming time.
    EXPECT_GE(b->now(), 7 * sim::SdCardOptions{}.program);
    ASSERT_TRUE(b->finish());
    EXPECT_EQ(shell("mtype -i " + image + " ::PROBE.TXT"), probe_text());
    EXPECT_EQ(shell("mtype -i " + image + " ::HELLO.TXT"), hello);
    EXPECT_NE(shell("mdir -b -i " + image + " ::").find("PROBE.TXT"), std::string::npos);
    EXPECT_EQ(std::system(("fsck.fat -n " + image + " >/dev/null").c_str()), 0);
    std::remove(image.c_str());
}

} // namespace

namespace {

// The NAND flash on FSMC bank 2, its image kept between runs.
TEST(NandProbe, ErasesProgramsAndReadsWithTheFsmcEcc) {
    const std::string path = ::testing::TempDir() + "nand_probe.bin";
    std::remove(path.c_str()); // missing: the part starts erased
    sim::BoardOptions options;
    options.nand_image = path;
    auto b = probe::load("nand_ecc", options);
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0x20u, 0x76u,         // READ ID
                                   1u, 0xC0u,            // erase: busy, then ready and passed
                                   1u, 0xC0u,            // program
                                   1u, 0xC0u,            // program (one bit off)
                                   0u, 1u, 1u,           // read back, ECC equal twice
                                   1u,                   // the spare area by pointer C
                                   100u * 8 + 5,         // the syndrome finds the bit
                                   1u, 0xC0u, 1u, 0xC0u, // block 11 programmed and erased
                                   0u,                   // blank after the erase
                                   0u,                   // the waited read
                                   1u));                 // R/B# rising raised the FSMC interrupt
    for (const auto& m : b->diagnostics().messages())    // the missing image is reported
        EXPECT_EQ(m.kind, sim::Diagnostics::Kind::Info) << m.text;
    ASSERT_TRUE(b->finish());
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), {}};
    ASSERT_EQ(image.size(), size_t{sim::NandFlash::kPages} * sim::NandFlash::kPageBytes);
    const size_t page = 320 * sim::NandFlash::kPageBytes;
    EXPECT_EQ(image[page + 1], static_cast<uint8_t>(1 * 7 + 3));
    EXPECT_EQ(image[page + 300], static_cast<uint8_t>(300 * 7 + 13 + 3));
    EXPECT_EQ(image[page + 512 + 4], 0xA4); // the spare area
    EXPECT_EQ(image[page + sim::NandFlash::kPageBytes + 100],
              static_cast<uint8_t>((100 * 7 + 3) & ~(1u << 5)));
    EXPECT_EQ(image[352 * sim::NandFlash::kPageBytes], 0xFF); // erased
    std::remove(path.c_str());
}

} // namespace
