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
#include <fstream>
#include <iterator>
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

// TIM2's status register (UIF, bit 0) and GPIOF's output register (the
// LEDs on PF6..PF9), as gdb reads them.
const std::string kTim2Sr = "p/x *(unsigned short*)0x40000010 & 1";
const std::string kGpiofOdr = "p/x *(unsigned*)0x40011C0C";

// The value of gdb's $N in its output.
std::string value_of(const std::string& out, int n) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\\$" + std::to_string(n) + " = ([^\r\n]+)")))
        return "<$" + std::to_string(n) + " missing>";
    return m[1];
}

// Reverse execution (--reverse-window) on blink-timer's LitLed, which the
// timer's interrupt handler advances every 500 ms: a watchpoint caught
// forward at the second update; two reverse-stepi go back over the store
// (the value is the old one again); reverse-continue stops at the
// handler's breakpoint with the whole board as the forward run had it there
// (the timer's update flag set again, the LEDs as they were before the
// handler moved them), and without the breakpoint at the store of the
// first update (where the variable last changed); reverse-finish leaves
// the handler for the code it interrupted; forward again replays the same
// store; and back at the oldest snapshot gdb says so.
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
                         kTim2Sr,   // $1
                         kGpiofOdr, // $2
                         "p/x $sp", // $3
                         "watch LitLed",
                         "continue",
                         "p LitLed", // $4
                         "p/x $pc",  // $5
                         kTim2Sr,    // $6
                         "reverse-stepi",
                         "reverse-stepi",
                         "p LitLed", // $7
                         "p/x $pc",  // $8
                         "reverse-continue",
                         "p/x $pc", // $9
                         kTim2Sr,   // $10
                         kGpiofOdr, // $11
                         "p/x $sp", // $12
                         "delete 1",
                         "reverse-continue",
                         "p LitLed", // $13
                         "reverse-finish",
                         "p/x $pc", // $14
                         "continue",
                         "p LitLed", // $15
                         "delete",
                         "reverse-continue",
                         "monitor reverse",
                         "kill"}));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    // Forward: the second update's store, 0 -> 1, after the handler cleared
    // the update flag.
    ASSERT_TRUE(std::regex_search(out, std::regex("Old value = 0\\s+New value = 1[^$]*\\$4 = 1")))
        << out;
    EXPECT_EQ(value_of(out, 1), "0x1") << out;
    EXPECT_EQ(value_of(out, 2), "0x40") << "LD1 lit by the first update\n" << out;
    EXPECT_EQ(value_of(out, 6), "0x0") << out;
    // Back over the store: the old value, the pc before it.
    EXPECT_EQ(value_of(out, 7), "0") << out;
    EXPECT_LT(std::stoul(value_of(out, 8), nullptr, 16), std::stoul(value_of(out, 5), nullptr, 16))
        << out;
    // The handler's breakpoint, going back: the board of the forward run,
    // the timer's flag and the LEDs included.
    EXPECT_EQ(value_of(out, 9), "0x8000130") << out;
    EXPECT_EQ(value_of(out, 10), value_of(out, 1)) << out;
    EXPECT_EQ(value_of(out, 11), value_of(out, 2)) << out;
    EXPECT_EQ(value_of(out, 12), value_of(out, 3)) << out;
    // Where it last changed before: the first update's store, seen
    // backwards (the value before it: 3).
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 0\\s+New value = 3[^$]*\\$13 = 3")))
        << out;
    // Out of the handler: the WFI it interrupted, in main.
    EXPECT_TRUE(std::regex_search(out, std::regex("in __WFI \\(\\)[^$]*\\$14 = 0x[0-9a-f]+")))
        << out;
    // Forward again: the first update's store, replayed.
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 3\\s+New value = 0[^$]*\\$15 = 0")))
        << out;
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos) << out;
    EXPECT_NE(out.find("this is the start of the reverse-execution history, at 0.000000 s"),
              std::string::npos)
        << out;
    // At the start of the history: every step is ahead.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("reverse execution: history from 0\\.0+ s to 1\\.0[0-9]+ s \\(window "
                        "2\\.0+ s\\), \\d+ snapshots [^;]*; the board is at 0\\.0+ s, [1-9]\\d* "
                        "steps before the newest position")))
        << out;
    EXPECT_EQ(out.find("Protocol error"), std::string::npos) << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

