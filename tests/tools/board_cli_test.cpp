// The board's peripherals through boardsim's command line, as a user runs
// them: the probe programs (and the two images) on the simulated board, and
// what the user then looks at — the bytes a serial port sent, the waveforms
// of traced pins in the VCD (also read by sigrok), the statistics and the
// reset summary, the exit status.
//
// Each run is bounded by timeout(1); nothing here is timed.
#include "cli_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace clitest;

constexpr uint64_t kPs = 1;
constexpr uint64_t kNs = 1000 * kPs;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;

// A scratch directory of its own for each test (and table row).
fs::path scratch(const std::string& name) {
    return scratch_dir("board_cli_test", name);
}

std::string probe(const std::string& name) {
    return std::string(PROBES_DIR) + "/" + name + ".elf";
}

// boardsim with `args` (the image last among them), standard input from
// `stdin_file` (or /dev/null), stdout and stderr kept apart.
Result boardsim(const fs::path& dir, const std::vector<std::string>& args,
                const std::string& stdin_file = "/dev/null") {
    std::string cmd = quoted(BOARDSIM) + " --no-progress";
    for (const auto& a : args)
        cmd += " " + quoted(a);
    return shell(dir, cmd, 300, stdin_file);
}

std::map<std::string, std::string> key_values(const std::string& text) {
    std::map<std::string, std::string> kv;
    for (const auto& l : lines_of(text))
        if (const auto c = l.find(": "); c != std::string::npos)
            kv[l.substr(0, c)] = l.substr(c + 2);
    return kv;
}

// --- Value-change dumps --------------------------------------------------

struct Edge {
    uint64_t at; // picoseconds
    bool high;
};

// Every wire of a dump by its name (without the scopes): its initial value
// at time 0, then each change.
struct Waves {
    std::map<std::string, std::vector<Edge>> wires;
    const std::vector<Edge>& operator[](const std::string& name) const {
        static const std::vector<Edge> kNone;
        const auto it = wires.find(name);
        return it == wires.end() ? kNone : it->second;
    }
};

uint64_t timescale_ps(const std::string& unit) {
    size_t digits = 0;
    while (digits < unit.size() && std::isdigit(static_cast<unsigned char>(unit[digits])))
        ++digits;
    const uint64_t n = std::stoull(unit.substr(0, digits));
    const std::string u = unit.substr(digits);
    const uint64_t scale = u == "s"    ? 1000 * kMs
                           : u == "ms" ? kMs
                           : u == "us" ? kUs
                           : u == "ns" ? kNs
                                       : kPs;
    return n * scale;
}

Waves parse_vcd(const std::string& text) {
    Waves w;
    std::map<std::string, std::string> names; // id code -> wire name
    uint64_t unit = 0, t = 0;
    bool body = false;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        if (!body) {
            if (word == "$timescale") {
                std::string scale;
                in >> scale;
                unit = timescale_ps(scale);
            } else if (word == "$var") {
                std::string type, width, id, name;
                in >> type >> width >> id >> name;
                names[id] = name;
            } else if (word == "$enddefinitions") {
                body = true;
            }
            continue;
        }
        if (word[0] == '#') {
            t = std::stoull(word.substr(1)) * unit;
        } else if ((word[0] == '0' || word[0] == '1') && names.count(word.substr(1))) {
            w.wires[names[word.substr(1)]].push_back({t, word[0] == '1'});
        }
    }
    EXPECT_NE(unit, 0u) << "no $timescale in the dump";
    return w;
}

// The times a wire went high (or low), after its initial value.
std::vector<uint64_t> edges(const std::vector<Edge>& wire, bool rising) {
    std::vector<uint64_t> at;
    for (size_t i = 1; i < wire.size(); ++i)
        if (wire[i].high == rising && wire[i - 1].high != rising)
            at.push_back(wire[i].at);
    return at;
}

struct Pulse {
    uint64_t rise, period, high; // picoseconds
};

// The periods of a PWM signal, rising edge to rising edge, with their high
// time.
std::vector<Pulse> pulses(const std::vector<Edge>& wire) {
    const auto up = edges(wire, true), down = edges(wire, false);
    std::vector<Pulse> p;
    for (size_t i = 0; i + 1 < up.size(); ++i) {
        const auto fall = std::upper_bound(down.begin(), down.end(), up[i]);
        if (fall == down.end() || *fall > up[i + 1])
            break;
        p.push_back({up[i], up[i + 1] - up[i], *fall - up[i]});
    }
    return p;
}

