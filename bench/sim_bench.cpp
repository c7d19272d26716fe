// sim_bench: host speed of the simulator, timed inside one process.
//
// Every timed stretch is one call of bench_window(): a steady clock read
// before and after the machine runs, nothing else inside. Loading the image,
// starting the process and building the board are outside it. Under
// valgrind --tool=callgrind --instr-atstart=no the same function switches
// the profiler's instrumentation on and off around the stretch, so a profile
// covers exactly what is timed (and the untimed set-up runs at valgrind's
// uninstrumented speed). Outside valgrind those requests do nothing.
//
// Each line printed is `key: value` pairs; scripts/bench collects them. For
// every window: the wall time in nanoseconds, the virtual time it covered,
// the instructions the core executed in it (Machine::instructions(): run by
// the CPU library or charged by fast-forward) and, of those, the
// fast-forwarded ones (Machine::fast_forwarded_instructions()).
//
//   sim_bench run ELF --for T [--from T0] [options]
//       a fresh board from reset: untimed to T0 (default 0), then one timed
//       window to T.
//   sim_bench cycles ELF --exit SYM --after SYM --cycles K [options]
//       a timed window from reset to the first call of SYM (`boot`, with the
//       --ff-setup setting), then K timed windows of two calls of SYM each (a run to --after, a
//       function between two calls of SYM, then to SYM, twice). For vistaro with LCD_DrawCircle and
//       LCD_DrawUniLine a window is one turn of main's loop: two dials, the
//       slideshow, the LED run.
//   sim_bench panel ELF --rounds N [options]
//       brings the panel up as main does (RCC_Config, GPIO_Config,
//       STM3210E_LCD_Init through the harness), then times N rounds of
//       LCD_Clear and LCD_WriteBMP, each call its own window, alternating.
//   sim_bench record ELF --steps N | --for T [options]
//       from reset, one timed window under the debugger's reverse-execution
//       history (sim/gdb/history.h, a whole-board snapshot every 10 ms of
//       virtual time): N single steps, or a continue to T (at the machine's
//       speed, as a run with --reverse-window makes it); with the snapshots
//       kept and the memory they take. Then three timed windows of a step
//       back each (each restores the newest snapshot and re-executes to
//       just before where the board stands).
//   sim_bench snapshot ELF --for T --rounds N [options]
//       from reset, untimed to T, then N rounds of two windows: taking a
//       whole-board snapshot (the archive built in memory, not written), and
//       restoring it onto a second board; with the snapshot's size.
//   sim_bench loop ELF [options]
//       a bench/delay_loop image: one timed window from reset to the end of
//       the image (its BKPT escalates to a HardFault lock-up).
//
// Options: --panel hx8347d|spfd5408b|generic, --sensor present|absent,
// --ff on|off (fast-forward in the timed windows; default on), --ff-setup
// on|off (in the set-up: run's untimed part, cycles' boot window; default
// on: it changes no count, only how long the set-up takes), --profile K
// (cycles: only window K is shown to a profiler, 0 = boot), --observe
// off|blocks|profile (run: an empty block observer, or the call tracker and
// the profile that --profile keeps, in the timed window; default off).
#include "sim/board/board.h"
#include "sim/core/snapshot.h"
#include "sim/core/time.h"
#include "sim/gdb/history.h"
#include "sim/output/call_tracker.h"
#include "sim/output/profile.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "sim_bench: %s\n", what.c_str());
    std::exit(2);
}

struct Options {
    std::string mode, elf, exit_sym, after_sym;
    sim::PanelKind panel = sim::PanelKind::Generic;
    sim::SensorFault sensor = sim::SensorFault::Present;
    sim::Picoseconds from = 0, to = 0;
    unsigned count = 0;
    bool ff = true, ff_setup = true;
    int profile = -1; // the window a profiler looks at (cycles: 0 = boot); -1: every one
    std::string observe = "off";
};

struct Sample {
    uint64_t wall_ns;
    sim::Picoseconds virtual_ps;
    uint64_t instructions;
    uint64_t fast_forwarded;
};

} // namespace

// The timed stretch; not inlined and with C linkage so that a profiler can
// be switched on by its name.
// `profile`: whether a profiler running this process looks at this window.
extern "C" __attribute__((noinline)) void
bench_window(sim::Machine& m, const std::function<void()>& work, bool profile, Sample& out) {
    const sim::Picoseconds t0 = m.clock().now();
    const uint64_t i0 = m.instructions();
    const uint64_t f0 = m.fast_forwarded_instructions();
    if (profile)
        CALLGRIND_START_INSTRUMENTATION;
    const auto w0 = std::chrono::steady_clock::now();
    work();
    const auto w1 = std::chrono::steady_clock::now();
    if (profile)
        CALLGRIND_STOP_INSTRUMENTATION;
    out.wall_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(w1 - w0).count());
    out.virtual_ps = m.clock().now() - t0;
    out.instructions = m.instructions() - i0;
    out.fast_forwarded = m.fast_forwarded_instructions() - f0;
}