// reverse-next and reverse-step by lines of the handler: back over the
// store to LitLed, over the call that turned LD1 off (it is on again:
// GPIOF is rewound with the core), over the write that cleared the timer's
// update flag (set again); forward again by lines to the same board.
TEST(GdbDebug, ReverseNextAndStepByLinesRewindThePeripherals) {
    const auto deadline = Clock::now() + kGiveUp;
    Child sim({BOARDSIM, kBlink, "--gdb", "0", "--gdb-wait", "--reverse-window", "2s", "--pace",
               "max", "--quiet", "--no-progress"});
    const std::string port = tooltest::gdb_port(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb(gdb_batch(port, kBlink,
                        {"break TIM2_IRQHandler",
                         "continue",
                         "continue",
                         "delete",
                         "break main.cpp:44",
                         "continue",
                         "delete",
                         "p LitLed",     // $1
                         kGpiofOdr,      // $2
                         "reverse-next", // to line 43
                         "p LitLed",     // $3
                         "reverse-next", // to line 42, over GPIO_ResetBits
                         kGpiofOdr,      // $4
                         "reverse-step", // to line 41
                         kTim2Sr,        // $5
                         "next",
                         "next",
                         "next",
                         "p LitLed", // $6
                         kGpiofOdr,  // $7
                         kTim2Sr,    // $8
                         "kill"}));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    EXPECT_EQ(value_of(out, 1), "1") << out;
    EXPECT_EQ(value_of(out, 2), "0x0") << "LD1 turned off, LD2 not yet on\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\n43\\s+LitLed = [^$]*\\$3 = 0"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\s42\\s+GPIO_ResetBits[^$]*\\$4 = 0x40")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\n41\\s+TIM2->SR = [^$]*\\$5 = 0x1"))) << out;
    EXPECT_EQ(value_of(out, 6), value_of(out, 1)) << out;
    EXPECT_EQ(value_of(out, 7), value_of(out, 2)) << out;
    EXPECT_EQ(value_of(out, 8), "0x0") << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

// A window shorter than the run: the history starts at the oldest snapshot
// the window needs (one every 10 ms of virtual time, asleep too), and going
// back past it stops there, once with a line about the window.
TEST(GdbDebug, ReverseExecutionStopsAtTheStartOfTheWindow) {
    const auto deadline = Clock::now() + kGiveUp;
    Child sim({BOARDSIM, kBlink, "--gdb", "0", "--gdb-wait", "--reverse-window", "600ms", "--pace",
               "max", "--quiet", "--no-progress"});
    const std::string port = tooltest::gdb_port(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    std::vector<std::string> commands = {"break TIM2_IRQHandler"};
    for (int i = 0; i < 6; ++i)
        commands.push_back("continue");
    commands.push_back("p LitLed");
    for (int i = 0; i < 4; ++i) {
        commands.push_back("reverse-continue");
        commands.push_back("p LitLed");
    }
    for (const char* c : {"reverse-stepi", "monitor reverse", "kill"})
        commands.push_back(c);
    Child gdb(gdb_batch(port, kBlink, commands));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    // The sixth update (3 s) back to the fifth (2.5 s), then to the start
    // of the window (2.4 s), where the history stops.
    const char* const lit[] = {"0", "3", "3", "3", "3"};
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(value_of(out, n), lit[n - 1]) << "$" << n << "\n" << out;
    size_t at = out.find("No more reverse-execution history.");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("No more reverse-execution history.", at + 1), std::string::npos)
        << "reverse-stepi at the start too\n"
        << out;
    const std::string line = "this is the start of the reverse-execution history, at 2.4";
    at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "said once\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("history from 2\\.4[0-9]+ s to 3\\.0[0-9]+ s")))
        << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

} // namespace

