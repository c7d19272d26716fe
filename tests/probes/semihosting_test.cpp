// Semihosting served as a debug probe serves it: the console, a refused host
// file, the virtual clock, the feature file and the exit status. Without it
// a BKPT has no debugger to go to and escalates to HardFault.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(SemihostingProbe, ConsoleClockFeaturesAndExitStatus) {
    sim::BoardOptions options;
    options.semihosting = true;
    auto b = probe::load("semihosting", options);
    std::string out, err;
    b->machine().on_semihosting_output = [&](int stream, const std::string& text) {
        (stream == 2 ? err : out) += text;
    };
    const auto r = probe::run(*b);
    EXPECT_EQ(r.stop, sim::Machine::Stop::Exited);
    ASSERT_TRUE(b->machine().exit_status().has_value());
    EXPECT_EQ(*b->machine().exit_status(), 7);
    EXPECT_EQ(out, "hello from the board\non stdout\n");
    EXPECT_EQ(err, "on stderr\n");
    EXPECT_THAT(r.log, ElementsAre(0,          // all 10 bytes written
                                   0xFFFFFFFF, // /etc/passwd: refused
                                   13,         // EACCES
                                   25,         // 250 ms in centiseconds
                                   3,          // 5 of 8 bytes read
                                   0x42464853, // "SHFB"
                                   3));        // EXIT_EXTENDED, STDOUT_STDERR
    // The program stays ended: time does not move on.
    const sim::Picoseconds t = b->now();
    EXPECT_EQ(b->run_until(2 * sim::kSecond), sim::Machine::Stop::Exited);
    EXPECT_EQ(b->now(), t);
    // A reset starts it again.
    b->reset();
    EXPECT_FALSE(b->machine().exit_status().has_value());
}

TEST(SemihostingProbe, WithoutItBkptIsAHardFault) {
    auto b = probe::load("semihosting");
    b->diagnostics().set_quiet(true);
    EXPECT_EQ(b->run_until(sim::kSecond), sim::Machine::Stop::Lockup);
    ASSERT_TRUE(b->machine().lockup().has_value());
    EXPECT_NE(b->machine().lockup()->fault.find("BKPT"), std::string::npos)
        << b->machine().lockup()->fault;
}

} // namespace
