// --trace-exec, --trace-insn, --coverage and --profile on blink-timer (TIM2's
// update interrupt every 500 ms, the core asleep in between), read by their
// real readers: a JSON parser for the trace-event file, lcov and genhtml for
// the tracefile, and the collapsed-stack format's own rules for the profile.
#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tooltest::Child;
using tooltest::Clock;
constexpr auto kGiveUp = std::chrono::seconds(120);

const std::string kBlink = std::string(PROBES_DIR) + "/../examples/blink-timer.elf";
const std::string kBlinkSource = std::string(SOURCE_DIR) + "/examples/firmware/blink-timer";

struct Result {
    int status;
    std::string out;
};
Result run(std::vector<std::string> args) {
    Child c(args);
    const int status = c.finish(Clock::now() + kGiveUp);
    return {status, c.text};
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number of the first line of `file` that contains `text`.
int line_of(const std::string& file, const std::string& text) {
    std::istringstream in(read_file(file));
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.find(text) != std::string::npos)
            return n;
    return 0;
}

// "key: value" from --stats.
uint64_t stat(const std::string& out, const std::string& key) {
    const size_t at = out.find("\n" + key + ": ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size() + 3));
}

class DebugOutputs : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("debug_outputs_test_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// Two updates in 1.2 s: the interrupt's lines ran twice, main's once, the
// loop's sleep instruction; genhtml makes the report of it.
TEST_F(DebugOutputs, CoverageIsAnLcovTracefileThatGenhtmlReports) {
    const auto r = run({BOARDSIM, kBlink, "--run-for", "1200ms", "--quiet", "--no-progress",
                        "--coverage", path("blink.info")});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string info = read_file(path("blink.info"));
    const std::string source = kBlinkSource + "/main.cpp";
    const size_t record = info.find("SF:" + source + "\n");
    ASSERT_NE(record, std::string::npos) << info;
    const std::string rec = info.substr(record, info.find("end_of_record", record) - record);
    const int isr_line = line_of(source, "LitLed = (LitLed + 1) % 4;");
    const int config_line = line_of(source, "TIM2->DIER = TIM_DIER_UIE;");
    EXPECT_NE(rec.find("DA:" + std::to_string(isr_line) + ",2\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("DA:" + std::to_string(config_line) + ",1\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("FNDA:2,TIM2_IRQHandler\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("FNDA:1,main\n"), std::string::npos) << rec;
    // A library function blink-timer never calls has lines that did not run.
    EXPECT_NE(info.find(",0\n"), std::string::npos);

    const auto summary = run({"lcov", "--summary", path("blink.info")});
    EXPECT_EQ(summary.status, 0) << summary.out;
    EXPECT_NE(summary.out.find("lines......:"), std::string::npos) << summary.out;
    const auto html = run({"genhtml", "--quiet", "-o", path("html"), path("blink.info")});
    EXPECT_EQ(html.status, 0) << html.out;
    EXPECT_TRUE(fs::exists(path("html/index.html"))) << html.out;
}

// The scenarios of one command add up: the same scenario twice gives twice
// the counts of once.
TEST_F(DebugOutputs, CoverageOfScenariosAddsUp) {
    const std::string scenario = kBlinkSource + "/scenario.yaml";
    const auto once = run({BOARDSIM, "--quiet", "--no-progress", "--coverage", path("once.info"),
                           "--scenario", scenario, kBlink});
    const auto twice = run({BOARDSIM, "--quiet", "--no-progress", "--coverage", path("twice.info"),
                            "--scenario", scenario, "--scenario", scenario, kBlink});
    ASSERT_EQ(once.status, 0) << once.out;
    ASSERT_EQ(twice.status, 0) << twice.out;
    const auto counts = [](const std::string& info) {
        std::map<std::string, uint64_t> c; // "file:line" -> count
        std::istringstream in(info);
        std::string l, file;
        while (std::getline(in, l)) {
            if (l.rfind("SF:", 0) == 0)
                file = l.substr(3);
            if (l.rfind("DA:", 0) == 0) {
                const size_t comma = l.find(',');
                c[file + ":" + l.substr(3, comma - 3)] = std::stoull(l.substr(comma + 1));
            }
        }
        return c;
    };
    const auto a = counts(read_file(path("once.info")));
    const auto b = counts(read_file(path("twice.info")));
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [where, n] : a)
        EXPECT_EQ(b.at(where), 2 * n) << where;
}

// The trace-event file: valid JSON, each track's slices nested (every B
// ended by an E, in time order), the interrupt as a slice of the
// exceptions track with its handler inside, main on the thread-mode track.
TEST_F(DebugOutputs, ExecTraceIsNestedTraceEventJson) {
    const auto r = run({BOARDSIM, kBlink, "--run-for", "1200ms", "--quiet", "--no-progress",
                        "--trace-exec", path("blink.json")});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto j = nlohmann::json::parse(read_file(path("blink.json")));
    std::map<int, std::vector<std::string>> open;
    std::map<int, double> last_ts;
    std::map<std::string, int> begun;          // "tid name" -> count
    std::map<std::string, std::string> inside; // slice -> the slice around it, first seen
    for (const auto& e : j.at("traceEvents")) {
        const std::string ph = e.at("ph");
        if (ph == "M")
            continue;
        const int tid = e.at("tid");
        const double ts = e.at("ts");
        EXPECT_GE(ts, last_ts[tid]) << e.dump();
        last_ts[tid] = ts;
        if (ph == "B") {
            const std::string name = e.at("name");
            ++begun[std::to_string(tid) + " " + name];
            if (!open[tid].empty())
                inside.emplace(name, open[tid].back());
            open[tid].push_back(name);
        } else {
            ASSERT_EQ(ph, "E") << e.dump();
            ASSERT_FALSE(open[tid].empty()) << "an E with no B open: " << e.dump();
            open[tid].pop_back();
        }
    }
    for (const auto& [tid, names] : open)
        EXPECT_TRUE(names.empty()) << "track " << tid << " leaves " << names.size() << " open";
    EXPECT_EQ(begun["2 IRQ 28 (TIM2)"], 2);
    EXPECT_EQ(begun["2 TIM2_IRQHandler"], 2);
    EXPECT_EQ(inside["TIM2_IRQHandler"], "IRQ 28 (TIM2)");
    EXPECT_EQ(begun["1 main"], 1);
    EXPECT_EQ(inside["main"], "Reset_Handler");
    EXPECT_EQ(inside["RCC_DeInit"], "RCC_Config");
    EXPECT_EQ(inside["RCC_Config"], "main");
}

// Resets (SYSRESETREQ from inside SysTick's handler and from thread mode,
// the window and independent watchdogs): the run starts again at
// Reset_Handler, an exception the reset left open ends there, and the trace
// stays nested.
TEST_F(DebugOutputs, ExecTraceStaysNestedThroughResets) {
    for (const char* probe : {"handler_reset", "wwdg_ewi", "iwdg_reset", "system_reset"}) {
        SCOPED_TRACE(probe);
        const std::string elf = std::string(PROBES_DIR) + "/" + probe + ".elf";
        const auto r = run({BOARDSIM, elf, "--run-for", "3s", "--quiet", "--no-progress",
                            "--trace-exec", path("reset.json")});
        ASSERT_EQ(r.status, 0) << r.out;
        const auto j = nlohmann::json::parse(read_file(path("reset.json")));
        std::map<int, int> depth;
        int resets = 0;
        for (const auto& e : j.at("traceEvents")) {
            const int tid = e.value("tid", 0);
            if (e.at("ph") == "B") {
                if (e.at("name") == "Reset_Handler") {
                    EXPECT_EQ(depth[1] + depth[2], 0) << "a reset starts afresh: " << e.dump();
                    ++resets;
                }
                ++depth[tid];
            } else if (e.at("ph") == "E") {
                ASSERT_GT(depth[tid]--, 0) << e.dump();
            }
        }
        for (const auto& [tid, d] : depth)
            EXPECT_EQ(d, 0) << "track " << tid;
        EXPECT_GE(resets, 2);
    }
}

// An RTOS's threads (core_rtos: three tasks, PendSV switching every
// millisecond) on the PSP track: a slice per turn, one name per task, in
// turn.
TEST_F(DebugOutputs, ExecTraceShowsTheRunningThreadFromPspSwitches) {
    const std::string elf = std::string(PROBES_DIR) + "/core_rtos.elf";
    const auto r = run({BOARDSIM, elf, "--run-for", "20ms", "--quiet", "--no-progress",
                        "--trace-exec", path("rtos.json")});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto j = nlohmann::json::parse(read_file(path("rtos.json")));
    std::vector<std::string> turns;
    for (const auto& e : j.at("traceEvents"))
        if (e.at("ph") == "B" && e.at("tid") == 3)
            turns.push_back(e.at("name"));
    ASSERT_GE(turns.size(), 18u) << "a switch every millisecond";
    // After the first round (each task's first start), the same three
    // stacks, in turn.
    for (size_t i = 3; i < turns.size(); ++i) {
        EXPECT_NE(turns[i], turns[i - 1]) << i;
        if (i >= 6) {
            EXPECT_EQ(turns[i], turns[i - 3]) << i;
        }
    }
}

// The profile accounts for every cycle of the run, once: its counts add up
// to --stats' cycles. The sleeping main dominates; the table in --stats
// names the functions. Observing changes nothing the board does.
TEST_F(DebugOutputs, ProfileAccountsForEveryCycleAndChangesNothing) {
    const std::vector<std::string> base = {BOARDSIM,  kBlink,          "--run-for", "1200ms",
                                           "--quiet", "--no-progress", "--stats"};
    const auto plain = run(base);
    auto args = base;
    for (const std::string& a :
         std::vector<std::string>{"--profile", path("blink.folded"), "--trace-exec", path("t.json"),
                                  "--coverage", path("c.info"), "--trace-insn", path("t.insn")})
        args.push_back(a);
    const auto observed = run(args);
    ASSERT_EQ(plain.status, 0) << plain.out;
    ASSERT_EQ(observed.status, 0) << observed.out;
    for (const char* key : {"instructions", "fast_forwarded_instructions", "cycles", "blocks"})
        EXPECT_EQ(stat(plain.out, key), stat(observed.out, key)) << key;

    std::istringstream in(read_file(path("blink.folded")));
    std::string l;
    uint64_t sum = 0;
    std::map<std::string, uint64_t> stacks;
    while (std::getline(in, l)) {
        const size_t space = l.rfind(' ');
        ASSERT_NE(space, std::string::npos) << l;
        stacks[l.substr(0, space)] = std::stoull(l.substr(space + 1));
        sum += stacks[l.substr(0, space)];
    }
    EXPECT_EQ(sum, stat(observed.out, "cycles"));
    EXPECT_GT(stacks["Reset_Handler;main;[sleep]"], sum / 2)
        << "blink-timer sleeps most of the time";
    EXPECT_GT(stacks["[IRQ 28 (TIM2)];TIM2_IRQHandler"], 0u);
    EXPECT_NE(observed.out.find("top_functions:"), std::string::npos) << observed.out;
    EXPECT_TRUE(std::regex_search(observed.out,
                                  std::regex("\\d+ +[0-9.]+% +\\d+ +[0-9.]+%  TIM2_IRQHandler")))
        << observed.out;
}

// The instruction trace keeps to its window and disassembles: the update
// interrupt at 500 ms enters TIM2_IRQHandler at its first instruction.
TEST_F(DebugOutputs, InstructionTraceKeepsToItsWindow) {
    const auto r =
        run({BOARDSIM, kBlink, "--run-for", "1200ms", "--quiet", "--no-progress", "--trace-insn",
             path("t.insn"), "--trace-from", "499ms", "--trace-to", "501ms"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream in(read_file(path("t.insn")));
    std::string l;
    int lines = 0;
    bool entry = false;
    while (std::getline(in, l)) {
        if (l.empty() || l[0] == '#')
            continue;
        ++lines;
        const double ns = std::stod(l);
        EXPECT_GE(ns, 499e6) << l;
        EXPECT_LT(ns, 501e6) << l;
        entry = entry || l.find("<TIM2_IRQHandler+0>") != std::string::npos;
    }
    EXPECT_GT(lines, 10);
    EXPECT_TRUE(entry) << read_file(path("t.insn"));
}

// Options that would do nothing, or nothing sensible, are refused with one
// line.
TEST_F(DebugOutputs, WindowOptionsAreChecked) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--trace-from", "1ms"},
         "--trace-from has no effect without --trace-insn or --trace-exec"},
        {{"--trace-insn", path("t"), "--trace-from", "2ms", "--trace-to", "1ms"},
         "--trace-from 2ms is not before --trace-to 1ms"},
        {{"--coverage", dir_.string()}, "--coverage: cannot write"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {BOARDSIM, kBlink, "--quiet", "--no-progress"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

} // namespace
