// boardsim: runs a firmware image for the STM3210E-EVAL board on a simulated
// board and shows what the board would show.
#include "sim/board/board.h"
#include "sim/core/hex.h"
#include "sim/core/time.h"
#include "sim/gdb/board_target.h"
#include "sim/output/gif_writer.h"
#include "sim/output/lcd_log.h"
#include "sim/output/png_writer.h"
#include "sim/output/progress.h"
#include "sim/output/screen_text.h"
#include "sim/output/vcd_writer.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sim::hex8;
using sim::Picoseconds;

struct Options {
    std::string image;
    std::string panel = "generic";
    std::string panel_id;
    bool no_crystal = false;
    bool no_pll_lock = false;
    std::string run_for = "1s";
    std::string screenshot;
    std::vector<std::string> screenshots_at;
    std::string lcd_log;
    bool stats = false;
    std::string gif;
    std::string gif_interval = "100ms";
    std::string vcd;
    bool read_text = false;
    std::string text_font = "16x24";
    bool quiet = false;
    bool no_progress = false;
    int gdb_port = -1;
    bool gdb_wait = false;
    std::string temp;
    std::string temp_profile;
    std::string sensor = "present";
    std::string sensor_after;
    std::string i2c_log;
};

[[noreturn]] void usage_error(const std::string& text) {
    std::fprintf(stderr, "boardsim: %s\n", text.c_str());
    std::exit(2);
}

Picoseconds duration_or_die(const std::string& text, const char* option) {
    auto d = sim::parse_duration(text);
    if (!d)
        usage_error(std::string(option) + ": '" + text +
                    "' is not a duration (use a number with s, ms, us or ns, e.g. 250ms)");
    return *d;
}

