// boardsim --scenario as CI runs it: passing and failing scenarios, their
// one-line failure, the JUnit file, several scenario files on fresh boards,
// a bad file refused before anything runs, a picture mismatch leaving the
// actual and the difference beside the reference, a fault the firmware
// runs into, and waits that meet each bit of a serial frame.
//
// The images: termaro and three probes (system_reset resets the chip once by
// SYSRESETREQ and notes it; scenario_fault faults into HardFault_Handler
// after about 80 ms; usart_hello prints on USART1).
#include "cli_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace clitest;

fs::path scratch(const std::string& name) {
    return scratch_dir("scenario_cli_test", name);
}

fs::path write(const fs::path& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
}

const std::string kResetProbe = std::string(PROBES_DIR) + "/system_reset.elf";
const std::string kFaultProbe = std::string(PROBES_DIR) + "/scenario_fault.elf";

Result boardsim(const fs::path& dir, const std::string& args, const std::string& image) {
    return shell(dir, quoted(BOARDSIM) + " --quiet --no-progress " + args + " " + quoted(image));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Two files in one call, each on a fresh board from virtual time 0: the
// reset probe resets once in each, and each suite's time is its own.
TEST(ScenarioCli, PassingScenariosRunOnFreshBoards) {
    const auto dir = scratch("pass");
    const std::string steps = "steps:\n"
                              "  - wait: 10ms\n"
                              "  - expect-reset: software\n"
                              "  - expect-memory: {address: 0x2000FFF0, value: 0x5EED0001}\n"
                              "  - expect-no-fault\n";
    const auto a = write(dir, "a.yaml", "name: first\n" + steps);
    const auto b = write(dir, "b.yaml", "name: second\n" + steps);
    const auto junit = dir / "results.xml";
    const auto r = boardsim(dir,
                            "--scenario '" + a.string() + "' --scenario '" + b.string() +
                                "' --junit '" + junit.string() + "'",
                            kResetProbe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "PASS first (4 steps, 0.010000 s virtual)\n"
                     "PASS second (4 steps, 0.010000 s virtual)\n");
    const std::string xml = slurp(junit);
    EXPECT_EQ(count(xml, "<testsuite "), 2u);
    EXPECT_EQ(count(xml, "<testcase "), 8u);
    EXPECT_EQ(count(xml, "time=\"0.010000\" file="), 2u) << xml;
    EXPECT_NE(xml.find("<testsuites name=\"boardsim\" tests=\"8\" failures=\"0\""),
              std::string::npos)
        << xml;
}

// A step that fails: status 1, one line that says where and what, the
// steps after it skipped in the JUnit file.
TEST(ScenarioCli, FailingStepIsOneLineAndAJunitFailure) {
    const auto dir = scratch("fail");
    const auto s = write(dir, "s.yaml",
                         "name: no reset expected\n"
                         "steps:\n"
                         "  - wait: 10ms\n"
                         "  - expect-no-fault\n"
                         "  - wait: 1ms\n");
    const auto junit = dir / "results.xml";
    const auto r = boardsim(dir, "--scenario '" + s.string() + "' --junit '" + junit.string() + "'",
                            kResetProbe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FAIL no reset expected\n");
    EXPECT_EQ(r.err, "boardsim: " + s.string() +
                         ":4: scenario 'no reset expected' step 2 (expect-no-fault): expected no "
                         "reset, found 1 reset: software reset (SYSRESETREQ) at 0.000032 s at "
                         "0.010000 s\n");
    const std::string xml = slurp(junit);
    EXPECT_EQ(count(xml, "<failure message="), 1u) << xml;
    EXPECT_NE(xml.find("type=\"expect-no-fault\""), std::string::npos);
    EXPECT_EQ(count(xml, "<skipped "), 1u) << xml;
    EXPECT_NE(xml.find("failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
}

// Waits for levels of a serial TX pin meet each bit as it happens:
// usart_hello's PA9 goes high when the transmitter is enabled, low one idle
// frame later (86.8 us at 115200 baud), then 'h' (0x68) is low for four
// bits (34.7 us) and high for one (8.7 us).
TEST(ScenarioCli, WaitsForTheBitsOfASerialFrame) {
    const auto dir = scratch("serial-pin");
    const auto s = write(dir, "s.yaml",
                         "name: tx pin\n"
                         "steps:\n"
                         "  - wait-pin: {pin: PA9, level: 1, timeout: 5ms}\n"
                         "  - wait-pin: {pin: PA9, level: 0, timeout: 1ms}\n"
                         "  - wait-pin: {pin: PA9, level: 1, timeout: 1ms}\n"
                         "  - wait-pin: {pin: PA9, level: 0, timeout: 1ms}\n");
    const auto junit = dir / "results.xml";
    const auto r = boardsim(dir, "--scenario '" + s.string() + "' --junit '" + junit.string() + "'",
                            std::string(PROBES_DIR) + "/usart_hello.elf");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string xml = slurp(junit);
    for (const char* step : {"\"2 wait-pin PA9 0\"[^>]*time=\"0.000087\"",
                             "\"3 wait-pin PA9 1\"[^>]*time=\"0.000035\"",
                             "\"4 wait-pin PA9 0\"[^>]*time=\"0.000009\""})
        EXPECT_TRUE(std::regex_search(xml, std::regex(step))) << step << "\n" << xml;
}

// A fail-serial text ends the step that is running when it arrives; the
// scenario's timeout ends any step at its time, a wait it cuts short too.
TEST(ScenarioCli, FailSerialAndTheScenariosTimeoutEndSteps) {
    const auto dir = scratch("fail-serial");
    struct Case {
        const char* yaml;
        const char* says;
    };
    const Case cases[] = {
        {"name: armed\nsteps:\n  - fail-serial: \"hello\"\n  - wait: 1s\n",
         "step 2 (wait): expected wait 1s, found \"hello\" on USART1 (fail-serial, line 3)"},
        {"name: cut\ntimeout: 5ms\nsteps:\n  - wait: 1s\n",
         "step 1 (wait): expected the run to go on for 1s, found the scenario's timeout of 5ms "
         "at 0.005000 s"},
        {"name: cut wait\ntimeout: 5ms\nsteps:\n  - wait-serial: {text: never, timeout: 1s}\n",
         "within 1s, found \"hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto s = write(dir, "s.yaml", c.yaml);
        const auto r = boardsim(dir, "--scenario '" + s.string() + "'",
                                std::string(PROBES_DIR) + "/usart_hello.elf");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Armed after the text went out, it does not look back.
    const auto s = write(dir, "s.yaml",
                         "name: late\nsteps:\n  - wait-serial: hello\n  - fail-serial: hello\n"
                         "  - wait: 5ms\n");
    const auto r = boardsim(dir, "--scenario '" + s.string() + "'",
                            std::string(PROBES_DIR) + "/usart_hello.elf");
    EXPECT_EQ(r.status, 0) << r.err;
}

// A lockup ends a waiting step with the handler's name; expect-fault waits
// for it and passes.
TEST(ScenarioCli, FaultsFailWaitsAndPassExpectFault) {
    const auto dir = scratch("fault");
    const auto waits = write(dir, "waits.yaml", "name: w\nsteps:\n  - wait: 200ms\n");
    auto r = boardsim(dir, "--scenario '" + waits.string() + "'", kFaultProbe);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("step 1 (wait): expected the run to go on for 200ms, found the core "
                         "locked up in HardFault_Handler"),
              std::string::npos)
        << r.err;
    const auto expects = write(dir, "expects.yaml",
                               "name: e\nsteps:\n"
                               "  - expect-no-fault\n"
                               "  - expect-fault: {handler: HardFault, timeout: 200ms}\n"
                               "  - expect-memory: {symbol: fault_passes, value: 80000}\n"
                               "  - wait: 1s\n");
    r = boardsim(dir, "--scenario '" + expects.string() + "'", kFaultProbe);
    EXPECT_EQ(r.status, 1) << "the wait after the lockup fails";
    EXPECT_NE(r.err.find("step 4 (wait)"), std::string::npos) << r.err;
    // Under strict the run ends on the fault itself, which expect-fault
    // accepts as well.
    const auto strict = write(dir, "strict.yaml",
                              "name: s\nboard: {strict: true}\nsteps:\n"
                              "  - expect-fault: {handler: HardFault_Handler, timeout: 200ms}\n");
    r = boardsim(dir, "--scenario '" + strict.string() + "'", kFaultProbe);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A mistake anywhere, in any file, stops everything before the first step
// runs: nothing is written, no scenario passes.
TEST(ScenarioCli, BadScenarioIsRefusedBeforeAnythingRuns) {
    const auto dir = scratch("bad");
    const auto good =
        write(dir, "good.yaml", "name: good\nsteps:\n  - screenshot: shot.png\n  - wait: 10ms\n");
    const struct {
        const char* yaml;
        const char* mentions;
    } cases[] = {
        {"name: bad\nsteps:\n  - wait: 10ms\n  - expect-memory: {symbol: no_such, value: 1}\n",
         ":4: expect-memory: no symbol 'no_such'"},
        {"name: bad\nsteps:\n  - wait: 10ms\n  - wait-text: {text: a, timeout: soon}\n",
         ":4: wait-text: timeout: 'soon' is not a duration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto bad = write(dir, "bad.yaml", c.yaml);
        const auto junit = dir / "results.xml";
        const auto r = boardsim(dir,
                                "--scenario '" + good.string() + "' --scenario '" + bad.string() +
                                    "' --junit '" + junit.string() + "'",
                                kResetProbe);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find(bad.string() + c.mentions), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "shot.png")) << "the good scenario ran";
        EXPECT_FALSE(fs::exists(junit));
    }
    // The command line's run options do not mix with a scenario.
    const auto r = boardsim(dir, "--scenario '" + good.string() + "' --temp 30", kResetProbe);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--temp does not go with --scenario"), std::string::npos) << r.err;
}

// termaro's panel at 1.5 s as the reference; at another temperature the
// readout differs: the actual picture and the difference are written beside
// the reference, and an allowance of differing pixels passes it.
TEST(ScenarioCli, PictureMismatchLeavesActualAndDifference) {
    const auto dir = scratch("screen");
    const auto make = write(dir, "make.yaml",
                            "name: reference\nboard: {temp: 25.5}\nsteps:\n  - wait: 1500ms\n"
                            "  - screenshot: ref.png\n");
    ASSERT_EQ(boardsim(dir, "--scenario '" + make.string() + "'", TERMARO_ELF).status, 0);
    const auto same = write(dir, "same.yaml",
                            "name: same\nboard: {temp: 25.5}\nsteps:\n  - wait: 1500ms\n"
                            "  - expect-screen: ref.png\n");
    EXPECT_EQ(boardsim(dir, "--scenario '" + same.string() + "'", TERMARO_ELF).status, 0);
    EXPECT_FALSE(fs::exists(dir / "ref.actual.png"));

    const auto other = write(dir, "other.yaml",
                             "name: other\nboard: {temp: 30}\nsteps:\n  - wait: 1500ms\n"
                             "  - expect-screen: ref.png\n");
    const auto r = boardsim(dir, "--scenario '" + other.string() + "'", TERMARO_ELF);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("expected the panel to match ref.png (at most 0 pixels differing), "
                         "found "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(dir / "ref.actual.png"));
    EXPECT_TRUE(fs::exists(dir / "ref.diff.png"));
    // How many differ, from the message, as the allowance that passes.
    const size_t at = r.err.find("found ") + 6;
    const std::string pixels = r.err.substr(at, r.err.find(' ', at) - at);
    ASSERT_GT(std::stoul(pixels), 0u);
    const auto allowed = write(dir, "allowed.yaml",
                               "name: allowed\nboard: {temp: 30}\nsteps:\n  - wait: 1500ms\n"
                               "  - expect-screen: {file: ref.png, max-diff-pixels: " +
                                   pixels + "}\n");
    EXPECT_EQ(boardsim(dir, "--scenario '" + allowed.string() + "'", TERMARO_ELF).status, 0);
}

namespace {

// Each wait-serial goes on from the end of the previous one's match:
// "hello, world 42" holds three 'l's, so three waits for "l" pass and a
// fourth times out. expect-reset with a timeout ends at the reset (the
// probe resets at 32 us), not at its timeout.
TEST(ScenarioCli, WaitsMovePastTheirMatchAndExpectResetEndsAtTheReset) {
    const auto dir = scratch("waits_end_at_what_they_wait_for");
    const auto serial = write(dir, "serial.yaml",
                              "name: three l\n"
                              "steps:\n"
                              "  - wait-serial: l\n"
                              "  - wait-serial: l\n"
                              "  - wait-serial: l\n"
                              "  - wait-serial: {text: l, timeout: 50ms}\n");
    auto r = boardsim(dir, "--scenario '" + serial.string() + "'",
                      std::string(PROBES_DIR) + "/usart_hello.elf");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("step 4 (wait-serial)"), std::string::npos) << r.err;

    const auto reset = write(dir, "reset.yaml",
                             "name: reset\n"
                             "steps:\n"
                             "  - expect-reset: {cause: software, timeout: 1s}\n");
    r = boardsim(dir, "--scenario '" + reset.string() + "'", kResetProbe);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("PASS reset \\(1 steps, ([0-9.]+) s")))
        << r.out;
    EXPECT_LT(std::stod(m[1]), 0.0001) << "the step ends at the reset, at 32 us";
}

} // namespace
// A serial capture that does not exist yet, named from the scenario's own
// directory (the usual `boardsim --scenario s.yaml` there), stays inside it;
// what leads out is ".." and an existing symlink to elsewhere.
TEST(ScenarioCli, OutputsThatDoNotExistYetAreInsideTheScenariosDirectory) {
    const auto dir = scratch("outputs");
    fs::create_directories(dir / "logs");
    fs::create_symlink(fs::temp_directory_path(), dir / "elsewhere");
    const struct {
        const char* path;
        bool accepted;
    } cases[] = {
        {"new.txt", true},     {"logs/new.txt", true},       {"./logs/../new2.txt", true},
        {"../new.txt", false}, {"elsewhere/new.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        write(dir, "s.yaml",
              std::string("board: {serial: \"") + c.path + "\"}\nsteps:\n  - wait: 1ms\n");
        const auto r =
            shell(dir, "env -C " + quoted(dir.string()) + " " + quoted(BOARDSIM) +
                           " --quiet --no-progress --scenario s.yaml " + quoted(kResetProbe));
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(dir / c.path));
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("leads out of the scenario's directory"), std::string::npos)
                << r.err;
        }
    }
    // --serial on the command line says how to write it in the scenario.
    const auto r = boardsim(dir, "--scenario '" + (dir / "s.yaml").string() + "' --serial out.txt",
                            kResetProbe);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("\"board: {serial: out.txt}\""), std::string::npos) << r.err;
}

