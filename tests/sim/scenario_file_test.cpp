// Scenario files as a user writes them: every step kind read into its
// fields, and the mistakes refused with the file, the line and what is
// wrong, before anything could run. Files a scenario writes stay inside its
// own directory.
#include "sim/output/png_writer.h"
#include "sim/scenario/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace sim;
using Kind = sim::scenario::Step::Kind;

namespace {

// Tests that use this fixture put YAML into a real file and read it back through scenario::load,
// because the checks depend on where the file lies: relative paths resolve against its directory
// and errors begin with its path. The default name s.yaml is relied on by the tests that rebuild
// that prefix, so change both together.
class ScenarioFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of one another's
        // directory. A leftover from an earlier process with the same id is cleared before use.
        dir_ = fs::temp_directory_path() / ("boardsim-scenario-file-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "refs");
        // A reference picture has to exist when the scenario is loaded, not just when it runs: the
        // missing.png case below is refused by load itself. A failed ASSERT here keeps the test
        // body from running.
        ASSERT_TRUE(write_png((dir_ / "refs" / "dial.png").string(), Picture{}, nullptr));
    }
    // remove_all deletes a symbolic link itself and does not follow it. The link that one test
    // makes to the system's temporary directory therefore goes without touching what it points to.
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the path is handed out. Writing the same name again truncates the file, which lets a loop of
    // cases reuse it.
    std::string write(const std::string& text, const std::string& name = "s.yaml") {
        const auto p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
    // Starts from a fresh Setup on each call, so settings read from one text cannot leak into the
    // next.
    std::optional<scenario::Scenario> load(const std::string& text, std::string& error) {
        return scenario::load(write(text), run::Setup{}, error);
    }
    fs::path dir_;
};

} // namespace

// Steps are checked by their index in the YAML list, counted from 0. A step inserted in the middle
// shifts the indexes after it as well as the total, so new kinds are easiest to add at the end.
TEST_F(ScenarioFile, EveryStepKindIsRead) {
    std::string error;
    const auto s = load(R"(name: all of them
timeout: 20s
board:
  panel: hx8347d
  temp: 25.5
  crystal: false
  pll: true
  serial: [USART2=cap.txt]
  sd: cards/../card.img
steps:
  - wait: 500ms
  - wait-serial: {text: "> ", port: USART2, timeout: 2s}
  - expect-serial: "boot"
  - write-serial: "help\r"
  - press: key
  - release: key
  - click: {button: sel, for: 50ms}
  - set-pin: {pin: PA0, level: released}
  - expect-pin: {pin: PF6, level: 1}
  - wait-pin: {pin: PF6, level: 0}
  - set-temp: -18.5
  - set-sensor: stall
  - set-pot: 2.0
  - expect-text: {line: 7, text: "+025.500 C", font: 16x24}
  - wait-text: {text: Red, timeout: 3s}
  - screenshot: shots/../now.png
  - expect-screen: {file: refs/dial.png, max-diff-pixels: 10}
  - expect-memory: {symbol: TextColor, value: -1, size: 2}
  - expect-memory: {address: 0x20000000, value: 0x2A}
  - expect-reset: iwdg
  - expect-no-fault
  - expect-fault: HardFault
  - wait-serial: {text: PASS, port: semihosting}
  - expect-exit: {status: 0, timeout: 2s}
  - remove-sd
  - insert-sd
  - fail-serial: {text: panic, port: USART2}
)",
                        error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->name, "all of them");
    EXPECT_EQ(s->setup.board.panel, PanelKind::Hx8347d);
    // 25.5 and -18.5 have exact binary forms, so plain equality works here. A value such as 0.1
    // would depend on how it was rounded.
    EXPECT_EQ(s->setup.board.sensor.temperature_c, 25.5);
    EXPECT_FALSE(s->setup.board.crystal);
    EXPECT_TRUE(s->setup.board.pll_locks);
    ASSERT_EQ(s->setup.serial_out.size(), 1u);
    EXPECT_EQ(s->setup.serial_out[0].port, 2);
    EXPECT_EQ(s->setup.serial_out[0].path, (dir_ / "cap.txt").string()) << "beside the scenario";
    // No directory called cards exists, so "cards/.." has to be folded away in the path's text.
    // The screenshot step's "shots/../now.png" is folded in the same way.
    EXPECT_EQ(s->setup.board.sd_image, (dir_ / "card.img").string()) << "beside the scenario";
    EXPECT_EQ(s->timeout, 20 * kSecond);
    ASSERT_EQ(s->steps.size(), 27u);
    const auto& st = s->steps;
    EXPECT_EQ(st[0].kind, Kind::Wait);
    EXPECT_EQ(st[0].duration, 500 * kMillisecond);
    EXPECT_EQ(st[0].line, 11);
    EXPECT_EQ(st[1].port, 2);
    EXPECT_EQ(st[1].duration, 2 * kSecond);
    EXPECT_EQ(st[2].port, 1) << "USART1 unless named";
    // In the raw string, \r is a backslash and a letter. YAML's double quotes turn it into the
    // carriage return expected here.
    EXPECT_EQ(st[3].text, "help\r");
    EXPECT_EQ(st[6].duration, 50 * kMillisecond);
    // An empty optional means the pin is driven to neither level, which keeps it distinct from
    // level 0.
    EXPECT_FALSE(st[7].level.has_value()) << "released";
    EXPECT_EQ(st[8].pin, (run::PinId{'F', 6}));
    // The scenario's own 20s timeout is a separate limit and does not become the default of a
    // step.
    EXPECT_EQ(st[9].duration, 5 * kSecond) << "the default timeout";
    EXPECT_EQ(st[10].number, -18.5);
    EXPECT_EQ(st[11].fault, SensorFault::Stall);
    EXPECT_EQ(st[13].text_line, 7);
    EXPECT_EQ(st[14].text_line, 0) << "any line";
    EXPECT_EQ(st[15].text, (dir_ / "now.png").string());
    EXPECT_EQ(st[16].max_diff_pixels, 10u);
    // A negative value is cut to the step's size: -1 with size 2 gives 0xFFFF. A positive one must
    // fit, so 256 with size 1 is refused in the mistakes below.
    EXPECT_EQ(st[17].value, 0xFFFFu) << "-1 in two bytes";
    EXPECT_EQ(st[18].address, 0x20000000u);
    EXPECT_EQ(st[18].value, 42u);
    EXPECT_EQ(st[19].cause, "iwdg");
    EXPECT_EQ(st[21].text, "HardFault");
    EXPECT_EQ(st[22].port, run::kSemihostingPort);
    EXPECT_EQ(st[23].kind, Kind::ExpectExit);
    EXPECT_EQ(st[23].value, 0u);
    EXPECT_EQ(st[23].duration, 2 * kSecond);
    EXPECT_EQ(st[24].kind, Kind::RemoveSd);
    EXPECT_EQ(st[25].kind, Kind::InsertSd);
    EXPECT_EQ(st[26].kind, Kind::FailSerial);
    EXPECT_EQ(st[26].port, 2);
    EXPECT_EQ(st[26].text, "panic");
}

