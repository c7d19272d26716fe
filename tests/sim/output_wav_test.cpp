// The WAV writer: the header a reader needs (format, rate, block size, data
// size written at the end), little-endian samples of 16, 24 and 32 bits,
// mono, and a later change of format kept in the first one.
#include "sim/output/wav_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace sim {
namespace {

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t le(const std::vector<uint8_t>& b, size_t at, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

struct WavCase {
    unsigned bits, channels;
    double rate;
    std::vector<int32_t> frame; // one frame's samples
    std::vector<uint8_t> bytes; // as stored
};

TEST(OutputWav, HeaderAndSamplesOfEachSize) {
    const std::string path =
        (std::filesystem::temp_directory_path() / "boardsim_wav_test.wav").string();
    const WavCase cases[] = {
        {16, 2, 46875.0, {0x1234, -2}, {0x34, 0x12, 0xFE, 0xFF}},
        {24, 2, 47872.34, {0x123456, -2}, {0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF}},
        {32, 2, 8000.0, {INT32_MIN, 1}, {0, 0, 0, 0x80, 1, 0, 0, 0}},
        {16, 1, 93750.0, {-32768}, {0x00, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        WavWriter w(path);
        ASSERT_TRUE(w.open(nullptr));
        for (int i = 0; i < 3; ++i)
            w.frame(c.frame.data(), c.channels, c.bits, c.rate);
        ASSERT_TRUE(w.finish(nullptr));
        const auto b = slurp(path);
        const unsigned block = c.channels * c.bits / 8;
        ASSERT_EQ(b.size(), 44u + 3 * block);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(le(b, 4, 4), 36u + 3 * block);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le(b, 20, 2), 1u); // integer PCM
        EXPECT_EQ(le(b, 22, 2), c.channels);
        EXPECT_EQ(le(b, 24, 4), static_cast<uint32_t>(c.rate + 0.5));
        EXPECT_EQ(le(b, 28, 4), static_cast<uint32_t>(c.rate + 0.5) * block);
        EXPECT_EQ(le(b, 32, 2), block);
        EXPECT_EQ(le(b, 34, 2), c.bits);
        EXPECT_EQ(le(b, 40, 4), 3 * block);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44 + 2 * block, b.end()), c.bytes);
    }
    // A 24-bit frame in a 16-bit file keeps its top 16 bits; it is counted.
    WavWriter w(path);
    ASSERT_TRUE(w.open(nullptr));
    const int32_t a[2] = {1, 2}, b24[2] = {0x123456, -0x100};
    w.frame(a, 2, 16, 8000);
    w.frame(b24, 2, 24, 8000);
    ASSERT_TRUE(w.finish(nullptr));
    EXPECT_EQ(w.format_changes(), 1u);
    const auto b = slurp(path);
    EXPECT_EQ(le(b, 48, 2), 0x1234u);
    EXPECT_EQ(le(b, 50, 2), 0xFFFFu);
    std::remove(path.c_str());
}

} // namespace
} // namespace sim
