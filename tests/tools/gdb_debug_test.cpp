// Debugging in depth with a real gdb-multiarch: a run under the debugger
// without a time limit of its own, and `run` in extended-remote mode
// starting a fresh run with the same length after the last one ended.
//
// blink-timer sleeps between TIM2's updates (every 500 ms of virtual time),
// the case in which a run under gdb used to spend its whole length in a
// moment. The runs here use --pace max: how the sleep is paced against the
// wall clock is not what they check.
#include "child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using tooltest::Child;
using tooltest::Clock;
constexpr auto kGiveUp = std::chrono::seconds(60);

const std::string kBlink = std::string(PROBES_DIR) + "/../examples/blink-timer.elf";

std::vector<std::string> gdb_batch(const std::string& port, const std::string& elf,
                                   const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"gdb-multiarch",
                                     "-nx",
                                     "-batch",
                                     "-ex",
                                     "set architecture arm",
                                     "-ex",
                                     "target extended-remote 127.0.0.1:" + port};
    for (const auto& c : commands) {
        args.push_back("-ex");
        args.push_back(c);
    }
    args.push_back(elf);
    return args;
}

// No --run-for: the run goes on past the default second for as long as gdb
// stays (five updates are 2.5 s), and ends when gdb detaches.
TEST(GdbDebug, WithoutRunForTheRunLastsUntilGdbDetaches) {
    const auto deadline = Clock::now() + kGiveUp;
    Child sim({BOARDSIM, kBlink, "--gdb", "0", "--gdb-wait", "--pace", "max", "--quiet",
               "--no-progress"});
    const std::string port = tooltest::gdb_port(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb(gdb_batch(port, kBlink,
                        {"break TIM2_IRQHandler", "ignore 1 4", "continue", "info breakpoints",
                         "p LitLed", "detach"}));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    EXPECT_NE(gdb.text.find("Breakpoint 1, TIM2_IRQHandler"), std::string::npos) << gdb.text;
    EXPECT_NE(gdb.text.find("breakpoint already hit 5 times"), std::string::npos) << gdb.text;
    EXPECT_EQ(gdb.text.find("exited normally"), std::string::npos) << gdb.text;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
    EXPECT_NE(sim.text.find("the run ends with it"), std::string::npos) << sim.text;
}

// --run-for 1.2s: two updates, then the run ends; `run` starts a fresh one of
// the same length, which reaches the first update again.
TEST(GdbDebug, RunAfterTheEndStartsAFreshRun) {
    const auto deadline = Clock::now() + kGiveUp;
    Child sim({BOARDSIM, kBlink, "--gdb", "0", "--gdb-wait", "--run-for", "1200ms", "--pace", "max",
               "--quiet", "--no-progress"});
    const std::string port = tooltest::gdb_port(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb(gdb_batch(port, kBlink,
                        {"break TIM2_IRQHandler", "continue", "continue", "continue", "run",
                         "info breakpoints", "kill"}));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    const size_t exited = out.find("exited normally");
    ASSERT_NE(exited, std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, TIM2_IRQHandler", exited), std::string::npos)
        << "run after the end did not reach the first update again\n"
        << out;
    EXPECT_NE(out.find("breakpoint already hit 1 time"), std::string::npos) << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

} // namespace

namespace {

// Reverse execution (--reverse-window) on blink-timer's LitLed, which the
// timer's interrupt handler advances every 500 ms: a watchpoint caught
// forward at the second update; two reverse-stepi go back over the store
// (the value is the old one again); reverse-continue stops at the
// handler's breakpoint, and without it at the store of the first update
// (where the variable last changed); reverse-finish leaves the handler for
// the code it interrupted; forward again replays the same store; and back
// at the oldest recorded instruction gdb says so.
TEST(GdbDebug, ReverseExecutionOverAStoreAWatchpointAndAnInterrupt) {
    const auto deadline = Clock::now() + kGiveUp;
    Child sim({BOARDSIM, kBlink, "--gdb", "0", "--gdb-wait", "--reverse-window", "2s", "--pace",
               "max", "--quiet", "--no-progress"});
    const std::string port = tooltest::gdb_port(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb(gdb_batch(port, kBlink,
                        {"break TIM2_IRQHandler",
                         "continue",
                         "continue",
                         "watch LitLed",
                         "continue",
                         "p LitLed",
                         "p/x $pc",
                         "reverse-stepi",
                         "reverse-stepi",
                         "p LitLed",
                         "p/x $pc",
                         "reverse-continue",
                         "p/x $pc",
                         "delete 1",
                         "reverse-continue",
                         "p LitLed",
                         "reverse-finish",
                         "p/x $pc",
                         "continue",
                         "p LitLed",
                         "delete",
                         "reverse-continue",
                         "monitor reverse",
                         "kill"}));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    std::smatch m;
    // Forward: the second update's store, 0 -> 1.
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("Old value = 0\\s+New value = 1[^$]*\\$1 = 1\\s+\\$2 = (0x[0-9a-f]+)")))
        << out;
    const std::string after_store = m[1];
    // Back over the store: the old value, the pc before it.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$3 = 0\\s+\\$4 = (0x[0-9a-f]+)"))) << out;
    EXPECT_LT(std::stoul(m[1], nullptr, 16), std::stoul(after_store, nullptr, 16)) << out;
    // The handler's breakpoint, going back.
    EXPECT_TRUE(std::regex_search(out, std::regex("\\$5 = 0x8000130"))) << out;
    // Where it last changed before: the first update's store, seen
    // backwards (the value before it: 3).
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 0\\s+New value = 3[^$]*\\$6 = 3")))
        << out;
    // Out of the handler: the WFI it interrupted, in main.
    EXPECT_TRUE(std::regex_search(out, std::regex("in __WFI \\(\\)[^$]*\\$7 = 0x[0-9a-f]+")))
        << out;
    // Forward again: the first update's store, replayed.
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 3\\s+New value = 0[^$]*\\$8 = 0")))
        << out;
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos) << out;
    // At the start of the log: every recorded instruction is ahead.
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex("reverse execution: (\\d+) instructions recorded, from 0\\.0+ s to "
                   "1\\.0[0-9]+ s \\(window 2\\.0+ s\\); the board is (\\d+) instructions back")))
        << out;
    EXPECT_EQ(m[1], m[2]) << out;
    EXPECT_EQ(out.find("Protocol error"), std::string::npos) << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

} // namespace