// A scenario that takes a snapshot part way, and one that starts from it:
// the second ends with the panel of the first at the same virtual time
// (from power-on), which a fresh board waiting as long does not show. A
// snapshot is a file the scenario writes (inside its directory, once), and
// a restore of a file that is not there is one line before anything runs.
TEST(ScenarioCli, ASnapshotStepAndABoardRestoredFromIt) {
    const auto dir = scratch("snapshot");
    const auto take = write(dir, "take.yaml",
                            "name: take\nboard: {temp: 25.5}\nsteps:\n  - wait: 700ms\n"
                            "  - snapshot: mid.snap\n  - wait: 800ms\n  - screenshot: end.png\n");
    const auto r = boardsim(dir, "--scenario '" + take.string() + "'", TERMARO_ELF);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir / "mid.snap"));
    const auto goon = write(dir, "goon.yaml",
                            "name: go-on\nboard: {temp: 25.5, restore: mid.snap}\nsteps:\n"
                            "  - wait: 800ms\n  - expect-screen: end.png\n");
    const auto g = boardsim(dir, "--scenario '" + goon.string() + "'", TERMARO_ELF);
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.out.find("1.500000 s virtual"), std::string::npos) << g.out;
    const auto fresh = write(dir, "fresh.yaml",
                             "name: fresh\nboard: {temp: 25.5}\nsteps:\n  - wait: 800ms\n"
                             "  - expect-screen: end.png\n");
    EXPECT_EQ(boardsim(dir, "--scenario '" + fresh.string() + "'", TERMARO_ELF).status, 1);

    const struct {
        const char* name;
        const char* yaml;
        const char* says;
    } refused[] = {
        {"missing", "name: m\nboard: {restore: none.snap}\nsteps:\n  - wait: 1ms\n",
         "cannot read snapshot"},
        {"twice", "name: t\nsteps:\n  - snapshot: x.snap\n  - snapshot: x.snap\n",
         "written by an earlier step"},
        {"outside", "name: o\nsteps:\n  - snapshot: ../x.snap\n",
         "leads out of the scenario's directory"},
    };
    for (const auto& c : refused) {
        const auto f = write(dir, std::string(c.name) + ".yaml", c.yaml);
        const auto x = boardsim(dir, "--scenario '" + f.string() + "'", TERMARO_ELF);
        EXPECT_EQ(x.status, 2) << c.name;
        EXPECT_NE(x.err.find(c.says), std::string::npos) << c.name << ": " << x.err;
        EXPECT_EQ(count(x.err, "\n"), 1u) << c.name << ": " << x.err;
    }
    EXPECT_FALSE(fs::exists(dir / "x.snap"));
}