namespace {

// Snapshots with a reverse window: a save in the past of the history holds
// the board as it was there; a load clears the history, so going back from
// the loaded state finds none, and going forward from it reaches the same
// update as the run that saved it.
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
    EXPECT_TRUE(std::filesystem::exists("past-" + file)) << out;
    std::filesystem::remove("past-" + file);
    EXPECT_NE(out.find("snapshot saved to past-" + file), std::string::npos) << out;
    EXPECT_NE(out.find("the reverse-execution history was cleared"), std::string::npos) << out;
    EXPECT_NE(out.find("1 snapshots every 0.010 s"), std::string::npos) << out;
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

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// boardsim under gdb on `image` with `commands`, to the end of the run
// (`options`: its length, its output and any more).
void session(const std::string& image, const std::vector<std::string>& options,
             const std::vector<std::string>& commands) {
    const auto deadline = Clock::now() + kGiveUp;
    std::vector<std::string> args = {
        BOARDSIM, image, "--gdb", "0", "--gdb-wait", "--pace", "max", "--quiet", "--no-progress"};
    args.insert(args.end(), options.begin(), options.end());
    Child sim(args);
    const std::string port = tooltest::gdb_port(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb(gdb_batch(port, image, commands));
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    EXPECT_NE(gdb.text.find("exited normally"), std::string::npos) << gdb.text;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

// What the run writes while gdb goes back and forth is the run as it went:
// re-executing the past writes nothing twice, and a write in the past cuts
// the outputs back to it, so that the files are those of a session that
// made the write there going forward only. blink-timer's LEDs in a VCD;
// a probe's "hello, world 42" on USART1 into a file.
TEST(GdbDebug, OutputsOfASessionThatWentBackAreThoseOfTheRunAsItWent) {
    struct Case {
        std::string name, image, run_for, output;
        std::string stop;                        // the breakpoint the sessions go back to
        std::string write;                       // a write there
        std::vector<std::string> there_and_back; // from the start to `stop`, going back
    };
    const std::string hello = std::string(PROBES_DIR) + "/usart_hello.elf";
    const Case cases[] = {
        {"vcd",
         kBlink,
         "2200ms",
         "--vcd",
         "TIM2_IRQHandler",
         "set var LitLed = 1",
         {"continue", "continue", "continue", "reverse-continue", "reverse-continue", "continue",
          "reverse-stepi", "reverse-stepi", "reverse-continue"}},
        {"serial",
         hello,
         "4ms",
         "--serial",
         "_write",
         "set var buf[0] = 74",
         {"continue", "finish", "reverse-continue", "next", "reverse-stepi", "reverse-continue"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "gdb_debug_outputs_" + c.name;
        const std::string ext = c.output == "--vcd" ? ".vcd" : ".txt";
        const auto out = [&](const std::string& which) {
            const std::string file = base + "_" + which + ext;
            return std::vector<std::string>{"--run-for", c.run_for, c.output,
                                            c.output == "--serial" ? "USART1=" + file : file};
        };
        const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const std::vector<std::string> rev = {"--reverse-window", "10s"};
        {
            const auto deadline = Clock::now() + kGiveUp;
            Child run(
                with(with({BOARDSIM, c.image, "--quiet", "--no-progress"}, out("straight")), {}));
            ASSERT_EQ(run.finish(deadline), 0) << run.text;
        }
        const std::vector<std::string> bp = {"break " + c.stop};
        session(c.image, with(out("back"), rev),
                with(with(bp, c.there_and_back), {"delete", "continue"}));
        session(c.image, with(out("wrote"), rev),
                with(with(bp, c.there_and_back), {c.write, "delete", "continue"}));
        session(c.image, out("forward_wrote"),
                with(bp, {"continue", c.write, "delete", "continue"}));
        const std::string a = file_text(base + "_straight" + ext),
                          b = file_text(base + "_back" + ext), w = file_text(base + "_wrote" + ext),
                          f = file_text(base + "_forward_wrote" + ext);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(b, a) << "back and forth";
        EXPECT_EQ(w, f) << "a write in the past";
        EXPECT_NE(w, a) << "the write changed what the board sent";
        for (const char* which : {"straight", "back", "wrote", "forward_wrote"})
            std::filesystem::remove(base + "_" + which + ext);
    }
}

} // namespace