namespace {

// Snapshots with a reverse window: a save in the past of the log is refused
// (only the core and RAM are rewound there); a load clears the log, so going
// back from the loaded state finds no history, and going forward from it
// reaches the same update as the run that saved it.
TEST(GdbDebug, SnapshotLoadClearsTheReverseLog) {
    const auto deadline = Clock::now() + kGiveUp;
    const std::string file = "gdb_debug_reverse.snap";
    std::filesystem::remove(file);
    Child sim({BOARDSIM, kBlink, "--gdb", "0", "--gdb-wait", "--reverse-window", "2s", "--pace",
               "max", "--quiet", "--no-progress"});
    const std::string port = tooltest::gdb_port(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb(
        gdb_batch(port, kBlink,
                  {"break TIM2_IRQHandler", "continue", "monitor snapshot save " + file, "p LitLed",
                   "continue", "p LitLed", "reverse-stepi", "monitor snapshot save past-" + file,
                   "monitor snapshot load " + file, "maintenance flush register-cache",
                   "monitor reverse", "reverse-stepi", "continue", "p LitLed", "kill"}));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    std::filesystem::remove(file);
    EXPECT_FALSE(std::filesystem::exists("past-" + file)) << out;
    EXPECT_NE(out.find("snapshot save refused: the board stands in the past of the "
                       "reverse-execution log"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("the reverse-execution log was cleared"), std::string::npos) << out;
    EXPECT_NE(out.find("reverse execution: nothing recorded yet"), std::string::npos) << out;
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos) << out;
    // From the loaded state the next stop is the second update again, with
    // LitLed as the first continue from the save found it.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("\\$1 = (\\d+)[^$]*\\$2 = (\\d+)[^$]*\\$3 = (\\d+)")))
        << out;
    EXPECT_NE(m[1], m[2]) << out; // the first update changed it
    EXPECT_EQ(m[2], m[3]) << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

} // namespace