TEST_F(ScenarioFile, CanStepsAndSettings) {
    std::string error;
    // The unquoted # is part of the value, since YAML starts a comment at # only after white
    // space.
    const auto s = load(R"(name: can
board:
  can: bus.log
  can-in: /elsewhere/frames.log
steps:
  - send-can: 1abcde00#cafe
  - wait-can: "124#"
  - expect-can: {frame: 7ff#R}
)",
                        error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->setup.can_log, (dir_ / "bus.log").string());
    // An absolute path outside the scenario's directory is accepted because this file is read. The
    // log named by "can" is written, and "../bus.log" is refused for it below.
    EXPECT_EQ(s->setup.can_in, "/elsewhere/frames.log");
    // The YAML has no can-peer setting, so the step alone must switch this on. An explicit
    // "can-peer: no" together with send-can is an error.
    EXPECT_TRUE(s->setup.can_sends) << "send-can brings the peer";
    ASSERT_EQ(s->steps.size(), 3u);
    // Hex digits are stored in upper case, so frames typed in either case have one form.
    // describe() shows that form too.
    EXPECT_EQ(s->steps[0].text, "1ABCDE00#CAFE");
    EXPECT_EQ(s->steps[1].duration, 5 * kSecond);
    EXPECT_EQ(s->steps[2].text, "7FF#R");
    EXPECT_EQ(s->steps[0].describe(), "send-can 1ABCDE00#CAFE");
}

