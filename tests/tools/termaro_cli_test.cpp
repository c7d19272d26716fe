// boardsim running termaro as a user would: the sensor options, the text read
// back from the panel, the I2C transaction log and the bus waveforms, and the
// refusal of bad sensor options.
#include "cli_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace clitest;

// A scratch directory of its own for each test.
fs::path scratch(const std::string& name) {
    return scratch_dir("termaro_cli_test", name);
}

// boardsim with `args` on termaro; stdout and stderr kept apart.
Result boardsim(const fs::path& dir, const std::string& args) {
    return shell(dir,
                 quoted(BOARDSIM) + " --quiet --no-progress " + args + " " + quoted(TERMARO_ELF));
}

// The text termaro leaves on the panel: heading, and the two readout lines.
std::vector<std::string> panel(const std::string& celsius, const std::string& fahrenheit) {
    return {"   I2C: STLM75M2E   ",
            "czujnik temperatury ",
            "",
            "",
            "    Temperatura     ",
            "",
            celsius,
            fahrenheit,
            "",
            ""};
}

// Signal names of a value-change dump and how many changes each one makes
// after the initial values.
std::map<std::string, int> vcd_changes(const std::string& text) {
    std::map<std::string, std::string> names; // id -> scope.name
    std::map<std::string, int> changes;
    std::vector<std::string> scope;
    bool body = false, initial = false;
    for (const auto& line : lines_of(text)) {
        std::istringstream in(line);
        std::string w;
        in >> w;
        if (!body) {
            if (w == "$scope") {
                std::string kind, name;
                in >> kind >> name;
                scope.push_back(name);
            } else if (w == "$upscope") {
                scope.pop_back();
            } else if (w == "$var") {
                std::string type, width, id, name;
                in >> type >> width >> id >> name;
                std::string full;
                for (const auto& s : scope)
                    full += s + ".";
                names[id] = full + name;
                changes[full + name] = 0;
            } else if (w == "$enddefinitions") {
                body = true;
            }
            continue;
        }
        if (w == "$dumpvars")
            initial = true;
        else if (w == "$end")
            initial = false;
        else if (!initial && w.size() >= 2 && (w[0] == '0' || w[0] == '1') &&
                 names.count(w.substr(1)))
            ++changes[names[w.substr(1)]];
    }
    return changes;
}

} // namespace

// 25.5 degrees for about the first iteration: the readout on stdout, one log
// line per transaction with its time in microseconds (the probe left open,
// then the read), and the bus lines and the FSMC clock in the waveforms.
TEST(TermaroCli, ReadoutTransactionLogAndWaveforms) {
    const auto dir = scratch("readout");
    const auto log = dir / "i2c.log", vcd = dir / "bus.vcd";
    const auto r = boardsim(dir, "--run-for 1500ms --temp 25.5 --read-text --i2c-log '" +
                                     log.string() + "' --vcd '" + vcd.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out), panel("     +025.500 C     ", "     +077.900 F     "));

    const auto transactions = lines_of(slurp(log));
    ASSERT_GE(transactions.size(), 2u);
    const std::regex line(
        R"(([0-9]+) START 0x90 ACK( 0x00 ACK RESTART 0x91 ACK 0x19 ACK 0x80 NACK STOP)?)");
    long previous = -1;
    for (size_t i = 0; i < transactions.size(); ++i) {
        SCOPED_TRACE(transactions[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(transactions[i], m, line));
        const long us = std::stol(m[1]);
        EXPECT_GT(us, previous);
        EXPECT_LE(us, 1'500'000);
        previous = us;
        EXPECT_EQ(m[2].matched, i % 2 == 1) << "a probe, then a read";
    }

    const auto changes = vcd_changes(slurp(vcd));
    for (const char* wire : {"board.i2c1.SCL_PB6", "board.i2c1.SDA_PB7", "board.rcc.FSMCEN"}) {
        ASSERT_TRUE(changes.count(wire)) << wire;
        EXPECT_GT(changes.at(wire), 0) << wire;
    }
    // Nine clock pulses for the probe's address, 45 for the read: at least
    // twice as many changes of SCL.
    EXPECT_GE(changes.at("board.i2c1.SCL_PB6"), 2 * (9 + 45));
}

// The sensor options reach the board: a temperature profile, a stalling
// sensor (dashes instead of a number) and an absent one (nothing drawn).
TEST(TermaroCli, SensorOptionsShowOnThePanel) {
    struct Case {
        const char* name;
        const char* args;
        std::vector<std::string> text;
    };
    const Case cases[] = {
        {"profile", "--temp-profile 0s=25,1s=-18.5",
         panel("     -018.500 C     ", "     -001.300 F     ")},
        {"stall", "--sensor stall", panel("     ----.--- C     ", "     ----.--- F     ")},
        {"absent", "--sensor absent", std::vector<std::string>(10, "")},
        {"late", "--sensor absent --sensor-after 1300ms",
         panel("     +025.000 C     ", "     +077.000 F     ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            boardsim(scratch(c.name), std::string("--run-for 1700ms --read-text ") + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.out), c.text);
    }
}

// A bad sensor option stops boardsim before the run: status 2, one line on
// stderr that names the option, nothing on stdout.
TEST(TermaroCli, BadSensorOptionsAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"--temp", "200"},          {"--temp", "abc"},          {"--sensor", "bogus"},
        {"--temp-profile", "0s=x"}, {"--sensor-after", "soon"},
    };
    const auto dir = scratch("bad");
    for (const auto& [option, value] : cases) {
        SCOPED_TRACE(std::string(option) + " " + value);
        const auto r = boardsim(dir, std::string(option) + " " + value + " --run-for 10ms");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const auto err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_NE(err[0].find(option), std::string::npos) << err[0];
    }
}
