// boardsim's machine-readable outputs and its manners, as a script uses
// them: statistics as JSON beside the text read-back in one run, --version
// and --help, a refused run that leaves existing files alone, the VCD read
// by sigrok, and button presses seen on traced pins.
#include "sim/core/cpu.h"

#include "cli_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace clitest;

fs::path scratch(const std::string& name) {
    return scratch_dir("cli_outputs_test", name);
}

Result boardsim(const fs::path& dir, const std::string& args) {
    return shell(dir, std::string("'") + BOARDSIM + "' " + args);
}

std::map<std::string, std::string> key_values(const std::string& text) {
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (const auto c = l.find(": "); c != std::string::npos)
            kv[l.substr(0, c)] = l.substr(c + 2);
    return kv;
}

} // namespace

// One run gives the statistics on stdout, the same figures as JSON and the
// panel's text in a file: no second run to separate them.
TEST(CliOutputs, StatsJsonAndTextReadBackInOneRun) {
    const auto dir = scratch("json");
    const auto json_path = dir / "stats.json", text_path = dir / "text.txt";
    const auto r = boardsim(dir, "--quiet --no-progress --run-for 1500ms --temp 25.5 --stats "
                                 "--read-text='" +
                                     text_path.string() + "' --stats-json '" + json_path.string() +
                                     "' '" + TERMARO_ELF + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto stats = key_values(r.out);
    ASSERT_TRUE(stats.count("instructions")) << r.out;
    EXPECT_EQ(stats.at("resets"), "0");
    EXPECT_EQ(stats.at("virtual_s"), "1.500000");
    const auto j = nlohmann::json::parse(slurp(json_path));
    for (const auto& [key, value] : stats) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(j.contains(key)) << "every --stats figure is in the JSON";
        if (key == "instructions" || key == "cycles" || key == "blocks" ||
            key == "panel_pixel_stores" || key == "stack_high_water_bytes") {
            EXPECT_EQ(std::to_string(j[key].get<uint64_t>()), value);
        }
    }
    EXPECT_EQ(j["resets"], nlohmann::json::array());
    EXPECT_EQ(j["image"]["name"], "termaro.elf");
    EXPECT_TRUE(j["image"]["build_id"].is_null()) << "the images carry no build ID";
    EXPECT_EQ(j["options"]["temp"], "25.5");
    EXPECT_EQ(j["options"]["run-for"], "1500ms");
    EXPECT_EQ(j["engine"], sim::Cpu::library_version(sim::default_engine()));
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_TRUE(j["lockup"].is_null());
    const std::string text = slurp(text_path);
    EXPECT_NE(text.find("     +025.500 C     \n     +077.900 F     \n"), std::string::npos) << text;
    EXPECT_EQ(r.out.find("+025.500"), std::string::npos) << "the text went to its file only";
}