struct ScreenshotAt {
    Picoseconds when;
    std::string path;
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"boardsim: run an STM3210E-EVAL firmware image on a simulated board"};
    app.add_option("IMAGE", o.image, "firmware image (ELF)")->required();
    app.add_option("--panel", o.panel, "LCD controller: hx8347d, spfd5408b or generic")
        ->check(CLI::IsMember({"hx8347d", "spfd5408b", "generic"}));
    app.add_option("--panel-id", o.panel_id,
                   "identification word the generic controller answers (e.g. 0x0147)");
    app.add_flag("--no-crystal", o.no_crystal, "the 8 MHz crystal never starts");
    app.add_flag("--no-pll-lock", o.no_pll_lock, "the PLL never locks");
    app.add_option("--run-for", o.run_for, "virtual time to run, e.g. 250ms, 3s");
    app.add_option("--screenshot", o.screenshot, "PNG of the panel at the end of the run");
    app.add_option("--screenshot-at", o.screenshots_at, "TIME=FILE.png: PNG at a virtual time");
    app.add_option("--lcd-log", o.lcd_log, "log of every panel controller access");
    app.add_flag("--stats", o.stats, "print run statistics as key: value lines");
    app.add_option("--gif", o.gif, "animation of the panel (GIF)");
    app.add_option("--gif-interval", o.gif_interval, "virtual time between GIF samples");
    app.add_option("--vcd", o.vcd, "value-change dump of the LEDs (and bus lines)");
    app.add_flag("--read-text", o.read_text, "print the panel's text after the run");
    app.add_option("--text-font", o.text_font, "font for --read-text: 16x24, 12x12, 8x12, 8x8")
        ->check(CLI::IsMember({"16x24", "12x12", "8x12", "8x8"}));
    app.add_flag("--quiet", o.quiet, "no diagnostics about the guest on stderr");
    app.add_flag("--no-progress", o.no_progress, "no progress line on a terminal");
    app.add_option("--temp", o.temp, "sensor temperature in degrees C, -55 to 125 (default 25)");
    app.add_option("--temp-profile", o.temp_profile,
                   "temperature steps at virtual times, e.g. \"0s=25,4s=-18.5,8s=125\"");
    app.add_option("--sensor", o.sensor,
                   "sensor behaviour: present, absent, nack-data, stuck-busy, stall");
    app.add_option("--sensor-after", o.sensor_after,
                   "an absent sensor starts answering at this virtual time");
    app.add_option("--i2c-log", o.i2c_log, "decoded I2C transactions with their virtual time");
    auto* gdb_opt = app.add_option("--gdb", o.gdb_port,
                                   "GDB server on 127.0.0.1:PORT (0: any free port, printed)")
                        ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-wait", o.gdb_wait, "with --gdb: hold the board at reset until gdb attaches")
        ->needs(gdb_opt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        std::fprintf(stderr, "boardsim: %s\n", what.c_str());
        return 2;
    }

    sim::BoardOptions bo;
    bo.panel = o.panel == "hx8347d"     ? sim::PanelKind::Hx8347d
               : o.panel == "spfd5408b" ? sim::PanelKind::Spfd5408b
                                        : sim::PanelKind::Generic;
    if (!o.panel_id.empty()) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(o.panel_id.c_str(), &end, 0);
        if (*end || o.panel_id.empty() || id > 0xFFFF)
            usage_error("--panel-id: '" + o.panel_id + "' is not a 16-bit number (e.g. 0x0147)");
        if (bo.panel != sim::PanelKind::Generic)
            usage_error("--panel-id applies to the generic controller only");
        bo.panel_id = static_cast<uint16_t>(id);
    }
    bo.crystal = !o.no_crystal;
    bo.pll_locks = !o.no_pll_lock;
    bo.quiet = o.quiet;
    {
        std::string why;
        if (!o.temp.empty()) {
            auto t = sim::parse_temperature(o.temp, &why);
            if (!t)
                usage_error("--temp: " + why);
            bo.sensor.temperature_c = *t;
        }
        if (!o.temp_profile.empty()) {
            if (!o.temp.empty())
                usage_error("--temp and --temp-profile exclude each other");
            auto p = sim::parse_temp_profile(o.temp_profile, &why);
            if (!p)
                usage_error("--temp-profile: " + why);
            bo.sensor.profile = *p;
        }
        auto f = sim::parse_sensor_fault(o.sensor, &why);
        if (!f)
            usage_error("--sensor: " + why);
        bo.sensor.fault = *f;
        if (!o.sensor_after.empty()) {
            auto a = sim::parse_sensor_after(o.sensor_after, &why);
            if (!a)
                usage_error("--sensor-after: " + why);
            bo.sensor.appear_after = *a;
        }
    }
    const Picoseconds run_for = duration_or_die(o.run_for, "--run-for");
    const Picoseconds gif_interval = duration_or_die(o.gif_interval, "--gif-interval");
    if (gif_interval == 0)
        usage_error("--gif-interval must be longer than 0");
    std::vector<ScreenshotAt> shots;
    for (const auto& s : o.screenshots_at) {
        const auto eq = s.find('=');
        if (eq == std::string::npos || eq + 1 == s.size())
            usage_error("--screenshot-at: '" + s + "' is not TIME=FILE.png");
        shots.push_back({duration_or_die(s.substr(0, eq), "--screenshot-at"), s.substr(eq + 1)});
    }

    sim::Board board(bo);
    std::string error;
    if (!board.load(o.image, error)) {
        std::fprintf(stderr, "boardsim: %s\n", error.c_str());
        return 2;
    }

    // Outputs.
    sim::LcdBusLogger* lcd_logger = nullptr;
    if (!o.lcd_log.empty()) {
        board.insert_panel_bus([&](sim::PanelBus& inner) -> std::unique_ptr<sim::PanelBus> {
            auto logger = sim::LcdBusLogger::open(
                inner, o.lcd_log, [&board] { return board.now(); }, &error);
            lcd_logger = logger.get();
            return logger;
        });
        if (!lcd_logger) {
            std::fprintf(stderr, "boardsim: --lcd-log: %s\n", error.c_str());
            return 2;
        }
    }
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!o.vcd.empty()) {
        vcd = std::make_unique<sim::VcdWriter>(o.vcd, "1ns");
        std::array<int, 4> ids{};
        for (int i = 0; i < 4; ++i)
            ids[static_cast<size_t>(i)] = vcd->add_wire("board", "LD" + std::to_string(i + 1) +
                                                                     "_PF" + std::to_string(6 + i));
        const int scl_id = vcd->add_wire("board.i2c1", "SCL_PB6");
        const int sda_id = vcd->add_wire("board.i2c1", "SDA_PB7");
        const int fsmc_id = vcd->add_wire("board.rcc", "FSMCEN");
        if (!vcd->open(&error)) {
            std::fprintf(stderr, "boardsim: --vcd: %s\n", error.c_str());
            return 2;
        }
        const auto initial = board.leds();
        for (int i = 0; i < 4; ++i)
            vcd->change(ids[static_cast<size_t>(i)], 0, initial[static_cast<size_t>(i)]);
        vcd->change(scl_id, 0, board.i2c().scl());
        vcd->change(sda_id, 0, board.i2c().sda());
        vcd->change(fsmc_id, 0, 0);
        board.i2c().on_lines = [&vcd, scl_id, sda_id](Picoseconds t, bool scl, bool sda) {
            vcd->change(scl_id, t, scl);
            vcd->change(sda_id, t, sda);
        };
        board.on_fsmc_clock(
            [&vcd, fsmc_id](Picoseconds t, bool on) { vcd->change(fsmc_id, t, on); });
        board.on_leds([&vcd, ids](Picoseconds t, const std::array<bool, 4>& on) {
            for (size_t i = 0; i < 4; ++i)
                vcd->change(ids[i], t, on[i]);
        });
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> i2c_log(nullptr, &std::fclose);
    if (!o.i2c_log.empty()) {
        i2c_log.reset(std::fopen(o.i2c_log.c_str(), "w"));
        if (!i2c_log) {
            std::fprintf(stderr, "boardsim: --i2c-log: cannot open %s\n", o.i2c_log.c_str());
            return 2;
        }
        board.i2c().on_transaction = [f = i2c_log.get()](Picoseconds t, const std::string& text) {
            std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(sim::to_microseconds(t)),
                         text.c_str());
        };
    }
    std::unique_ptr<sim::GifRecorder> gif;
    if (!o.gif.empty()) {
        gif = std::make_unique<sim::GifRecorder>(o.gif, gif_interval);
        if (!gif->open(&error)) {
            std::fprintf(stderr, "boardsim: --gif: %s\n", error.c_str());
            return 2;
        }
    }

    // The run, in slices so that samples land at their virtual times.
    const auto wall_start = std::chrono::steady_clock::now();
    const Picoseconds end = run_for;
    sim::Progress progress(end, !o.no_progress && isatty(2));
    std::sort(shots.begin(), shots.end(),
              [](const ScreenshotAt& a, const ScreenshotAt& b) { return a.when < b.when; });
    size_t next_shot = 0;
    constexpr Picoseconds kSlice = 10 * sim::kMillisecond;
    sim::Machine::Stop stop = sim::Machine::Stop::TimeReached;
    int status = 0;
    // Under a debugger the GDB server runs the board; the outputs are sampled
    // between its slices the same way.
    auto sample = [&](Picoseconds now) -> Picoseconds {
        while (next_shot < shots.size() && shots[next_shot].when <= now) {
            if (!sim::write_png(shots[next_shot].path, board.screen(), &error)) {
                std::fprintf(stderr, "boardsim: --screenshot-at: %s\n", error.c_str());
                status = 2;
            }
            ++next_shot;
        }
        if (gif && gif->next_sample_at() <= now)
            gif->sample(now, board.screen());
        progress.update(now);
        Picoseconds next = sim::VirtualClock::kNever;
        if (next_shot < shots.size())
            next = std::min(next, shots[next_shot].when);
        if (gif)
            next = std::min(next, gif->next_sample_at());
        return next;
    };
    if (o.gdb_port >= 0) {
        if (sim::gdb::serve_gdb(board, static_cast<uint16_t>(o.gdb_port), o.gdb_wait, end,
                                sample) != 0)
            return 2;
        sample(board.now());
        if (board.machine().lockup())
            stop = sim::Machine::Stop::Lockup;
    } else {
        for (;;) {
            const Picoseconds now = board.now();
            while (next_shot < shots.size() && shots[next_shot].when <= now) {
                if (!sim::write_png(shots[next_shot].path, board.screen(), &error)) {
                    std::fprintf(stderr, "boardsim: --screenshot-at: %s\n", error.c_str());
                    status = 2;
                }
                ++next_shot;
            }
            if (gif && gif->next_sample_at() <= now)
                gif->sample(now, board.screen());
            if (now >= end)
                break;
            Picoseconds target = std::min(end, now + kSlice);
            if (next_shot < shots.size())
                target = std::min(target, std::max(shots[next_shot].when, now + 1));
            if (gif)
                target = std::min(target, std::max(gif->next_sample_at(), now + 1));
            stop = board.run_until(target);
            progress.update(board.now());
            if (stop == sim::Machine::Stop::Lockup)
                break;
        }
    }
    progress.finish();
    const auto wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    board.finish();
    if (gif && !gif->finish(board.now(), &error)) {
        std::fprintf(stderr, "boardsim: --gif: %s\n", error.c_str());
        status = 2;
    }
    if (vcd && !vcd->finish(board.now(), &error)) {
        std::fprintf(stderr, "boardsim: --vcd: %s\n", error.c_str());
        status = 2;
    }
    if (lcd_logger)
        lcd_logger->close();
    if (!o.screenshot.empty() && !sim::write_png(o.screenshot, board.screen(), &error)) {
        std::fprintf(stderr, "boardsim: --screenshot: %s\n", error.c_str());
        status = 2;
    }
    if (o.read_text) {
        sim::FontTable table_font;
        try {
            table_font = board.image_font(o.text_font);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "boardsim: --read-text: %s\n", e.what());
            return 2;
        }
        for (const auto& line : sim::read_text(board.screen(), table_font))
            std::printf("%s\n", line.c_str());
    }

    if (stop == sim::Machine::Stop::Lockup && board.machine().lockup()) {
        const auto& l = *board.machine().lockup();
        std::string where = hex8(l.fault_pc);
        if (auto s = board.image().symbol_at(l.fault_pc))
            where += " (" + s->name + ")";
        std::fprintf(stderr, "boardsim: locked up in %s at %s after %.6f s: %s; faulting PC %s\n",
                     l.handler.c_str(), hex8(l.handler_pc).c_str(), sim::to_seconds(board.now()),
                     l.fault.c_str(), where.c_str());
        status = 3;
    }
    if (o.stats) {
        const double virt = sim::to_seconds(board.now());
        std::printf("instructions: %llu\n",
                    static_cast<unsigned long long>(board.machine().instructions()));
        std::printf("cycles: %llu\n", static_cast<unsigned long long>(board.clock().cycles()));
        std::printf("virtual_s: %.6f\n", virt);
        std::printf("wall_s: %.3f\n", wall);
        std::printf("realtime_ratio: %.2f\n", wall > 0 ? virt / wall : 0.0);
        std::printf("stack_high_water_bytes: %u\n", board.machine().stack_high_water());
        std::printf("blocks: %llu\n", static_cast<unsigned long long>(board.machine().blocks()));
        std::printf("panel_pixel_stores: %llu\n",
                    static_cast<unsigned long long>(board.lcd().pixel_stores()));
        // Each pixel is one 16-bit write on the FSMC: its memory cycle as the
        // firmware programmed bank 1 region 4, plus the store instruction.
        const uint64_t per_store = board.fsmc().memory_cycle(4, true) + 1;
        std::printf("panel_pixel_store_cycles: %llu\n",
                    static_cast<unsigned long long>(board.lcd().pixel_stores() * per_store));
    }
    return status;
}
