// Intel HEX as a flash programmer reads it, and the line settings a
// terminal is told for a port's registers.
#include "sim/core/raw_image.h"
#include "sim/periph/usart.h"
#include "sim/run/live_serial.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr MemoryRange kFlash{0x08000000, 512 * 1024};

// One record with its checksum.
std::string record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    // The length byte wraps above 255 data bytes, so callers pass at most 255. The offset goes out
    // high byte first.
    std::vector<uint8_t> b{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                           static_cast<uint8_t>(offset), type};
    b.insert(b.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t v : b)
        sum = static_cast<uint8_t>(sum + v);
    // The checksum is the two's complement of the sum, so all bytes of the record add up to 0
    // modulo 256. The end record 00 00 00 01 sums to 1 and gets FF, giving ":00000001FF".
    b.push_back(static_cast<uint8_t>(-sum));
    std::string s = ":";
    // Two digits and the terminating null.
    char hex[3];
    for (uint8_t v : b) {
        std::snprintf(hex, sizeof hex, "%02X", v);
        s += hex;
    }
    return s + "\r\n";
}

using Placed = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

Placed placed(const std::string& text, const MemoryRange& flash) {
    std::string error;
    const auto chunks = parse_intel_hex(text, flash, "t.hex", error);
    // A failed parse is recorded without stopping here; value_or below then yields an empty list,
    // so the caller's comparison runs without touching an empty optional.
    EXPECT_TRUE(chunks) << error;
    Placed got;
    for (const auto& c : chunks.value_or(std::vector<ElfImage::Chunk>{}))
        got.emplace_back(c.address, c.bytes);
    return got;
}

// Chunks are expected in address order, not file order: 7 is first in its record but lands at
// 0x2FFFF, after the wrapped 8 at 0x20000.
TEST(IntelHex, AddressRecordsPlaceTheData) {
    // A linear base (type 04) runs on past 64 KB within a record; start
    // address records change nothing.
    EXPECT_EQ(placed(record(4, 0, {0x08, 0x00}) + record(0, 0x0000, {1, 2, 3, 4}) +
                         record(0, 0xFFFF, {5, 6}) + record(5, 0, {0x08, 0, 0, 0x41}) +
                         record(1, 0, {}),
                     kFlash),
              (Placed{{0x08000000, {1, 2, 3, 4}}, {0x0800FFFF, {5, 6}}}));
    // A segment base (type 02, 16-byte paragraphs: the first megabyte only)
    // wraps its offsets at 64 KB.
    EXPECT_EQ(placed(record(2, 0, {0x20, 0x00}) + record(0, 0xFFFF, {7, 8}) + record(1, 0, {}),
                     MemoryRange{0, 0x40000}),
              (Placed{{0x20000, {8}}, {0x2FFFF, {7}}}));
}

TEST(IntelHex, BrokenFilesNameTheirLine) {
    const std::string ok = record(4, 0, {0x08, 0x00}) + record(0, 0, {1, 2});
    struct Case {
        std::string text;
        const char* says;
    };
    std::string bad_sum = record(0, 0, {1, 2});
    // Skips the trailing CR and LF to reach the last checksum digit. The checksum here is FB, and
    // flipping the low bit makes it FC, still valid hex, so only the sum is wrong.
    bad_sum[bad_sum.size() - 3] ^= 1;
    // The last case holds 02 00 00 00 01, which also sums to 3 instead of 0, so the length
    // complaint has to come before the checksum one.
    const Case cases[] = {
        {ok, "t.hex:2: no end-of-file record"},
        {ok + "garbage\n" + record(1, 0, {}), "t.hex:3: not an Intel HEX record"},
        {record(4, 0, {0x08, 0x00}) + bad_sum + record(1, 0, {}), "t.hex:2: checksum mismatch"},
        {ok + ok + record(1, 0, {}), "t.hex:4: a second record for the byte at 0x08000000"},
        {record(0, 0, {1}) + record(1, 0, {}), "t.hex:1: data at 0x00000000 lies outside"},
        {ok + record(1, 0, {}) + ok, "t.hex:4: a record after the end-of-file record"},
        {ok + record(7, 0, {}) + record(1, 0, {}), "t.hex:3: unknown record type 7"},
        {":0200000001\n", "t.hex:1: the record says 2 data bytes and holds 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(parse_intel_hex(c.text, kFlash, "t.hex", error));
        // Matches a prefix only, so a message may go on after the expected text.
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
    }
}

TEST(SerialLineSettings, FromTheRegisters) {
    using namespace usart_bits;
    struct Case {
        uint32_t hz;
        uint16_t brr, cr1, cr2;
        const char* text;
    };
    const uint16_t on = kUe | kTe | kRe;
    // Baud is the clock divided by BRR: 72000000 / 625 = 115200 and 36000000 / 3750 = 9600. Parity
    // takes one bit of the word, so M with PCE leaves 8 data bits, PCE alone 7, and M alone 9.
    const Case cases[] = {
        {72000000, 0x271, on, 0, "115200 baud, 8N1"},
        {36000000, 0xEA6, on | kM | kPce, 2u << kStopShift, "9600 baud, 8E2"},
        {36000000, 0xEA6, on | kPce | kPs, 0, "9600 baud, 7O1"},
        {72000000, 0x271, on | kM, 3u << kStopShift, "115200 baud, 9N1.5"},
        {72000000, 0x271, kTe | kRe, 0, ""}, // UE clear: the port is off
        {72000000, 0, on, 0, ""},            // no baud clock
    };
    for (const auto& c : cases)
        EXPECT_EQ(run::serial_line_settings(c.hz, c.brr, c.cr1, c.cr2), c.text);
}

} // namespace
} // namespace sim