TEST(CliOutputs, VersionAndHelp) {
    const auto dir = scratch("help");
    auto r = boardsim(dir, "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("boardsim ", 0), 0u) << r.out;
    // The default engine first, named by the one constant that decides it.
    EXPECT_NE(r.out.find("(" + sim::Cpu::library_version() + ", the default CPU engine; "),
              std::string::npos)
        << r.out;
    for (const sim::Engine e : {sim::Engine::Unicorn, sim::Engine::Dynarmic})
        EXPECT_NE(r.out.find(sim::Cpu::library_version(e)), std::string::npos) << r.out;
    r = boardsim(dir, "--help");
    EXPECT_EQ(r.status, 0);
    for (const char* shown : {"--run-for DURATION", "(default 1s)", "--pot VOLTS", "(default 1.65)",
                              "--screenshot FILE", "--temp CELSIUS", "(default 25)",
                              "--gif-interval DURATION", "(default 100ms)", "Exit status:",
                              "  3  the firmware locked up", "Examples:", "--scenario FILE"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
}

// Outputs are checked before any is opened: a refused run leaves every
// existing file as it was, whichever option is refused.
TEST(CliOutputs, RefusedRunTruncatesNothing) {
    const auto dir = scratch("truncate");
    const auto log = dir / "lcd.log", i2c = dir / "i2c.log";
    const std::vector<std::string> refusals = {
        "--vcd /nonexistent/dir/x.vcd",
        "--screenshot-at 5s=" + (dir / "late.png").string(),
        "--gif-interval 50ms",
        "--screenshot '" + log.string() + "'", // the same file twice
        "--temp 0x10",
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal);
        std::ofstream(log) << "an earlier log\n";
        std::ofstream(i2c) << "an earlier log\n";
        const auto r =
            boardsim(dir, "--quiet --run-for 2s --lcd-log '" + log.string() + "' --i2c-log '" +
                              i2c.string() + "' " + refusal + " '" + VISTARO_ELF + "'");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(slurp(log), "an earlier log\n");
        EXPECT_EQ(slurp(i2c), "an earlier log\n");
    }
}

// sigrok opens the dump quickly (100 ns: 16 M samples for 1.6 s, not 1.6 G)
// and its I2C decoder finds termaro's reads of the sensor.
TEST(CliOutputs, VcdOpensInSigrok) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sigrok-cli is not installed (scripts/bootstrap installs it)";
    const auto dir = scratch("sigrok");
    const auto vcd = dir / "bus.vcd";
    ASSERT_EQ(boardsim(dir, "--quiet --no-progress --run-for 1600ms --temp 25.5 --vcd '" +
                                vcd.string() + "' '" + TERMARO_ELF + "'")
                  .status,
              0);
    EXPECT_NE(slurp(vcd).find("$timescale 100ns $end"), std::string::npos);
    auto r = shell(dir, "sigrok-cli -I vcd -i '" + vcd.string() + "' --show");
    ASSERT_EQ(r.status, 0) << r.err;
    // The dump ends where the run did: at 1.6 s, or past it by what the
    // engine runs after the end (up to a translated block of libunicorn's,
    // less than an instruction of dynarmic's).
    const auto count_at = r.out.find("Logic sample count: ");
    ASSERT_NE(count_at, std::string::npos) << r.out;
    const uint64_t samples = std::stoull(r.out.substr(count_at + 20));
    EXPECT_GE(samples, 16'000'000u) << r.out;
    EXPECT_LE(samples, 16'000'010u) << r.out;
    r = shell(dir, "sigrok-cli -I vcd -i '" + vcd.string() +
                       "' -P i2c:scl=SCL_PB6:sda=SDA_PB7 -A i2c=address-read:data-read");
    ASSERT_EQ(r.status, 0) << r.err;
    // 25.5 degrees: the register reads 0x19 0x80.
    EXPECT_NE(r.out.find("Address read: 48\ni2c-1: Data read: 19\ni2c-1: Data read: 80"),
              std::string::npos)
        << r.out.substr(0, 400);
}

// Presses at virtual times, seen on their pins: WAKEUP pulls PA0 high, KEY
// pulls PG8 low; traced pins get a 10 ns unit.
TEST(CliOutputs, PressesShowOnTracedPins) {
    const auto dir = scratch("press");
    const auto vcd = dir / "pins.vcd";
    const auto r = boardsim(dir, "--quiet --run-for 300ms --press wakeup@100ms+50ms --press "
                                 "key@120ms --trace PA0,PG8 --vcd '" +
                                     vcd.string() + "' '" + VISTARO_ELF + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(vcd);
    EXPECT_NE(text.find("$timescale 10ns $end"), std::string::npos);
    // The two wires' codes follow the seven board wires.
    ASSERT_NE(text.find("$var wire 1 ( PA0 $end"), std::string::npos) << text.substr(0, 600);
    ASSERT_NE(text.find("$var wire 1 ) PG8 $end"), std::string::npos);
    std::vector<std::pair<uint64_t, std::string>> edges;
    uint64_t t = 0;
    std::istringstream in(text.substr(text.find("$enddefinitions")));
    for (std::string l; std::getline(in, l);) {
        if (l[0] == '#')
            t = std::stoull(l.substr(1));
        else if (l == "0(" || l == "1(" || l == "0)" || l == "1)")
            edges.push_back({t / 100000, l}); // in milliseconds
    }
    const std::vector<std::pair<uint64_t, std::string>> want = {
        {0, "0("}, {0, "1)"}, {100, "1("}, {120, "0)"}, {150, "0("}, {220, "1)"}};
    EXPECT_EQ(edges, want);
}