namespace {

void print(const char* tag, unsigned k, const Sample& s, const char* extra = "") {
    std::printf("%s: %u wall_ns: %llu virtual_ps: %llu instructions: %llu fast_forwarded: %llu%s\n",
                tag, k, static_cast<unsigned long long>(s.wall_ns),
                static_cast<unsigned long long>(s.virtual_ps),
                static_cast<unsigned long long>(s.instructions),
                static_cast<unsigned long long>(s.fast_forwarded), extra);
    std::fflush(stdout);
}

std::unique_ptr<sim::Board> boot(const Options& o) {
    sim::BoardOptions options;
    options.quiet = true;
    options.panel = o.panel;
    options.sensor.fault = o.sensor;
    auto board = std::make_unique<sim::Board>(options);
    std::string error;
    if (!board->load(o.elf, error))
        die(error);
    board->machine().set_fast_forward(o.ff_setup);
    return board;
}

int run(const Options& o) {
    if (o.to <= o.from)
        die("--for must be later than --from");
    auto board = boot(o);
    board->run_until(o.from);
    board->machine().set_fast_forward(o.ff);
    sim::Machine& m = board->machine();
    uint64_t observed = 0;
    std::unique_ptr<sim::CallTracker> tracker;
    std::unique_ptr<sim::Profile> profile;
    if (o.observe == "blocks") {
        m.set_block_observer([&](uint32_t, uint32_t, uint32_t, uint64_t) { ++observed; });
    } else if (o.observe == "profile") {
        tracker = std::make_unique<sim::CallTracker>(
            board->image(),
            [&m](uint32_t a, void* b, uint32_t n) { return m.debug_read(a, b, n); });
        profile = std::make_unique<sim::Profile>([](int) { return std::string(); });
        tracker->on_call = [&](int, int f, size_t, uint64_t) { profile->call(f); };
        tracker->on_return = [&](int, int, size_t, uint64_t) { profile->leave(); };
        uint64_t last = board->clock().cycles();
        m.set_block_observer([&, last](uint32_t a, uint32_t size, uint32_t, uint64_t c) mutable {
            profile->charge(c - last);
            last = c;
            tracker->block(a, size, c);
        });
        m.set_exception_observer([&](const sim::Machine::ExceptionNote& n) {
            if (n.entry)
                profile->exception_entry(n.exception);
            tracker->exception(n.entry, n.exception, n.cycle);
            if (!n.entry)
                profile->exception_return();
        });
    } else if (o.observe != "off") {
        die("--observe takes off, blocks or profile");
    }
    Sample s{};
    sim::Machine::Stop stop{};
    bench_window(
        board->machine(), [&] { stop = board->run_until(o.to); }, true, s);
    if (stop != sim::Machine::Stop::TimeReached)
        die("the run stopped before its end");
    print("run", 1, s);
    return 0;
}

int cycles(const Options& o) {
    auto board = boot(o);
    auto to = [&](const std::string& sym) {
        if (!board->run_to(sym, 120 * sim::kSecond))
            die("never reached " + sym);
    };
    auto looked_at = [&](int window) { return o.profile < 0 || o.profile == window; };
    Sample boot_sample{};
    bench_window(
        board->machine(), [&] { to(o.exit_sym); }, looked_at(0), boot_sample);
    print("boot", 0, boot_sample);
    board->machine().set_fast_forward(o.ff);
    for (unsigned k = 1; k <= o.count; ++k) {
        Sample s{};
        bench_window(
            board->machine(),
            [&] {
                for (int call = 0; call < 2; ++call) {
                    to(o.after_sym);
                    to(o.exit_sym);
                }
            },
            looked_at(static_cast<int>(k)), s);
        print("cycle", k, s);
    }
    return 0;
}

int panel(const Options& o) {
    auto board = boot(o);
    if (!board->run_to("main"))
        die("never reached main");
    for (const char* f : {"RCC_Config", "GPIO_Config", "STM3210E_LCD_Init"})
        if (!board->call(f).has_value())
            die(std::string(f) + " did not return");
    board->machine().set_fast_forward(o.ff);
    const uint32_t bmp = board->address_of("surykatka");
    for (unsigned k = 1; k <= o.count; ++k) {
        struct {
            const char* tag;
            const char* function;
            std::vector<uint32_t> args;
        } calls[] = {{"clear", "LCD_Clear", {k & 1 ? 0x001Fu : 0xF800u}},
                     {"bmp", "LCD_WriteBMP", {bmp}}};
        for (const auto& c : calls) {
            const uint64_t p0 = board->lcd().pixel_stores();
            Sample s{};
            bool returned = false;
            bench_window(
                board->machine(), [&] { returned = board->call(c.function, c.args).has_value(); },
                true, s);
            if (!returned)
                die(std::string(c.function) + " did not return");
            const std::string extra =
                " pixels: " + std::to_string(board->lcd().pixel_stores() - p0);
            print(c.tag, k, s, extra.c_str());
        }
    }
    return 0;
}

int record(const Options& o) {
    auto board = boot(o);
    board->machine().set_fast_forward(o.ff);
    sim::gdb::History history(*board, 1000 * sim::kSecond, nullptr);
    std::vector<uint32_t> breakpoints;
    sim::gdb::History::Env env{&breakpoints, {}, nullptr, nullptr, {}};
    env.sleep_limit = o.to ? o.to : sim::VirtualClock::kNever;
    Sample s{};
    bench_window(
        board->machine(),
        [&] {
            if (o.to) // a continue to --for, at the machine's speed
                history.forward(false, env);
            else
                for (unsigned i = 0; i < o.count; ++i)
                    history.forward(true, env);
        },
        true, s);
    const std::string extra = " snapshots: " + std::to_string(history.snapshots()) +
                              " bytes: " + std::to_string(history.memory_bytes());
    print("record", 1, s, extra.c_str());
    // Each step back restores the newest snapshot before the board and
    // re-executes to just before where it stood.
    for (unsigned k = 1; k <= 3; ++k) {
        Sample back{};
        bench_window(
            board->machine(), [&] { history.backward(true, env); }, false, back);
        print("step-back", k, back, "");
    }
    // A reverse-continue with nothing to stop it: every interval of the
    // ring re-executed, from the newest back to the start of the history.
    Sample rc{};
    const std::string intervals = " intervals: " + std::to_string(history.snapshots());
    bench_window(
        board->machine(), [&] { history.backward(false, env); }, false, rc);
    print("reverse-continue", 1, rc, intervals.c_str());
    return 0;
}

int snapshot(const Options& o) {
    auto board = boot(o);
    board->machine().set_fast_forward(o.ff);
    board->run_until(o.to);
    auto other = boot(o);
    for (unsigned k = 1; k <= o.count; ++k) {
        Sample take{}, restore{};
        std::vector<uint8_t> archive;
        bench_window(
            board->machine(), [&] { archive = board->save_snapshot().finish(); }, true, take);
        const std::string extra = " bytes: " + std::to_string(archive.size());
        print("take", k, take, extra.c_str());
        bench_window(
            other->machine(),
            [&] {
                sim::SnapshotReader in(std::move(archive));
                other->restore_snapshot(in);
            },
            true, restore);
        print("restore", k, restore, extra.c_str());
    }
    return 0;
}

int loop(const Options& o) {
    auto board = boot(o);
    board->machine().set_fast_forward(o.ff);
    Sample s{};
    sim::Machine::Stop stop{};
    bench_window(
        board->machine(), [&] { stop = board->run_until(1000 * sim::kSecond); }, true, s);
    if (stop != sim::Machine::Stop::Lockup)
        die("the loop image did not end in its lock-up");
    print("loop", 1, s);
    return 0;
}

sim::Picoseconds parse_time(const std::string& text) {
    const auto t = sim::parse_duration(text);
    if (!t)
        die("not a duration (a number and s, ms, us or ns): " + text);
    return *t;
}

bool on_off(const std::string& v) {
    if (v != "on" && v != "off")
        die("expected on or off, got " + v);
    return v == "on";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        die("usage: sim_bench run|cycles|panel|record|snapshot|loop ELF [options] (see "
            "bench/sim_bench.cpp)");
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--for")
            o.to = parse_time(next());
        else if (a == "--from")
            o.from = parse_time(next());
        else if (a == "--exit")
            o.exit_sym = next();
        else if (a == "--after")
            o.after_sym = next();
        else if (a == "--observe")
            o.observe = next();
        else if (a == "--cycles" || a == "--rounds" || a == "--steps")
            o.count = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--ff")
            o.ff = on_off(next());
        else if (a == "--ff-setup")
            o.ff_setup = on_off(next());
        else if (a == "--profile")
            o.profile = std::stoi(next());
        else if (a == "--panel") {
            const std::string p = next();
            if (p == "hx8347d")
                o.panel = sim::PanelKind::Hx8347d;
            else if (p == "spfd5408b")
                o.panel = sim::PanelKind::Spfd5408b;
            else if (p == "generic")
                o.panel = sim::PanelKind::Generic;
            else
                die("unknown panel " + p);
        } else if (a == "--sensor") {
            const std::string s = next();
            if (s == "present")
                o.sensor = sim::SensorFault::Present;
            else if (s == "absent")
                o.sensor = sim::SensorFault::Absent;
            else
                die("unknown sensor behaviour " + s);
        } else if (!a.empty() && a[0] == '-')
            die("unknown option " + a);
        else
            o.elf = a;
    }
    if (o.elf.empty())
        die("no image");
    if (o.mode == "run")
        return run(o);
    if (o.mode == "cycles" && !o.exit_sym.empty() && !o.after_sym.empty() && o.count)
        return cycles(o);
    if (o.mode == "panel" && o.count)
        return panel(o);
    if (o.mode == "record" && (o.count || o.to))
        return record(o);
    if (o.mode == "snapshot" && o.count)
        return snapshot(o);
    if (o.mode == "loop")
        return loop(o);
    die("bad arguments for " + o.mode);
}
