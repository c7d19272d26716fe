// A real debugger session: boardsim runs vistaro with its GDB server and
// gdb-multiarch, in batch mode as a user would type it, stops at a function,
// steps, reads variables, catches a write with a watchpoint, takes a
// screenshot through `monitor` and kills the run; loads an image into flash
// and resets the board; and stops a run with Ctrl-C.
//
// Waits are bounded (a broken server fails the test after a minute instead of
// hanging it); nothing is timed.
#include "child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tooltest::Child;
using tooltest::Clock;
constexpr auto kGiveUp = std::chrono::seconds(60);

// Starts boardsim on vistaro with the GDB server on a port of the system's
// choosing, held at reset until gdb attaches; returns the port ("" if none).
std::string start_boardsim(Child& sim, Clock::time_point deadline) {
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    if (sim.pid <= 0 ||
        !sim.read_until([&](const std::string& t) { return std::regex_search(t, m, listening); },
                        deadline))
        return {};
    return m[1];
}

const std::vector<std::string> kBoardsim = {BOARDSIM,  VISTARO_ELF,  "--gdb",
                                            "0",       "--gdb-wait", "--run-for",
                                            "100000s", "--quiet",    "--no-progress"};

TEST(GdbSession, BreakStepReadWatchScreenshotKill) {
    const auto deadline = Clock::now() + kGiveUp;
    const std::string shot = (std::filesystem::temp_directory_path() /
                              ("gdb_session_test_" + std::to_string(getpid()) + ".png"))
                                 .string();
    std::filesystem::remove(shot);

    Child sim(kBoardsim);
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty())
        << "boardsim did not start its GDB server (is --gdb wired into sim/cli/main.cpp?):\n"
        << sim.text;
    std::smatch m;

    Child gdb({"gdb-multiarch",
               "-nx",
               "-batch",
               "-ex",
               "set architecture arm",
               "-ex",
               "target remote 127.0.0.1:" + port,
               "-ex",
               "break LCD_Clear",
               "-ex",
               "continue",
               "-ex",
               "p/x $pc",
               "-ex",
               "stepi",
               "-ex",
               "p/x $pc",
               "-ex",
               "p/x LCD_ID",
               "-ex",
               "p/x TextColor",
               "-ex",
               "watch TextColor",
               "-ex",
               "continue",
               "-ex",
               "p/x $pc",
               "-ex",
               "stepi",
               "-ex",
               "p/x $pc",
               "-ex",
               "monitor screenshot " + shot,
               "-ex",
               "kill",
               VISTARO_ELF});
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;

    EXPECT_NE(out.find("Breakpoint 1, LCD_Clear"), std::string::npos) << out;
    // The breakpoint's address, then one instruction on.
    const std::regex pcs("\\$1 = (0x[0-9a-f]+)\\s+[^$]*\\$2 = (0x[0-9a-f]+)");
    ASSERT_TRUE(std::regex_search(out, m, pcs)) << out;
    EXPECT_NE(m[1], m[2]) << "stepi moved the pc";
    // The identification word the firmware read from the panel (boardsim's
    // generic controller answers 0x9325) and the text colour it set.
    EXPECT_NE(out.find("$3 = 0x9325"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\$4 = 0x[0-9a-f]+"))) << out;
    EXPECT_NE(out.find("Hardware watchpoint 2: TextColor"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = \\d+\\s+New value = \\d+"))) << out;
    // Stepping goes on from where the watchpoint stopped.
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("\\$5 = (0x[0-9a-f]+)\\s+[^$]*\\$6 = (0x[0-9a-f]+)")))
        << out;
    EXPECT_NE(m[1], m[2]) << "stepi after the watchpoint moved the pc\n" << out;
    EXPECT_NE(out.find("screenshot written to " + shot), std::string::npos) << out;
    EXPECT_NE(out.find("[Inferior 1 (Remote target) killed]"), std::string::npos) << out;

    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n") << "no PNG at " << shot;
    std::filesystem::remove(shot);

    EXPECT_EQ(sim.finish(deadline), 0) << "kill ends the run:\n" << sim.text;
    EXPECT_NE(sim.text.find("gdb killed the run"), std::string::npos) << sim.text;
}

// gdb's `load` programs flash through the memory map: boardsim holds termaro,
// gdb loads vistaro over it, and the run that follows is vistaro's. Then a
// `monitor reset` (gdb reads the registers again once told to forget the ones
// it has) puts the core back on the reset vector, and an unknown monitor
// command gets the list of commands rather than an error.
TEST(GdbSession, LoadRunsTheLoadedImageAndMonitorReset) {
    const auto deadline = Clock::now() + kGiveUp;
    std::vector<std::string> args = kBoardsim;
    args[1] = TERMARO_ELF;
    Child sim(args);
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;

    Child gdb({"gdb-multiarch",
               "-nx",
               "-batch",
               "-ex",
               "set architecture arm",
               "-ex",
               "target remote 127.0.0.1:" + port,
               "-ex",
               "load",
               "-ex",
               "compare-sections",
               "-ex",
               "break LCD_DrawCircle",
               "-ex",
               "continue",
               "-ex",
               "monitor reset",
               "-ex",
               "maintenance flush register-cache",
               "-ex",
               "p/x $pc",
               "-ex",
               "p/x *(unsigned int *)4 & ~1",
               "-ex",
               "info registers pc",
               "-ex",
               "monitor frobnicate",
               "-ex",
               "kill",
               VISTARO_ELF});
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Start address (0x[0-9a-f]+), load size")))
        << out;
    const std::string entry = m[1];
    for (const char* section : {".isr_vector", ".text", ".rodata", ".data"})
        EXPECT_TRUE(std::regex_search(
            out, std::regex("Section \\" + std::string(section) + ", range .* matched")))
            << section << " not programmed as in the file\n"
            << out;
    EXPECT_EQ(out.find("MIS-MATCHED"), std::string::npos) << out;
    // Only vistaro draws circles: the dial of its first animation.
    EXPECT_NE(out.find("Breakpoint 1, LCD_DrawCircle (Xpos=120, Ypos=160, Radius=110)"),
              std::string::npos)
        << out;
    // After the reset the pc is the reset vector's address, vistaro's entry.
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("\\$1 = (0x[0-9a-f]+)\\s+\\$2 = (0x[0-9a-f]+)")))
        << out;
    EXPECT_EQ(m[1], m[2]) << "pc after monitor reset is the reset vector's address";
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), std::stoul(entry, nullptr, 16)) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <Reset_Handler")))
        << out;
    EXPECT_NE(out.find("unknown monitor command 'frobnicate'; the commands are:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("monitor screenshot"), std::string::npos) << out;
    EXPECT_EQ(out.find("Protocol error"), std::string::npos) << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

// With `target extended-remote`, gdb's `run` starts the board again from its
// reset vector and gdb follows: it reads every register anew, so the same
// breakpoint is hit again with the same arguments, and the pc after `start`'s
// stop is main's. A `kill` then ends the run when gdb goes.
TEST(GdbSession, ExtendedRemoteRunRestartsTheBoard) {
    const auto deadline = Clock::now() + kGiveUp;
    Child sim(kBoardsim);
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;

    Child gdb({"gdb-multiarch",
               "-nx",
               "-batch",
               "-ex",
               "set architecture arm",
               "-ex",
               "target extended-remote 127.0.0.1:" + port,
               "-ex",
               "break LCD_DrawCircle",
               "-ex",
               "continue",
               "-ex",
               "p TextColor",
               "-ex",
               "run",
               "-ex",
               "info registers pc",
               "-ex",
               "p TextColor",
               "-ex",
               "kill",
               VISTARO_ELF});
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    const std::string hit = "Breakpoint 1, LCD_DrawCircle (Xpos=120, Ypos=160, Radius=110)";
    const size_t first = out.find(hit);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(hit, first + hit.size()), std::string::npos)
        << "run did not reach the first dial again\n"
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <LCD_DrawCircle")))
        << out;
    // The same state at the same point of a fresh start.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = (\\d+)[^$]*\\$2 = (\\d+)"))) << out;
    EXPECT_EQ(m[1], m[2]) << out;
    EXPECT_EQ(out.find("Protocol error"), std::string::npos) << out;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
    EXPECT_NE(sim.text.find("gdb killed the run"), std::string::npos) << sim.text;
}

// `monitor snapshot save` at a breakpoint, then steps on and a change of a
// variable; `monitor snapshot load` puts the core and memory back (gdb reads
// the registers anew once told to forget them) and a continue from there
// reaches the same next stop as the first continue did, with the board in
// the same state to the byte. Names that leave the working directory are
// refused, a symbolic link among them.
TEST(GdbSession, MonitorSnapshotSaveAndLoad) {
    const auto deadline = Clock::now() + kGiveUp;
    const std::string file = "gdb_session_snapshot.snap";
    const std::string link = "gdb_session_snapshot_link";
    std::filesystem::remove(file);
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(std::filesystem::temp_directory_path(), link);
    Child sim(kBoardsim);
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;

    const std::vector<std::string> commands = {
        "set architecture arm",
        "target remote 127.0.0.1:" + port,
        "break LCD_DrawCircle",
        "continue",
        "printf \"saved pc=%#x sp=%#x lr=%#x color=%u\\n\", $pc, $sp, $lr, TextColor",
        "monitor snapshot save " + file,
        "continue",
        "monitor snapshot save next-" + file,
        "stepi 7",
        "set var TextColor = 4321",
        "monitor snapshot load " + file,
        "maintenance flush register-cache",
        "printf \"loaded pc=%#x sp=%#x lr=%#x color=%u\\n\", $pc, $sp, $lr, TextColor",
        "continue",
        "monitor snapshot save again-" + file,
        "monitor snapshot save ../" + file,
        "monitor snapshot save /tmp/" + file,
        "monitor snapshot save " + link + "/" + file,
        "monitor snapshot load " + link + "/" + file,
        "kill"};
    std::vector<std::string> args = {"gdb-multiarch", "-nx", "-batch"};
    for (const auto& c : commands) {
        args.push_back("-ex");
        args.push_back(c);
    }
    args.push_back(VISTARO_ELF);
    Child gdb(args);
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    const std::string& out = gdb.text;
    std::filesystem::remove(link);

    EXPECT_NE(out.find("snapshot saved to " + file), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << out;
    std::filesystem::remove(file);
    std::smatch saved, loaded;
    ASSERT_TRUE(
        std::regex_search(out, saved, std::regex("saved (pc=\\S+ sp=\\S+ lr=\\S+ color=\\d+)")))
        << out;
    ASSERT_TRUE(
        std::regex_search(out, loaded, std::regex("loaded (pc=\\S+ sp=\\S+ lr=\\S+ color=\\d+)")))
        << out;
    EXPECT_EQ(saved[1], loaded[1]) << "registers and memory after the load\n" << out;
    EXPECT_EQ(std::string(loaded[1]).find("color=4321"), std::string::npos) << out;
    // The continue after the save and the one after the load stop at the
    // same second call...
    const std::regex hit("Breakpoint 1, LCD_DrawCircle \\([^)]*\\)");
    std::vector<std::string> hits;
    for (auto i = std::sregex_iterator(out.begin(), out.end(), hit); i != std::sregex_iterator();
         ++i)
        hits.push_back(i->str());
    ASSERT_EQ(hits.size(), 3u) << out;
    EXPECT_EQ(hits[1], hits[2]) << out;
    // ... at the same virtual time, with the whole board in the same state.
    const auto bytes = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string next = bytes("next-" + file), again = bytes("again-" + file);
    std::filesystem::remove("next-" + file);
    std::filesystem::remove("again-" + file);
    EXPECT_FALSE(next.empty()) << out;
    EXPECT_TRUE(next == again) << "the board after the continue from the load differs\n" << out;
    EXPECT_NE(out.find("leaves the working directory"), std::string::npos) << out;
    EXPECT_NE(out.find("is an absolute path"), std::string::npos) << out;
    EXPECT_EQ(std::regex_search(out, std::regex("snapshot (save|load) refused: '" + link +
                                                "' is a symbolic link")),
              true)
        << out;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / file));
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

// A program that ends itself through semihosting ends the inferior in gdb
// with its status, and boardsim with it.
TEST(GdbSession, SemihostingExitEndsTheInferiorWithItsStatus) {
    const auto deadline = Clock::now() + kGiveUp;
    const std::string elf = std::string(PROBES_DIR) + "/semihosting.elf";
    Child sim({BOARDSIM, elf, "--gdb", "0", "--gdb-wait", "--semihosting", "--run-for", "100s",
               "--quiet", "--no-progress"});
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb({"gdb-multiarch", "-nx", "-batch", "-ex", "set architecture arm", "-ex",
               "target remote 127.0.0.1:" + port, "-ex", "continue", elf});
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    EXPECT_NE(gdb.text.find("exited with code 07]"), std::string::npos) << gdb.text;
    EXPECT_EQ(sim.finish(deadline), 7) << sim.text;
    EXPECT_NE(sim.text.find("hello from the board"), std::string::npos) << sim.text;
}

// With a debugger attached a BKPT halts the core where it is, as halting
// debug does on the chip (with no debugger it is a HardFault).
TEST(GdbSession, BkptHaltsTheCoreForTheDebugger) {
    const auto deadline = Clock::now() + kGiveUp;
    const std::string elf = std::string(PROBES_DIR) + "/semihosting.elf";
    Child sim({BOARDSIM, elf, "--gdb", "0", "--gdb-wait", "--run-for", "100s", "--quiet",
               "--no-progress"});
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    Child gdb({"gdb-multiarch", "-nx", "-batch", "-ex", "set architecture arm", "-ex",
               "target remote 127.0.0.1:" + port, "-ex", "continue", "-ex", "x/i $pc", "-ex",
               "kill", elf});
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    EXPECT_NE(gdb.text.find("SIGTRAP"), std::string::npos) << gdb.text;
    EXPECT_TRUE(std::regex_search(gdb.text,
                                  std::regex("=> 0x[0-9a-f]+ <main\\+[0-9]+>:\\s+bkpt\\s+0x00ab")))
        << gdb.text;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

// The user's Ctrl-C: gdb turns SIGINT into the interrupt byte, the server
// stops the board inside a run that would otherwise go on for minutes.
TEST(GdbSession, CtrlCInterruptsAContinue) {
    const auto deadline = Clock::now() + kGiveUp;
    Child sim(kBoardsim);
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    // Not in batch mode: only a command "typed" says "Continuing.", the sign
    // that gdb now waits for the board. gdb quits at the end of its input.
    Child gdb({"gdb-multiarch", "-nx", "-q", "-ex", "set confirm off", "-ex",
               "set architecture arm", "-ex", "target remote 127.0.0.1:" + port, "-ex", "continue",
               "-ex", "p/x $pc", "-ex", "kill", VISTARO_ELF},
              true);
    ASSERT_GT(gdb.pid, 0);
    ASSERT_TRUE(gdb.read_until(
        [](const std::string& t) { return t.find("Continuing.") != std::string::npos; }, deadline))
        << gdb.text;
    // "Continuing." is printed just before gdb starts waiting for the board:
    // give it a moment to get there (a second SIGINT while it waits for the
    // stop reply would make it give up the connection instead).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(gdb.pid, SIGINT);
    gdb.read_until(
        [](const std::string& t) {
            return t.find("Program received signal SIGINT") != std::string::npos;
        },
        deadline);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    EXPECT_NE(gdb.text.find("Program received signal SIGINT"), std::string::npos) << gdb.text;
    EXPECT_TRUE(std::regex_search(gdb.text, std::regex("\\$1 = 0x8[0-9a-f]{6}")))
        << "halted in the firmware's code:\n"
        << gdb.text;
    EXPECT_EQ(sim.finish(deadline), 0) << sim.text;
}

} // namespace

// In a handler gdb shows the architectural xPSR (T set, the exception
// number) and the frame's stacked xPSR has T too (a SysTick taken with only
// Z set stacks 0x41000000).
TEST(GdbSession, XpsrHasTheThumbBitInRegistersAndFrames) {
    const auto deadline = Clock::now() + kGiveUp;
    const std::string elf = std::string(PROBES_DIR) + "/core_frames.elf";
    Child sim({BOARDSIM, elf, "--gdb", "0", "--gdb-wait", "--run-for", "100s", "--quiet",
               "--no-progress"});
    const std::string port = start_boardsim(sim, deadline);
    ASSERT_FALSE(port.empty()) << sim.text;
    // The second stop in record() is SysTick's.
    Child gdb({"gdb-multiarch",
               "-nx",
               "-batch",
               "-ex",
               "set architecture arm",
               "-ex",
               "target remote 127.0.0.1:" + port,
               "-ex",
               "break record",
               "-ex",
               "continue",
               "-ex",
               "continue",
               "-ex",
               "p/x $xpsr",
               "-ex",
               "p/x frame[7]",
               "-ex",
               "kill",
               elf});
    ASSERT_GT(gdb.pid, 0);
    EXPECT_EQ(gdb.finish(deadline), 0) << gdb.text;
    EXPECT_NE(gdb.text.find("$1 = 0x4100000f"), std::string::npos) << gdb.text;
    EXPECT_NE(gdb.text.find("$2 = 0x41000000"), std::string::npos) << gdb.text;
    sim.finish(deadline);
}
