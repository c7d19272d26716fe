// The LCD bus log against a fake controller that records what reaches it.
#include "sim/output/lcd_log.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

// Takes the controller's place behind the logger. It keeps accesses in arrival order in seen and
// serves reads from answers, so a test can compare what got through with what it sent.
struct FakePanel : PanelBus {
    struct Access {
        bool write;
        bool rs;
        uint16_t value;
        bool operator==(const Access&) const = default;
    };
    std::vector<Access> seen;
    std::deque<uint16_t> answers;

    void bus_write(bool rs, uint16_t value) override { seen.push_back({true, rs, value}); }
    // Takes the next queued answer whatever rs is, so a test must queue one answer per read, in
    // read order; front() on an empty deque is undefined.
    uint16_t bus_read(bool rs) override {
        const uint16_t value = answers.front();
        answers.pop_front();
        seen.push_back({false, rs, value});
        return value;
    }
};

TEST(OutputLcdLog, LogsOneLinePerControllerAccessAndForwardsEverything) {
    const std::string path =
        ::testing::TempDir() + "output_" + std::to_string(::getpid()) + "_lcd.log";
    FakePanel panel;
    panel.answers = {0x9320, 0x0047};
    Picoseconds now = 0;
    std::string error;
    // The clock lambda reads now by reference, so setting now before an access decides the time
    // the logger sees.
    auto log = LcdBusLogger::open(
        panel, path, [&] { return now; }, &error);
    ASSERT_TRUE(log) << error;

    struct Step {
        Picoseconds at;
        char op; // 'i' index write, 'd' data write, 'r' data read, 's' status read
        uint16_t value;
    };
    const Step steps[] = {
        {1'500'000, 'i', 0x00},    {2'999'999, 'r', 0}, // R with the answer
        {3'000'000, 'i', 0x03},    {4'000'000, 'd', 0x1030},  {5'000'000, 'd', 0x1031},
        {6'000'000, 'i', 0x20},    {7'000'000, 'i', 0x21}, // 0x20 never used
        {8'000'000, 'd', 0x013F},  {9'000'000, 'i', 0x22},    {10'000'000, 'd', 0xF800},
        {11'000'000, 'd', 0xF800}, {12'000'000, 'd', 0x001F}, {13'000'000, 'i', 0x20},
        {14'000'000, 'd', 0x0000}, {15'000'000, 's', 0},      {16'000'000, 'i', 0x22},
        {17'000'000, 'd', 0x07E0}, {18'000'000, 'd', 0x07E0},
    };
    std::vector<FakePanel::Access> expected;
    for (const Step& s : steps) {
        now = s.at;
        switch (s.op) {
        case 'i':
            log->bus_write(false, s.value);
            expected.push_back({true, false, s.value});
            break;
        case 'd':
            log->bus_write(true, s.value);
            expected.push_back({true, true, s.value});
            break;
        case 'r':
            EXPECT_EQ(log->bus_read(true), 0x9320);
            expected.push_back({false, true, 0x9320});
            break;
        case 's':
            EXPECT_EQ(log->bus_read(false), 0x0047);
            expected.push_back({false, false, 0x0047});
            break;
        }
    }
    // No later access ends the last run of pixel stores, yet its line, 17 P 2, must be in the file
    // once close returns.
    log->close();
    EXPECT_EQ(panel.seen, expected);
    // The stores at 10, 11, 12, 17 and 18 us are pixels; the data writes at 4, 5, 8 and 14 us are
    // register writes. The status read is not counted as a register read.
    EXPECT_EQ(log->counters().pixel_stores, 5u);
    EXPECT_EQ(log->counters().register_writes, 4u);
    EXPECT_EQ(log->counters().register_reads, 1u);
    EXPECT_EQ(log->counters().index_writes, 7u);

    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2 R 00 9320\n"
                                                                   "4 W 03 1030\n"
                                                                   "5 W 03 1031\n"
                                                                   "6 I 20\n"
                                                                   "8 W 21 013F\n"
                                                                   "9 G\n"
                                                                   "10 P 3\n"
                                                                   "14 W 20 0000\n"
                                                                   "15 S 0047\n"
                                                                   "16 G\n"
                                                                   "17 P 2\n");
}

TEST(OutputLcdLog, ReportsAPathThatCannotBeOpened) {
    FakePanel panel;
    std::string error;
    EXPECT_FALSE(LcdBusLogger::open(
        panel, "/nonexistent-dir/lcd.log", [] { return Picoseconds{0}; }, &error));
    EXPECT_EQ(error, "cannot open /nonexistent-dir/lcd.log: No such file or directory");
}

} // namespace
} // namespace sim