bool have_sigrok() {
    return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0;
}

// The level of a wire at time `t`.
bool level_at(const std::vector<Edge>& wire, uint64_t t) {
    bool high = false;
    for (const auto& e : wire) {
        if (e.at > t)
            break;
        high = e.high;
    }
    return high;
}

// The bytes on an 8N1 serial line of `bit` picoseconds a bit, read as a
// logic analyser's decoder reads them: a falling edge on the idle line
// starts a frame, each bit is sampled in its middle, the stop bit must be
// high. Every edge inside a frame must fall on a bit boundary, to the
// dump's unit (`unit` ps, the dump rounding each time down).
std::string decode_8n1(const std::vector<Edge>& wire, double bit, uint64_t unit) {
    std::string bytes;
    double frame_end = 0;
    for (size_t i = 1; i < wire.size(); ++i) {
        if (wire[i].high || !wire[i - 1].high || static_cast<double>(wire[i].at) < frame_end)
            continue;
        const double start = static_cast<double>(wire[i].at);
        unsigned byte = 0;
        for (int b = 0; b < 8; ++b)
            if (level_at(wire, static_cast<uint64_t>(start + (1.5 + b) * bit)))
                byte |= 1u << b;
        EXPECT_TRUE(level_at(wire, static_cast<uint64_t>(start + 9.5 * bit)))
            << "framing error at " << wire[i].at;
        frame_end = start + 9.5 * bit;
        for (size_t j = i + 1; j < wire.size() && static_cast<double>(wire[j].at) < frame_end;
             ++j) {
            const double bits = (static_cast<double>(wire[j].at) - start) / bit;
            EXPECT_LE(std::abs(bits - std::round(bits)) * bit, static_cast<double>(unit))
                << "an edge off the bit clock at " << wire[j].at;
        }
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// The bytes sigrok's UART decoder reads on wire `pin` of a dump.
std::string sigrok_uart(const fs::path& vcd, const std::string& pin, int baud,
                        const fs::path& scratch_file) {
    const int status = std::system(("sigrok-cli -I vcd -i " + quoted(vcd.string()) +
                                    " -P uart:rx=" + pin + ":baudrate=" + std::to_string(baud) +
                                    " -A uart=rx-data >" + quoted(scratch_file.string()) + " 2>&1")
                                       .c_str());
    EXPECT_EQ(status, 0) << slurp(scratch_file);
    std::string bytes;
    for (const auto& l : lines_of(slurp(scratch_file))) {
        const auto colon = l.find(": ");
        if (colon == std::string::npos) {
            ADD_FAILURE() << l;
            continue;
        }
        bytes += static_cast<char>(std::stoul(l.substr(colon + 2), nullptr, 16));
    }
    return bytes;
}

// The ideal 12-bit converter on VREF+ = 3.3 V: the code nearest V / 3.3 V
// * 4096, at most 4095.
uint32_t adc_code(double volts) {
    return static_cast<uint32_t>(std::min(4095L, std::lround(volts * 4096 / 3.3)));
}

} // namespace

// --- Serial ports -----------------------------------------------------------

namespace {

struct SerialCase {
    const char* name;
    const char* probe;
    // Arguments; "{in}" and "{out}" become the input file (also standard
    // input) and the output file.
    std::vector<std::string> args;
    std::string input;    // the bytes of {in}
    std::string expected; // what {out} holds (or standard output)
    bool on_stdout = false;
};

// usart_echo (USART2, 9604 baud: 8 MHz / 833) echoes each byte from its
// receive interrupt. Received byte k is complete one frame (10 bits, 1.04125
// ms) after byte k-1, its echo one frame later: after 9.9 ms exactly eight
// are back.
const std::string kEcho = std::string("Az\0\xff\r\x1b\n", 7); // every byte as it is
const std::string kLong = "The quick brown fox\n";

const SerialCase kSerialCases[] = {
    {"PrintfToFile",
     "usart_hello",
     {"--run-for", "10ms", "--serial", "{out}"},
     "",
     "hello, world 42\n"},
    {"PrintfOnStandardOutput",
     "usart_hello",
     {"--run-for", "10ms", "--serial", "-"},
     "",
     "hello, world 42\n",
     true},
    {"DmaToTheNamedPort",
     "usart_dma",
     {"--run-for", "10ms", "--serial", "USART1={out}"},
     "",
     "DMA to USART1\r\n"},
    {"EchoFromFile",
     "usart_echo",
     {"--run-for", "30ms", "--serial-in", "USART2={in}", "--serial", "USART2={out}"},
     kEcho,
     kEcho},
    {"EchoFromStandardInput",
     "usart_echo",
     {"--run-for", "30ms", "--serial-in", "usart2=-", "--serial", "USART2={out}"},
     kEcho,
     kEcho},
    {"EchoPacedByTheBaudRate",
     "usart_echo",
     {"--run-for", "9.9ms", "--serial-in", "USART2={in}", "--serial", "USART2={out}"},
     kLong,
     kLong.substr(0, 8)},
    {"EchoNotOnAnotherPort",
     "usart_echo",
     {"--run-for", "30ms", "--serial-in", "USART2={in}", "--serial", "{out}"},
     kEcho,
     ""},
    // adc_pot reports its polled reading of RV1 on USART1.
    {"PotAt0V8",
     "adc_pot",
     {"--run-for", "20ms", "--pot", "0.8", "--serial", "{out}"},
     "",
     "RV1 " + std::to_string(adc_code(0.8)) + "\n"},
    {"PotAt2V5",
     "adc_pot",
     {"--run-for", "20ms", "--pot", "2.5", "--serial", "{out}"},
     "",
     "RV1 " + std::to_string(adc_code(2.5)) + "\n"},
};

void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardCliSerial : public ::testing::TestWithParam<SerialCase> {};

} // namespace

// Under --strict: the probes do nothing the board refuses or does not model.
TEST_P(BoardCliSerial, BytesAsTheFirmwareSentThem) {
    const SerialCase& c = GetParam();
    const auto dir = scratch(std::string("serial-") + c.name);
    const auto in = dir / "in.bin", out = dir / "out.bin";
    spill(in, c.input);
    std::vector<std::string> args{"--strict"};
    for (std::string a : c.args) {
        for (const auto& [key, path] : {std::pair{"{in}", in}, std::pair{"{out}", out}})
            if (const auto at = a.find(key); at != std::string::npos)
                a.replace(at, std::string(key).size(), path.string());
        args.push_back(a);
    }
    args.push_back(probe(c.probe));
    const auto r = boardsim(dir, args, in.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.on_stdout) {
        EXPECT_EQ(r.out, c.expected);
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(slurp(out), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, BoardCliSerial, ::testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A logic analyser on USART1's TX pin (PA9): usart_hello's printf at 115200
// baud, bit by bit in the dump, decoded here and by sigrok's UART decoder
// into what --serial wrote.
TEST(BoardCliSerialPin, FramesOnTheTxPinDecodeToTheBytesSent) {
    const auto dir = scratch("serial-pin");
    const auto vcd = dir / "tx.vcd", out = dir / "out.txt";
    const auto r = boardsim(dir, {"--strict", "--run-for", "10ms", "--serial", out.string(),
                                  "--trace", "PA9", "--vcd", vcd.string(), probe("usart_hello")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(slurp(out), "hello, world 42\n");
    const Waves w = parse_vcd(slurp(vcd));
    const double bit = 625.0 / 72e6 * 1e12; // BRR 0x271 at 72 MHz
    EXPECT_EQ(decode_8n1(w["PA9"], bit, 10 * kNs), slurp(out));
    if (!have_sigrok())
        GTEST_SKIP() << "sigrok-cli is not installed (scripts/bootstrap installs it)";
    EXPECT_EQ(sigrok_uart(vcd, "PA9", 115200, dir / "uart.txt"), slurp(out));
}

namespace {

struct TraceIdentityCase {
    const char* name;
    const char* probe;
    std::vector<std::string> args;
};

// usart_hello only sends; usart_tx_pin reads its own TX pin through
// GPIOA_IDR while it sends.
const TraceIdentityCase kTraceIdentityCases[] = {
    {"Printf", "usart_hello", {"--run-for", "10ms", "--serial", "{out}"}},
    {"FirmwareReadsItsTxPin", "usart_tx_pin", {"--run-for", "10ms"}},
};

void PrintTo(const TraceIdentityCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardCliSerialTrace : public ::testing::TestWithParam<TraceIdentityCase> {};

} // namespace

// Watching the TX pin puts each bit on the pin's observers, and changes
// nothing in the run: the same instructions, cycles, blocks and output
// with the trace as without it (only the simulator's own work differs:
// the bits' events cut some fast-forward skips short).
TEST_P(BoardCliSerialTrace, TracingTheTxPinChangesNothing) {
    const TraceIdentityCase& c = GetParam();
    const auto dir = scratch(std::string("serial-trace-") + c.name);
    std::map<std::string, std::string> stats[2];
    std::string out[2];
    for (int traced = 0; traced < 2; ++traced) {
        SCOPED_TRACE(traced ? "--trace PA9" : "no trace");
        const auto out_path = dir / (traced ? "traced.txt" : "plain.txt");
        std::vector<std::string> args{"--strict", "--stats"};
        for (std::string a : c.args)
            args.push_back(a == "{out}" ? out_path.string() : a);
        if (traced)
            args.insert(args.end(), {"--trace", "PA9", "--vcd", (dir / "tx.vcd").string()});
        args.push_back(probe(c.probe));
        const auto r = boardsim(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        stats[traced] = key_values(r.out);
        out[traced] = slurp(out_path);
        for (const char* host : {"wall_s", "realtime_ratio", "fast_forwarded_instructions"})
            stats[traced].erase(host);
    }
    EXPECT_FALSE(stats[0].empty());
    EXPECT_EQ(stats[0], stats[1]);
    EXPECT_EQ(out[0], out[1]);
    // The trace saw the frames (the first of them at least).
    const auto pa9 = parse_vcd(slurp(dir / "tx.vcd"))["PA9"];
    EXPECT_GE(edges(pa9, false).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Probes, BoardCliSerialTrace, ::testing::ValuesIn(kTraceIdentityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Timers -----------------------------------------------------------------

namespace {

// timer_pwm: TIM3 at 1 MHz, ARR 999: CH1 on PA6 at 25 %, CH3 on PB0 at 75 %,
// then 40 % from a period boundary on (preloaded CCR3), written mid-period
// about six periods in. The probe then idles; the timer runs on.
Waves run_pwm(const fs::path& dir, const fs::path& vcd) {
    const auto r = boardsim(dir, {"--quiet", "--run-for", "12ms", "--trace", "PA6,PB0", "--vcd",
                                  vcd.string(), probe("timer_pwm")});
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_vcd(slurp(vcd));
}

} // namespace

TEST(BoardCliTimer, PwmPeriodAndDutyInTheVcd) {
    const auto dir = scratch("pwm");
    const auto vcd = dir / "pwm.vcd";
    const Waves w = run_pwm(dir, vcd);
    ASSERT_NE(slurp(vcd).find("$timescale 10ns $end"), std::string::npos);

    // Within a few CPU cycles everywhere (see BoardCliVcd.EdgesAtTheTimeTheyHappen),
    // to the dump's 10 ns unit once the probe idles (from 8 ms on).
    const auto within = [](const Pulse& p, uint64_t high) {
        const uint64_t slack = p.rise >= 8 * kMs ? 10 * kNs : 200 * kNs;
        EXPECT_NEAR(static_cast<double>(p.period), static_cast<double>(kMs), slack) << p.rise;
        EXPECT_NEAR(static_cast<double>(p.high), static_cast<double>(high), slack) << p.rise;
    };
    const auto ch1 = pulses(w["PA6"]);
    ASSERT_GE(ch1.size(), 10u);
    for (const auto& p : ch1)
        within(p, 250 * kUs);

    // CH3: 75 % until the new compare value takes effect at an update, 40 %
    // after; no period in between has any other duty.
    const auto ch3 = pulses(w["PB0"]);
    ASSERT_GE(ch3.size(), 10u);
    size_t change = 0;
    while (change < ch3.size() && ch3[change].high > 500 * kUs)
        ++change;
    EXPECT_GE(change, 5u) << "the first five periods at 75 %";
    EXPECT_LE(change, 7u);
    for (size_t i = 0; i < ch3.size(); ++i)
        within(ch3[i], i < change ? 750 * kUs : 400 * kUs);
    // Both channels count the same counter: their periods start together.
    for (size_t i = 0; i < std::min(ch1.size(), ch3.size()); ++i)
        EXPECT_EQ(ch1[i].rise, ch3[i].rise);

    if (!have_sigrok())
        GTEST_SKIP() << "sigrok-cli is not installed (scripts/bootstrap installs it)";
    // sigrok takes the dump: its channels, and its PWM decoder finds CH3's
    // two duty cycles, one after the other.
    const std::string shown = dir / "show.txt";
    ASSERT_EQ(std::system(("sigrok-cli -I vcd -i " + quoted(vcd.string()) + " --show >" +
                           quoted(shown) + " 2>&1")
                              .c_str()),
              0)
        << slurp(shown);
    const std::string show = slurp(shown);
    EXPECT_NE(show.find("- PA6: logic"), std::string::npos) << show;
    EXPECT_NE(show.find("- PB0: logic"), std::string::npos) << show;
    const std::string decoded = dir / "pwm.txt";
    ASSERT_EQ(std::system(("sigrok-cli -I vcd -i " + quoted(vcd.string()) +
                           " -P pwm:data=PB0 -A pwm=duty-cycle >" + quoted(decoded) + " 2>&1")
                              .c_str()),
              0)
        << slurp(decoded);
    std::vector<double> duties;
    for (const auto& l : lines_of(slurp(decoded))) {
        const auto colon = l.find(": ");
        ASSERT_NE(colon, std::string::npos) << l;
        const double d = std::round(std::stod(l.substr(colon + 2)) * 10) / 10; // 0.1 %
        if (duties.empty() || duties.back() != d)
            duties.push_back(d);
    }
    EXPECT_EQ(duties, (std::vector<double>{75.0, 40.0}));
}

// A logic analyser sees an edge when it happens: a timer's output at the
// timer clock's edge, whatever the CPU is doing meanwhile (every period of a
// 1 kHz PWM is 1 ms), and a button at the time it was pressed.
TEST(BoardCliVcd, EdgesAtTheTimeTheyHappen) {
    const auto dir = scratch("vcd-exact");
    const Waves w = run_pwm(dir, dir / "pwm.vcd");
    for (const char* pin : {"PA6", "PB0"}) {
        const auto p = pulses(w[pin]);
        ASSERT_GE(p.size(), 10u) << pin;
        // The first high begins when CCER enables the output (OCxREF is
        // already high: CNT 0 < CCRx), the three stores before CR1.CEN, so it
        // lasts those bus cycles longer than a period; the periods after it
        // run from update to update.
        EXPECT_GE(p[0].period, kMs) << pin;
        EXPECT_LE(p[0].period, kMs + 100 * kNs) << pin;
        for (size_t i = 1; i < p.size(); ++i)
            EXPECT_EQ(p[i].period, kMs) << pin << " at " << p[i].rise;
    }

    const auto vcd = dir / "press.vcd";
    const auto r = boardsim(dir, {"--quiet", "--run-for", "10ms", "--press", "wakeup@5ms+2ms",
                                  "--trace", "PA0", "--vcd", vcd.string(), probe("exti_button")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pa0 = parse_vcd(slurp(vcd))["PA0"];
    EXPECT_EQ(edges(pa0, true), std::vector<uint64_t>{5 * kMs});
    EXPECT_EQ(edges(pa0, false), std::vector<uint64_t>{7 * kMs});
}

// A timer flag cleared the way RM0008 describes SR (rc_w0: write 0 to the
// flag, 1 elsewhere) through a 32-bit register definition, as many device
// headers declare the timer registers: TIMx_SR = ~UIF. The upper half of the
// word is not a register; the write is what the firmware means.
TEST(BoardCliTimer, FlagClearWithAComplementedWordPassesStrict) {
    const auto dir = scratch("strict-sr");
    const auto r = boardsim(dir, {"--strict", "--run-for", "20ms", probe("timer_pwm")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// --- Semihosting ----------------------------------------------------------------

// The program's console is boardsim's, and its exit status boardsim's; the
// run ends there, before --run-for. Without --semihosting its BKPT is a
// HardFault (exit 3).
TEST(BoardCliSemihosting, ConsoleAndExitStatus) {
    const auto dir = scratch("semihosting");
    const auto stats = dir / "stats.json";
    auto r = boardsim(dir, {"--semihosting", "--run-for", "10s", "--stats-json", stats.string(),
                            probe("semihosting")});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "hello from the board\non stdout\n");
    EXPECT_NE(r.err.find("on stderr\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("boardsim: the program exited with status 7 after 0.25"),
              std::string::npos)
        << r.err;
    EXPECT_NE(slurp(stats).find("\"virtual_s\": 0.25"), std::string::npos) << slurp(stats);
    r = boardsim(dir, {"--run-for", "1s", probe("semihosting")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("BKPT"), std::string::npos) << r.err;
}

// A scenario reads the semihosting console as a port and checks the exit
// status.
TEST(BoardCliSemihosting, ScenarioWaitsForTheConsoleAndTheExit) {
    const auto dir = scratch("semihosting-scenario");
    const auto write = [&](const std::string& name, int status) {
        const auto file = dir / name;
        spill(file, "name: semihosting\n"
                    "board: {semihosting: true, strict: true}\n"
                    "steps:\n"
                    "  - wait-serial: {text: \"on stderr\", port: semihosting}\n"
                    "  - expect-serial: {text: \"hello from the board\", port: semihosting}\n"
                    "  - expect-exit: {status: " +
                        std::to_string(status) + ", timeout: 1s}\n");
        return file.string();
    };
    auto r = boardsim(dir, {"--scenario", write("pass.yaml", 7), probe("semihosting")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS semihosting (3 steps"), std::string::npos) << r.out;
    r = boardsim(dir, {"--scenario", write("fail.yaml", 0), probe("semihosting")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err)
                  .find("expected the program to exit with status 0 within 1s, found "
                        "status 7"),
              std::string::npos)
        << r.out << r.err;
}

// --itm: a probe capturing SWO. It enables the ITM and port 0 at reset, and
// gets every byte the stimulus ports send; without it the ITM is off, the
// program's ITM_SendChar sends nothing, and nothing about it is a problem
// under --strict.
TEST(BoardCliItm, PrintfOverSwo) {
    const auto dir = scratch("itm");
    const auto out = dir / "swo.txt";
    auto r = boardsim(
        dir, {"--itm", out.string(), "--strict", "--run-for", "10ms", probe("itm_printf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), "itm says hi\nAB");
    r = boardsim(dir, {"--itm", "-", "--run-for", "10ms", probe("itm_printf")});
    EXPECT_EQ(r.out, "itm says hi\nAB");
    r = boardsim(dir, {"--strict", "--run-for", "10ms", probe("itm_printf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

// --- Buttons and EXTI ---------------------------------------------------------

// exti_button toggles LD1 from the EXTI0 handler (WAKEUP, rising edge) and
// LD2 from EXTI9_5 (KEY on line 8, falling edge). TAMPER's line is not
// enabled, and releases are the other edge: neither runs a handler.
TEST(BoardCliExti, PressesRunTheirHandlers) {
    const auto dir = scratch("exti");
    const auto vcd = dir / "leds.vcd";
    const auto r = boardsim(dir, {"--strict", "--run-for", "30ms", "--press", "wakeup@5ms+2ms",
                                  "--press", "tamper@10ms", "--press", "key@15ms+1ms", "--press",
                                  "wakeup@20ms", "--vcd", vcd.string(), probe("exti_button")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Waves w = parse_vcd(slurp(vcd));
    const auto led = [&](const char* name) {
        std::vector<uint64_t> changes;
        for (size_t i = 1; i < w[name].size(); ++i)
            changes.push_back(w[name][i].at);
        EXPECT_FALSE(w[name].empty() || w[name][0].high) << name << " starts dark";
        return changes;
    };
    // The handler runs within microseconds of the press (8 MHz core: the
    // exception entry and a few instructions).
    const auto soon_after = [](uint64_t change, uint64_t press) {
        EXPECT_GE(change, press);
        EXPECT_LE(change, press + 20 * kUs);
    };
    const auto ld1 = led("LD1_PF6"), ld2 = led("LD2_PF7");
    ASSERT_EQ(ld1.size(), 2u);
    soon_after(ld1[0], 5 * kMs);
    soon_after(ld1[1], 20 * kMs);
    ASSERT_EQ(ld2.size(), 1u);
    soon_after(ld2[0], 15 * kMs);
    EXPECT_TRUE(led("LD3_PF8").empty());
}

// --- Watchdogs ----------------------------------------------------------------

namespace {

struct WatchdogCase {
    const char* name;
    const char* probe;
    std::vector<std::string> causes;
};

// iwdg_reset stops reloading its 5 ms independent watchdog once; wwdg_ewi
// lets the window watchdog run out, then refreshes it above the window.
const WatchdogCase kWatchdogCases[] = {
    {"Independent", "iwdg_reset", {"independent watchdog (IWDG)"}},
    {"Window", "wwdg_ewi", {"window watchdog (WWDG)", "window watchdog (WWDG)"}},
};

void PrintTo(const WatchdogCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardCliWatchdog : public ::testing::TestWithParam<WatchdogCase> {};

} // namespace

// The same resets, at the same times, in --stats, in --stats-json and in the
// summary line on stderr; the program goes on after each one.
TEST_P(BoardCliWatchdog, ResetsCountedWithTheirCause) {
    const WatchdogCase& c = GetParam();
    const auto dir = scratch(std::string("watchdog-") + c.name);
    const auto json_path = dir / "stats.json";
    const auto r = boardsim(dir, {"--strict", "--run-for", "200ms", "--stats", "--stats-json",
                                  json_path.string(), probe(c.probe)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto stats = key_values(r.out);
    const auto j = nlohmann::json::parse(slurp(json_path));
    ASSERT_EQ(stats.at("resets"), std::to_string(c.causes.size()));
    ASSERT_EQ(j["resets"].size(), c.causes.size()) << j["resets"];

    std::string text_causes, summary;
    double previous = 0;
    for (size_t i = 0; i < c.causes.size(); ++i) {
        const auto& reset = j["resets"][i];
        EXPECT_EQ(reset["cause"], c.causes[i]);
        const double t = reset["time_s"];
        EXPECT_GT(t, previous);
        EXPECT_LT(t, 0.2);
        previous = t;
        char when[32];
        std::snprintf(when, sizeof when, "%.6f", t);
        text_causes += (i ? "; " : "") + c.causes[i] + " at " + when + " s";
        summary += (i ? ", " : "") + c.causes[i] + " at " + when + " s";
    }
    EXPECT_EQ(stats.at("reset_causes"), text_causes);
    const std::string count =
        std::to_string(c.causes.size()) + (c.causes.size() == 1 ? " reset: " : " resets: ");
    const auto err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "boardsim: " + count + summary);
    // Every other line is the watchdog's own note of why it reset.
    for (size_t i = 0; i + 1 < err.size(); ++i)
        EXPECT_NE(err[i].find(": system reset"), std::string::npos) << err[i];
    EXPECT_EQ(err.size(), c.causes.size() + 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Probes, BoardCliWatchdog, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Whole images under --strict ------------------------------------------------

namespace {

struct StrictCase {
    const char* name;
    const char* image;
    std::vector<std::string> args;
};

const StrictCase kStrictCases[] = {
    // Title, colour cycle, drawing, text, photographs, the dial, and into
    // the second round.
    {"VistaroShowcaseCycle", VISTARO_ELF, {"--run-for", "45s"}},
    {"TermaroSensorPresent", TERMARO_ELF, {"--run-for", "5s", "--temp-profile", "0s=25,2s=-18.5"}},
    {"TermaroSensorAbsent", TERMARO_ELF, {"--run-for", "5s", "--sensor", "absent"}},
    {"TermaroSensorAppears",
     TERMARO_ELF,
     {"--run-for", "5s", "--sensor", "absent", "--sensor-after", "2s"}},
};

void PrintTo(const StrictCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardCliStrict : public ::testing::TestWithParam<StrictCase> {};

} // namespace

// Exit 0 under --strict: the firmware touched nothing the board refuses or
// does not model, and the run went its whole length.
TEST_P(BoardCliStrict, ImagesRunCleanly) {
    const StrictCase& c = GetParam();
    const auto dir = scratch(std::string("strict-") + c.name);
    auto args = c.args;
    args.insert(args.end(), {"--strict", "--stats", c.image});
    const auto r = boardsim(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("--strict"), std::string::npos) << r.err;
    const auto stats = key_values(r.out);
    const std::string length = c.args[1];
    EXPECT_EQ(stats.at("virtual_s"),
              std::to_string(std::stoi(length.substr(0, length.size() - 1))) + ".000000");
    EXPECT_EQ(stats.at("resets"), "0");
}

INSTANTIATE_TEST_SUITE_P(Images, BoardCliStrict, ::testing::ValuesIn(kStrictCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Fast-forward -------------------------------------------------------------------

namespace {

struct FastForwardCase {
    const char* name;
    std::string image;
    std::vector<std::string> args;
};

const FastForwardCase kFastForwardCases[] = {
    {"Termaro", TERMARO_ELF, {"--run-for", "3s"}},
    // Countdown delays, then the watchdog's reset and the second boot.
    {"IndependentWatchdog", probe("iwdg_reset"), {"--run-for", "50ms"}},
    // A poll of RAM that only interrupts end: the timer's and the buttons'.
    {"TimerInterrupts", probe("timer_blink"), {"--run-for", "2500ms"}},
    {"ButtonInterrupts",
     probe("exti_button"),
     {"--run-for", "40ms", "--press", "wakeup@5ms", "--press", "key@12.5ms", "--press",
      "wakeup@30ms+3ms"}},
    // Serial frames bit by bit on a traced pin, and a loop that polls the
    // pin while they go out.
    {"TracedSerialPin", probe("usart_hello"), {"--run-for", "10ms", "--trace", "PA9"}},
    {"PolledTxPin", probe("usart_tx_pin"), {"--run-for", "10ms", "--trace", "PA9"}},
};

void PrintTo(const FastForwardCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardCliFastForward : public ::testing::TestWithParam<FastForwardCase> {};

} // namespace

// Fast-forward charges the passes of waiting loops at once: the same
// instructions, cycles, blocks, resets and waveforms as running every pass,
// and it is used — most of these runs is waiting.
TEST_P(BoardCliFastForward, SameCountsAndWaveformsWithoutIt) {
    const FastForwardCase& c = GetParam();
    const auto dir = scratch(std::string("fast-forward-") + c.name);
    std::map<std::string, std::string> stats[2];
    std::string vcd[2];
    for (int off = 0; off < 2; ++off) {
        SCOPED_TRACE(off ? "--no-fast-forward" : "fast-forward on");
        const auto dump = dir / (off ? "off.vcd" : "on.vcd");
        const auto json_path = dir / (off ? "off.json" : "on.json");
        auto args = c.args;
        args.insert(args.end(), {"--quiet", "--stats", "--stats-json", json_path.string(), "--vcd",
                                 dump.string()});
        if (off)
            args.push_back("--no-fast-forward");
        args.push_back(c.image);
        const auto r = boardsim(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        stats[off] = key_values(r.out);
        vcd[off] = slurp(dump);
        ASSERT_TRUE(stats[off].count("fast_forwarded_instructions")) << r.out;
        const auto j = nlohmann::json::parse(slurp(json_path));
        EXPECT_EQ(std::to_string(j["fast_forwarded_instructions"].get<uint64_t>()),
                  stats[off]["fast_forwarded_instructions"]);
    }
    const uint64_t all = std::stoull(stats[0].at("instructions"));
    const uint64_t skipped = std::stoull(stats[0].at("fast_forwarded_instructions"));
    EXPECT_GT(skipped, all / 2) << "fast-forward was hardly used";
    EXPECT_EQ(stats[1].at("fast_forwarded_instructions"), "0");
    for (auto* s : {&stats[0], &stats[1]})
        for (const char* host : {"wall_s", "realtime_ratio", "fast_forwarded_instructions"})
            s->erase(host);
    EXPECT_EQ(stats[0], stats[1]);
    EXPECT_FALSE(vcd[0].empty());
    EXPECT_TRUE(vcd[0] == vcd[1]) << "the waveforms differ";
}

INSTANTIATE_TEST_SUITE_P(Runs, BoardCliFastForward, ::testing::ValuesIn(kFastForwardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A paced run goes in slices of wall time: the engine is stopped and started
// again at instants a straight run passes through. Over vistaro's 40 minutes
// (its drawing, its sine tables, its sleeps) that changes no count and no
// pixel: each slice ends at an instruction boundary and the next goes on
// from exactly there.
TEST(BoardCliSlices, ARunInSlicesIsTheStraightRun) {
    const auto dir = scratch("slices");
    std::map<std::string, std::string> stats[2];
    std::string picture[2];
    for (int sliced = 0; sliced < 2; ++sliced) {
        SCOPED_TRACE(sliced ? "--pace max" : "straight");
        const auto png = dir / (sliced ? "sliced.png" : "straight.png");
        std::vector<std::string> args = {"--quiet", "--stats",      "--run-for",
                                         "2400s",   "--screenshot", png.string()};
        if (sliced)
            args.insert(args.end(), {"--pace", "max"});
        args.push_back(VISTARO_ELF);
        const auto r = boardsim(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        stats[sliced] = key_values(r.out);
        picture[sliced] = slurp(png);
        for (const char* host : {"wall_s", "realtime_ratio", "fast_forwarded_instructions"})
            stats[sliced].erase(host);
    }
    EXPECT_EQ(stats[0], stats[1]);
    EXPECT_FALSE(picture[0].empty());
    EXPECT_TRUE(picture[0] == picture[1]) << "the panels differ";
}
