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