TEST_F(ScenarioFile, MistakesNameTheirLine) {
    struct Case {
        const char* yaml;
        int line;
        // A fragment of the message, so the wording around it may change freely.
        const char* mentions;
    };
    const Case cases[] = {
        {"name: x\nsteps:\n  - wait: 5parsecs\n", 3, "not a duration"},
        {"name: x\nsteps:\n  - wait: 10000000s\n", 3, "too long"},
        {"name: x\nsteps:\n  - wait: 1s\n  - jump: 1\n", 4, "unknown step 'jump'"},
        {"name: x\nsteps:\n  - wait-serial: {text: a, tmeout: 1s}\n", 3, "unknown field 'tmeout'"},
        {"name: x\nsteps:\n  - wait-serial: {port: USART1}\n", 3, "needs text"},
        {"name: x\nsteps:\n  - write-serial: {text: a, port: USART7}\n", 3, "USART7"},
        {"name: x\nsteps:\n  - press: pedal\n", 3, "not a button"},
        {"name: x\nsteps:\n  - set-pin: {pin: PA0, level: 2}\n", 3, "level '2'"},
        {"name: x\nsteps:\n  - set-temp: 0x10\n", 3, "not a decimal"},
        {"name: x\nsteps:\n  - set-pot: 5\n", 3, "0..3.3"},
        {"name: x\nsteps:\n  - set-sensor: broken\n", 3, "broken"},
        {"name: x\nsteps:\n  - expect-text: {text: a, line: 11}\n", 3, "line must be 1 to 10"},
        {"name: x\nsteps:\n  - expect-text: {text: a, font: 9x9}\n", 3, "9x9"},
        {"name: x\nsteps:\n  - expect-screen: missing.png\n", 3, "cannot read"},
        {"name: x\nsteps:\n  - expect-memory: {value: 1}\n", 3, "symbol or an address"},
        {"name: x\nsteps:\n  - expect-memory: {symbol: a, value: 256, size: 1}\n", 3,
         "does not fit"},
        {"name: x\nsteps:\n  - expect-reset: power\n", 3, "power"},
        {"name: x\nsteps:\n  - expect-exit: 256\n", 3, "0 to 255"},
        {"name: x\nsteps:\n  - write-serial: {text: a, port: semihosting}\n", 3, "no input"},
        {"name: x\nsteps:\n  - wait: 1s\n    extra: 2\n", 3, "one kind"},
        {"name: x\nsteps:\n  - screenshot: a.png\n  - screenshot: a.png\n", 4, "earlier step"},
        {"name: x\nboard:\n  colour: red\nsteps:\n  - wait: 1s\n", 3, "unknown setting 'colour'"},
        {"name: x\nboard:\n  run-for: 1s\nsteps:\n  - wait: 1s\n", 3, "unknown setting"},
        {"name: x\nboard:\n  no-crystal: true\nsteps:\n  - wait: 1s\n", 3, "unknown setting"},
        {"name: x\nboard:\n  temp: ''\nsteps:\n  - wait: 1s\n", 3, "empty"},
        {"name: x\nboard:\n  crystal: maybe\nsteps:\n  - wait: 1s\n", 3, "not yes or no"},
        {"name: x\nboard:\n  panel: hx8347d\n  panel-id: 0x1234\nsteps:\n  - wait: 1s\n", 3,
         "generic controller only"},
        {"name: x\nboard:\n  temp: 30\n  temp: 31\nsteps:\n  - wait: 1s\n", 4, "given twice"},
        {"name: x\nsteps: []\n", 2, "at least one step"},
        {"name: x\n", 1, "no steps"},
        {"name: x\nsteps:\n  - wait: 1s\nfoo: 1\n", 4, "unknown key 'foo'"},
        {"name: x\nsteps:\n  - wait: [1s\n", 4, "not YAML"},
        {"- wait: 1s\n", 1, "a map"},
        {"name: x\nsteps:\n  - send-can: 12#00\n", 3, "3 hex digits"},
        {"name: x\nsteps:\n  - send-can: 123#0\n", 3, "hex pairs"},
        {"name: x\nsteps:\n  - wait-can: 123#XY\n", 3, "start of hex data"},
        {"name: x\nboard:\n  can-peer: no\nsteps:\n  - send-can: 123#00\n", 5,
         "needs the other node"},
        {"name: x\nboard:\n  can: ../bus.log\nsteps:\n  - wait: 1s\n", 3, "board: can"},
        {"name: x\nsteps:\n  - fail-serial: ''\n", 3, "empty text"},
        {"name: x\ntimeout: 0s\nsteps:\n  - wait: 1s\n", 2, "longer than 0"},
        {"name: x\nboard:\n  serial: pty\nsteps:\n  - wait: 1s\n", 3, "a pty is for a person"},
        {"name: x\nsteps:\n  - screenshot: a.jpg\n", 3, "the file is written as PNG"},
        {"name: x\nsteps:\n  - expect-screen: refs/pipe.png\n", 3, "is not a regular file"},
    };
    // The pipe must exist before its case runs, or the error would be about a missing file. load
    // has to refuse it by its type: opening a FIFO for reading normally blocks until a writer
    // appears, which would hang the test.
    ASSERT_EQ(mkfifo((dir_ / "refs" / "pipe.png").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        std::string error;
        EXPECT_FALSE(load(c.yaml, error));
        const std::string where = (dir_ / "s.yaml").string() + ":" + std::to_string(c.line) + ": ";
        // rfind with position 0 can match only at the start, so this demands that the message
        // begin with file, line and colon.
        EXPECT_EQ(error.rfind(where, 0), 0u) << error;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

// Bytes that are not UTF-8 text, a NUL (raw or escaped) and a second
// document are refused at their line, not read as something else.
TEST_F(ScenarioFile, OnlyOneDocumentOfUtf8TextWithoutNul) {
    using namespace std::string_literals;
    const struct {
        // A std::string, not a char pointer, because one case holds a raw NUL. With the s suffix
        // the literal keeps its full length, where a pointer would end at the NUL and leave a
        // valid scenario. The escaped \0 cases differ: their NUL appears only once YAML has
        // decoded the quotes.
        std::string yaml;
        int line;
        const char* mentions;
    } cases[] = {
        {"name: x\nsteps:\n  - write-serial: \"caf\xE9\"\n", 3, "byte 0xE9 is not UTF-8"},
        {"name: x\nsteps:\n  - wait: 1s\n  - write-serial: \"\xC0\xAF\"\n", 4, "0xC0"},
        {"name: x\nsteps:\n  - write-serial: \"\xED\xA0\x80\"\n", 3, "0xED"}, // a surrogate
        {"name: x\nsteps:\n  - wait: 1s\0\n"s, 3, "a NUL byte"},
        {"name: x\nsteps:\n  - screenshot: \"a\\0.png\"\n", 3, "a NUL character"},
        {"name: x\nsteps:\n  - wait-serial: {text: \"ok\\0\"}\n", 3, "a NUL character"},
        {"name: x\nsteps:\n  - wait: 1s\n---\nname: y\nsteps:\n  - wait: 2s\n", 5,
         "a second YAML document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        std::string error;
        EXPECT_FALSE(load(c.yaml, error));
        const std::string where = (dir_ / "s.yaml").string() + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(error.rfind(where, 0), 0u) << error;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    std::string error;
    // The counter-example: well-formed sequences of two and three bytes must load, so a check that
    // simply refused everything beyond ASCII would fail here.
    EXPECT_TRUE(load("name: caf\xC3\xA9 \xE2\x9C\x93\nsteps:\n  - wait: 1s\n", error)) << error;
}

// A scenario someone sent must not write outside its own directory; what it
// reads may come from anywhere.
TEST_F(ScenarioFile, WrittenFilesStayInsideTheScenariosDirectory) {
    // The scenario sits one level below dir_, so "../evil.png" leaves its directory yet still
    // points into the tree that TearDown removes.
    fs::create_directories(dir_ / "inner");
    // "out/evil.png" contains no ".." and is relative, so folding the text of the path cannot
    // reveal the escape. The link itself has to be resolved.
    fs::create_symlink(fs::temp_directory_path(), dir_ / "inner" / "out");
    // "shots/../../evil.png" goes down one level and up two, ending at "../evil.png". Looking at
    // just the first component would miss it.
    const char* refused[] = {
        "/tmp/evil.png", "../evil.png", "shots/../../evil.png",
        "out/evil.png", // through a symbolic link out of the directory
    };
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        std::string error;
        const auto p = dir_ / "inner" / "s.yaml";
        std::ofstream(p) << "name: x\nsteps:\n  - screenshot: " << path << "\n";
        EXPECT_FALSE(scenario::load(p.string(), run::Setup{}, error));
        EXPECT_NE(error.find("scenario"), std::string::npos) << error;
        // The memories' images are written back too.
        for (const char* setting : {"serial", "nor", "spi-flash", "sd", "nand"}) {
            SCOPED_TRACE(setting);
            // Overwrites the screenshot scenario with one whose sole step is a wait, so the path
            // under test now comes from the board setting.
            std::ofstream(p) << "name: x\nboard:\n  " << setting << ": " << path
                             << "\nsteps:\n  - wait: 1s\n";
            EXPECT_FALSE(scenario::load(p.string(), run::Setup{}, error));
        }
    }
    std::string error;
    const auto p = dir_ / "inner" / "s.yaml";
    // Both steps name the same picture outside the scenario's directory, once by absolute path and
    // once through "..". Reading one file twice is fine, whereas two screenshots to one file are
    // refused.
    std::ofstream(p) << "name: x\nsteps:\n  - expect-screen: "
                     << (dir_ / "refs" / "dial.png").string()
                     << "\n  - expect-screen: ../refs/dial.png\n";
    EXPECT_TRUE(scenario::load(p.string(), run::Setup{}, error)) << error;
}
