// The run object driving the real images in this process: timed inputs land
// at their virtual time however the run is sliced, conditions stop the run
// where they become true, and pause() from another thread ends a run early.
#include "sim/run/run.h"

#include <gtest/gtest.h>

#include <thread>

using namespace sim;
using RunStop = sim::run::Run::Stop;
using Condition = sim::run::Run::Condition;

namespace {

struct Trace {
    std::vector<std::string> i2c;
    uint64_t instructions = 0;
    Picture screen;
    std::vector<std::string> text;
};

// termaro with a temperature step at 1.3 s and a button press at 0.5 s,
// run to 1.6 s in slices of `slice` (0: one call).
Trace termaro_with_inputs(Picoseconds slice) {
    run::Setup setup;
    setup.quiet = true;
    setup.board.sensor.temperature_c = 25.5;
    setup.presses.push_back({"key", 500 * kMillisecond, 100 * kMillisecond});
    run::Run r(setup);
    std::string error;
    EXPECT_TRUE(r.load(TERMARO_ELF, error)) << error;
    Trace t;
    r.board().i2c().on_transaction = [&](Picoseconds at, const std::string& text) {
        t.i2c.push_back(std::to_string(at) + " " + text);
    };
    r.at(1300 * kMillisecond, [&r] { r.set_temperature(-18.5); });
    const Picoseconds end = 1600 * kMillisecond;
    if (slice == 0)
        EXPECT_EQ(r.run_to(end), RunStop::Reached);
    else
        while (r.now() < end)
            r.run_to(std::min(end, r.now() + slice));
    t.instructions = r.board().machine().instructions();
    t.screen = r.board().screen();
    t.text = r.panel_text("16x24");
    return t;
}

} // namespace

TEST(RunObject, InputsLandAtTheirTimeWhateverTheSlices) {
    const Trace whole = termaro_with_inputs(0);
    EXPECT_EQ(whole.text[6], "     -018.500 C     ") << "the step at 1.3 s reached the readout";
    const Trace sliced = termaro_with_inputs(1 * kMillisecond + 7);
    EXPECT_EQ(sliced.instructions, whole.instructions);
    EXPECT_EQ(sliced.i2c, whole.i2c);
    EXPECT_TRUE(sliced.screen == whole.screen);
}

// vistaro lights LD1 (PF6) for the first time about 28.6 s in: a pin
// condition stops the run at that edge, not at the end of a slice.
TEST(RunObject, ConditionsStopWhereTheyBecomeTrue) {
    run::Setup setup;
    setup.quiet = true;
    run::Run r(setup);
    std::string error;
    ASSERT_TRUE(r.load(VISTARO_ELF, error)) << error;
    Picoseconds lit = 0;
    r.board().on_leds([&](Picoseconds t, const std::array<bool, 4>& on) {
        if (on[0] && !lit)
            lit = t;
    });
    const run::PinId ld1{'F', 6};
    Condition c;
    c.pin_port = 'F';
    c.pin_mask = 1u << 6;
    c.holds = [&] { return r.pin_high(ld1); };
    ASSERT_EQ(r.run_until(c, 40 * kSecond), RunStop::Met);
    ASSERT_GT(lit, 28 * kSecond);
    EXPECT_GE(r.now(), lit);
    EXPECT_LT(r.now() - lit, 100 * kMicrosecond) << "stopped " << r.now() - lit << " ps late";
}

// A panel condition is looked at every kPanelCheck while the panel is drawn:
// vistaro's first colour screen (filled from 4.2 s on; when exactly follows
// the engine's instruction costs) names itself "White" on line 5, and the
// condition is met at the first check after that: a second run stopped one
// check earlier does not show it yet. Before that the limit is reached.
TEST(RunObject, PanelConditionsAreLookedAtWhileThePanelIsDrawn) {
    run::Setup setup;
    setup.quiet = true;
    run::Run r(setup);
    std::string error;
    ASSERT_TRUE(r.load(VISTARO_ELF, error)) << error;
    Condition white;
    white.panel = true;
    white.holds = [&] { return r.panel_text("16x24")[4].find("White") != std::string::npos; };
    EXPECT_EQ(r.run_until(white, 1 * kSecond), RunStop::Reached);
    EXPECT_GE(r.now(), 1 * kSecond);
    EXPECT_LT(r.now(), 1 * kSecond + kMicrosecond) << "the limit, to within a block";
    ASSERT_EQ(r.run_until(white, 10 * kSecond), RunStop::Met);
    const Picoseconds met = r.now();
    EXPECT_GT(met, 4200 * kMillisecond);
    EXPECT_LT(met, 5 * kSecond);

    run::Run earlier(setup);
    ASSERT_TRUE(earlier.load(VISTARO_ELF, error)) << error;
    Condition never;
    never.holds = [] { return false; };
    ASSERT_EQ(earlier.run_until(never, met - run::Run::kPanelCheck), RunStop::Reached);
    EXPECT_EQ(earlier.panel_text("16x24")[4].find("White"), std::string::npos)
        << "shown a check before the condition was met";
}

TEST(RunObject, PauseFromAnotherThreadEndsTheRun) {
    run::Setup setup;
    setup.quiet = true;
    run::Run r(setup);
    std::string error;
    ASSERT_TRUE(r.load(VISTARO_ELF, error)) << error;
    std::atomic<bool> slicing{false};
    r.on_slice = [&](Picoseconds) { slicing = true; };
    RunStop stop = RunStop::Reached;
    std::thread runner([&] { stop = r.run_to(1000 * kSecond); });
    while (!slicing)
        std::this_thread::yield();
    r.pause();
    runner.join();
    EXPECT_EQ(stop, RunStop::Paused);
    EXPECT_LT(r.now(), 1000 * kSecond);
    // It goes on from where it stopped.
    const Picoseconds at = r.now();
    EXPECT_EQ(r.run_for(10 * kMillisecond), RunStop::Reached);
    EXPECT_EQ(r.now() - at >= 10 * kMillisecond, true);
}
