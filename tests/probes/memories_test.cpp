// The board's external memories as firmware sees them: the SRAM and the NOR
// flash on the FSMC, the serial flash on SPI1, and the NOR and serial flash
// images kept between runs.
#include "probe_harness.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using ::testing::ElementsAre;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(FsmcSramProbe, EightSixteenAndThirtyTwoBitAccesses) {
    auto b = probe::load("fsmc_sram");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0xABCD1234u, // two half-words, low first
                                   0xDEADBEEFu, // a word in four bytes
                                   0xFFA55AFFu, // byte stores under NBL1, NBL0
                                   0u,          // every address line its own
                                   0x105u,      // repeats after 1 MB
                                   0u));        // the pattern block
    EXPECT_EQ(b->sram().words()[1], 0x0100u);   // half-word 1 = A0 alone
    EXPECT_TRUE(b->diagnostics().messages().empty()) << b->diagnostics().messages().front().text;
}

// The image the NOR starts from is read back by the firmware; what the
// firmware programs ends up in the image saved at the end.
TEST(FsmcNorProbe, IdentifiesProgramsErasesAndKeepsItsImage) {
    const std::string path = ::testing::TempDir() + "fsmc_nor_probe.bin";
    {
        std::ofstream f(path, std::ios::binary);
        std::vector<char> bytes(0x102, '\xFF');
        bytes[0x100] = '\xEF';
        bytes[0x101] = '\xBE';
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    sim::BoardOptions options;
    options.nor_image = path;
    auto b = probe::load("fsmc_nor", options);
    const auto r = probe::run(*b, 3 * sim::kSecond);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0x0020u, 0x227E2221u, 0x2201u, // IDs
                                   0x515259u,                     // "QRY"
                                   16u << 20, 128u, 128u << 10,   // size and geometry
                                   0xBEEFu,                       // from the image
                                   1u, 0x1234u,                   // programmed
                                   1u, 0xFFFFu,                   // erased
                                   0xC0DEu));
    // The erase took its block erase time on the virtual clock.
    EXPECT_GE(b->now(), b->nor().timing().block_erase);
    EXPECT_TRUE(b->diagnostics().messages().empty()) << b->diagnostics().messages().front().text;
    ASSERT_TRUE(b->finish());
    const auto image = read_file(path);
    ASSERT_EQ(image.size(), sim::NorFlash::kBytes);
    EXPECT_EQ(image[0x100], 0xEF);
    EXPECT_EQ(image[0x101], 0xBE);
    EXPECT_EQ(image[0x20020], 0xFF); // the erased block
    EXPECT_EQ(image[0x40000], 0xDE);
    EXPECT_EQ(image[0x40001], 0xC0);
    std::remove(path.c_str());
}

TEST(SpiFlashProbe, JedecIdPageProgramAndReadBack) {
    const std::string path = ::testing::TempDir() + "spi_flash_probe.bin";
    std::remove(path.c_str());
    sim::BoardOptions options;
    options.spi_flash_image = path; // missing: the part starts erased
    auto b = probe::load("spi_flash", options);
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0x202017u, // JEDEC ID
                                   0x03u,     // WIP and WEL right after the program
                                   1u,        // polled more than once
                                   0u,        // read back byte by byte
                                   0u));      // read back by DMA
    EXPECT_GE(b->now(), b->spi_flash().timing().page_program);
    EXPECT_FALSE(b->spi_flash().selected());
    // Only the note that the image file is new.
    ASSERT_EQ(b->diagnostics().messages().size(), 1u);
    EXPECT_TRUE(b->diagnostics().contains("does not exist: the part starts erased"));
    ASSERT_TRUE(b->finish());
    const auto image = read_file(path);
    ASSERT_EQ(image.size(), sim::SerialFlash::kBytes);
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(image[0x012300 + i], static_cast<uint8_t>(0x3C ^ (i * 7))) << i;
    EXPECT_EQ(image[0x012310], 0xFF);
    std::remove(path.c_str());
}

} // namespace
