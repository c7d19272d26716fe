// The value-change dump, byte for byte.
#include "sim/output/vcd_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace sim {
namespace {

// The process id in the name keeps two test processes that run at the same time from writing the
// same file. TempDir() ends in a path separator, so the name can be appended as it is.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "output_" + std::to_string(::getpid()) + "_" + name;
}

// Takes in the whole file, newlines included, so that a test can compare it in one go. A file that
// cannot be opened gives an empty string, which then fails the comparison.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Times are passed in picoseconds and divided down to the 1 ns unit, so 2000 and 2999 both belong
// to step #2. Within a step only the last value of a wire counts, and it is written only if it
// differs from the value last dumped.
TEST(OutputVcd, WritesNestedScopesInitialValuesAndOnlyRealChanges) {
    const std::string path = temp_path("dump.vcd");
    VcdWriter vcd(path, "1ns");
    ASSERT_TRUE(vcd.open(nullptr));
    const int ld1 = vcd.add_wire("board.leds", "LD1");
    const int ld2 = vcd.add_wire("board.leds", "LD2");
    const int scl = vcd.add_wire("board.i2c1", "SCL");
    const int state = vcd.add_wire("board", "state", 4);

    // Changes in step 0 become the initial values in $dumpvars. state gets none there, so it
    // starts as bxxxx.
    vcd.change(ld1, 0, 0);
    vcd.change(ld2, 0, 0);
    vcd.change(scl, 0, 1);
    vcd.change(ld1, 1500, 1); // a pulse within one nanosecond leaves no trace
    vcd.change(ld1, 1700, 0);
    vcd.change(state, 2000, 0b1010);
    vcd.change_logic(scl, 2000, 'z');
    vcd.change(ld2, 2999, 1);
    // SCL has been z since step 2, so 0, 1 and z again within step 5 add up to no change, and the
    // dump has no #5 at all.
    vcd.change(scl, 5000, 0); // back where it was by the end of the step
    vcd.change(scl, 5000, 1);
    vcd.change_logic(scl, 5000, 'z');
    vcd.change_logic(state, 7000, 'x');
    // With changes already recorded, a new wire is refused: its declaration would belong in the
    // header, ahead of all values.
    EXPECT_THROW(vcd.add_wire("board", "late"), std::logic_error);
    // Time must not run backwards: 6999 lies before the change at 7000. The refused change leaves
    // nothing in the dump.
    EXPECT_THROW(vcd.change(ld1, 6999, 1), std::logic_error);
    std::string error;
    ASSERT_TRUE(vcd.finish(10'000, &error)) << error;

    // Identifiers are handed out in the order of add_wire: !, ", # and $. That order also rules
    // within a step: #2 lists LD2, SCL, state although state changed first. The closing #10
    // carries no change and only marks the end of the run.
    EXPECT_EQ(file_text(path), "$version boardsim $end\n"
                               "$timescale 1ns $end\n"
                               "$scope module board $end\n"
                               "$scope module leds $end\n"
                               "$var wire 1 ! LD1 $end\n"
                               "$var wire 1 \" LD2 $end\n"
                               "$upscope $end\n"
                               "$scope module i2c1 $end\n"
                               "$var wire 1 # SCL $end\n"
                               "$upscope $end\n"
                               "$var wire 4 $ state $end\n"
                               "$upscope $end\n"
                               "$enddefinitions $end\n"
                               "#0\n"
                               "$dumpvars\n"
                               "0!\n"
                               "0\"\n"
                               "1#\n"
                               "bxxxx $\n"
                               "$end\n"
                               "#2\n"
                               "1\"\n"
                               "z#\n"
                               "b1010 $\n"
                               "#7\n"
                               "bxxxx $\n"
                               "#10\n");
}

TEST(OutputVcd, ARunThatStartsLaterBeginsUnknownAndEndsAtItsLastChange) {
    const std::string path = temp_path("late.vcd");
    VcdWriter vcd(path, "1us");
    ASSERT_TRUE(vcd.open(nullptr));
    const int led = vcd.add_wire("leds", "LD4");
    vcd.change(led, 5 * kMicrosecond, 1);
    // One picosecond short of 6 us still rounds down to step 5, which has already been written, so
    // no further time stamp follows.
    ASSERT_TRUE(vcd.finish(5 * kMicrosecond + 999'999));
    EXPECT_EQ(file_text(path), "$version boardsim $end\n"
                               "$timescale 1us $end\n"
                               "$scope module leds $end\n"
                               "$var wire 1 ! LD4 $end\n"
                               "$upscope $end\n"
                               "$enddefinitions $end\n"
                               "#0\n"
                               "$dumpvars\n"
                               "x!\n"
                               "$end\n"
                               "#5\n"
                               "1!\n");
}

// A pulse shorter than the unit leaves no trace in the dump; the writer
// counts such merged changes so that the user can be told. Changes at the
// very same picosecond are no loss of the timescale's making.
TEST(OutputVcd, CountsChangesTheTimescaleMerged) {
    const std::string path = temp_path("merged.vcd");
    VcdWriter vcd(path, "100ns");
    ASSERT_TRUE(vcd.open(nullptr));
    const int a = vcd.add_wire("board", "A");
    const int b = vcd.add_wire("board", "B");
    vcd.change(a, 0, 0);
    vcd.change(b, 0, 0);
    // 1 us is step 10 of 100 ns. The fall at 1.05 us lands in step 10 too, so A ends the step at
    // the 0 it had before, and one change counts as merged.
    vcd.change(a, 1 * kMicrosecond, 1);
    vcd.change(a, 1 * kMicrosecond + 50 * kNanosecond, 0); // a 50 ns pulse: lost
    vcd.change(b, 2 * kMicrosecond, 1);
    vcd.change(b, 2 * kMicrosecond, 0); // the same instant: not counted
    vcd.change(a, 3 * kMicrosecond, 1);
    vcd.change(a, 3 * kMicrosecond + 100 * kNanosecond, 0); // the next unit: kept
    ASSERT_TRUE(vcd.finish(4 * kMicrosecond));
    EXPECT_EQ(vcd.merged_changes(), 1u);
    const std::string text = file_text(path);
    EXPECT_EQ(text.find("#10\n"), std::string::npos) << "the lost pulse's step is empty";
    // 3.0 us and 3.1 us are steps 30 and 31, so both edges of this pulse survive, one right after
    // the other.
    EXPECT_NE(text.find("#30\n1!\n#31\n0!\n"), std::string::npos) << text;
}

TEST(OutputVcd, RejectsBadSettingsAndUnopenablePaths) {
    // The time unit is checked in the constructor, before any file is opened. VCD allows only 1,
    // 10 or 100 as the number, and it cannot be left out.
    EXPECT_THROW(VcdWriter("x.vcd", "3ns"), std::invalid_argument);
    EXPECT_THROW(VcdWriter("x.vcd", "ns"), std::invalid_argument);
    VcdWriter vcd("/nonexistent-dir/x.vcd");
    std::string error;
    EXPECT_FALSE(vcd.open(&error));
    EXPECT_EQ(error, "cannot open /nonexistent-dir/x.vcd: No such file or directory");
    VcdWriter good(temp_path("bad.vcd"));
    EXPECT_THROW(good.add_wire("s", "w", 65), std::invalid_argument);
    ASSERT_TRUE(good.open(nullptr));
    const int w = good.add_wire("s", "w");
    // A VCD bit is 0, 1, x or z. The refused character does not spoil the writer: finish() still
    // succeeds below.
    EXPECT_THROW(good.change_logic(w, 0, 'q'), std::invalid_argument);
    EXPECT_TRUE(good.finish(0));
}

} // namespace
} // namespace sim
