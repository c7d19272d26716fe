// termaro's loop on the whole board: the readout read back from the panel,
// the heading and its colours, the characters' cells, what the panel shows
// when the sensor is missing, late, stalling or gone, and the FSMC clock
// gating that keeps the panel bus and the sensor bus apart.
#include "thermo_harness.h"

#include "sim/core/cpu.h"

#include <set>

using namespace thermo;
using sim::kMillisecond;
using sim::kSecond;

namespace {

const std::string kHeading0 = "   I2C: STLM75M2E   ";
const std::string kHeading1 = "czujnik temperatury ";
const std::string kTitle = "    Temperatura     "; // 15 characters, the rest never drawn
const std::string kNoCelsius = "     ----.--- C     ";
const std::string kNoFahrenheit = "     ----.--- F     ";

// The panel's text as the monitor lays it out: heading on lines 0, 1 and 4,
// readout on lines 6 and 7, nothing elsewhere.
std::vector<std::string> screen_with(const std::string& celsius, const std::string& fahrenheit) {
    return {kHeading0, kHeading1, "", "", kTitle, "", celsius, fahrenheit, "", ""};
}

std::string celsius_line(const std::string& value) {
    return "     " + value + " C     ";
}
std::string fahrenheit_line(const std::string& value) {
    return "     " + value + " F     ";
}

sim::Lm75Options sensor_at(double celsius, sim::SensorFault fault = sim::SensorFault::Present) {
    sim::Lm75Options s;
    s.temperature_c = celsius;
    s.fault = fault;
    return s;
}

fwtest::BoardPtr monitor_board(sim::Lm75Options sensor, sim::BoardOptions o = sim::BoardOptions{}) {
    o.sensor = sensor;
    return fwtest::boot(TERMARO_ELF, o);
}

// The colours found in a band of pixel rows and columns of the picture.
std::set<uint16_t> colours(const sim::Picture& p, int row0, int rows, int col0 = 0,
                           int cols = sim::Picture::kWidth) {
    std::set<uint16_t> c;
    for (int r = row0; r < row0 + rows; ++r)
        for (int col = col0; col < col0 + cols; ++col)
            c.insert(p.at(r, col));
    return c;
}

// Which bytes of the two readout lines the core reads, in order, until it
// enters `until`: 'C' or 'F' and the index.
std::vector<std::pair<char, uint32_t>> readout_reads_until(sim::Board& b,
                                                           const std::string& until) {
    const uint32_t c = b.address_of("TempCelsius_Display"),
                   f = b.address_of("TempFahrenheit_Display");
    const uint32_t u = b.address_of(until);
    auto& m = b.machine();
    m.add_watchpoint(c, 21, sim::Machine::Watch::Read);
    m.add_watchpoint(f, 21, sim::Machine::Watch::Read);
    m.add_breakpoint(u);
    std::vector<std::pair<char, uint32_t>> reads;
    const auto end = b.now() + kSecond;
    for (;;) {
        const auto stop = m.run_until(end);
        if (stop != sim::Machine::Stop::Watchpoint)
            break;
        const uint32_t a = m.last_watch_hit()->address;
        reads.emplace_back(a >= f && a < f + 21 ? 'F' : 'C', a - (a >= f && a < f + 21 ? f : c));
    }
    EXPECT_EQ(m.cpu().reg(sim::Reg::PC) & ~1u, u);
    m.remove_watchpoint(c, 21, sim::Machine::Watch::Read);
    m.remove_watchpoint(f, 21, sim::Machine::Watch::Read);
    m.remove_breakpoint(u);
    return reads;
}

// Watches that the panel bus and the sensor bus take turns: panel accesses
// only while the FSMC clock is on, I2C traffic only while it is off.
struct BusGuard {
    explicit BusGuard(sim::Board& b) {
        b.on_fsmc_clock([this](sim::Picoseconds, bool on) {
            fsmc_on = on;
            clock_on += on;
        });
        b.on_panel_access(
            [this](const sim::PanelAccess&) { ++(fsmc_on ? panel_while_on : panel_while_off); });
        // Clock pulses and data changes count; SCL rising alone is a device
        // letting go of a clock it stretched, which it does in its own time.
        b.i2c().on_lines = [this](sim::Picoseconds, bool scl, bool sda) {
            if (fsmc_on && ((scl_ && !scl) || sda_ != sda))
                ++wire_while_on;
            scl_ = scl;
            sda_ = sda;
        };
        b.i2c().on_transaction = [this](sim::Picoseconds, const std::string&) {
            ++transactions;
            transactions_while_on += fsmc_on;
        };
    }
    void expect_apart() const {
        EXPECT_EQ(panel_while_off, 0) << "panel accesses while the FSMC clock is off";
        EXPECT_EQ(wire_while_on, 0) << "I2C traffic while the FSMC clock is on";
        EXPECT_EQ(transactions_while_on, 0);
    }
    bool fsmc_on = false;
    int panel_while_off = 0, panel_while_on = 0, wire_while_on = 0, transactions_while_on = 0;
    int transactions = 0, clock_on = 0;

private:
    bool scl_ = true, sda_ = true;
};

struct ReadoutCase {
    double celsius;
    const char* shown_c;
    const char* shown_f;
};

} // namespace

// Each reading on the panel in degrees Celsius and Fahrenheit, three
// decimals, sign in front; the heading stays as drawn. One board, the sensor's
// temperature changed before each iteration.
TEST(ThermoMonitor, ReadoutOfEachTemperature) {
    const ReadoutCase cases[] = {
        {25.0, "+025.000", "+077.000"},  {25.5, "+025.500", "+077.900"},
        {0.0, "+000.000", "+032.000"},   {0.5, "+000.500", "+032.900"},
        {-0.5, "-000.500", "+031.100"},  {-18.5, "-018.500", "-001.300"},
        {-25.0, "-025.000", "-013.000"}, {-40.0, "-040.000", "-040.000"},
        {-55.0, "-055.000", "-067.000"}, {125.0, "+125.000", "+257.000"},
    };
    auto b = monitor_board(sensor_at(25.0));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.celsius << " C");
        b->sensor().set_temperature(c.celsius);
        ASSERT_TRUE(run_iteration(*b));
        EXPECT_EQ(panel_text(*b), screen_with(celsius_line(c.shown_c), fahrenheit_line(c.shown_f)));
    }
}

// One iteration of the loop as calls: the heading in green with the window
// put back to the whole panel, the title in white, then the readout in blue
// cell by cell, then the refresh pause of Delay(1000000), 125 ms at 72 MHz,
// after which the next iteration probes the sensor.
TEST(ThermoMonitor, IterationDrawsItsCallsThenPausesOneRefreshPeriod) {
    auto b = monitor_board(sensor_at(25.5));
    ASSERT_TRUE(b->run_to("LM75_GetStatus"));
    fwtest::CallTracer trace(*b, {"LCD_Clear", "LCD_SetTextColor", "LCD_SetBackColor",
                                  "LCD_DisplayStringLine", "LCD_DisplayChar",
                                  "LCD_WindowModeDisable", "Delay"});
    ASSERT_TRUE(trace.run_to("LM75_GetStatus"));
    const auto second_probe = b->now();

    struct Expected {
        std::string fn;
        uint32_t a0;
        std::string text; // what a string argument points to
    };
    std::vector<Expected> expected = {
        {"LCD_SetTextColor", 0x07E0, ""},         {"LCD_DisplayStringLine", 0, kHeading0},
        {"LCD_DisplayStringLine", 24, kHeading1}, {"LCD_WindowModeDisable", 0, ""},
        {"LCD_SetTextColor", 0xFFFF, ""},         {"LCD_DisplayStringLine", 96, "    Temperatura"},
        {"LCD_SetTextColor", 0x001F, ""},
    };
    const std::string c = celsius_line("+025.500"), f = fahrenheit_line("+077.900");
    for (uint32_t i = 0; i < 20; ++i) {
        expected.push_back({"LCD_DisplayChar", 144, std::string(1, c[i])});
        expected.push_back({"LCD_DisplayChar", 168, std::string(1, f[i])});
    }
    expected.push_back({"Delay", 1000000, ""});
    ASSERT_EQ(trace.calls.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        const auto& got = trace.calls[k];
        const auto& e = expected[k];
        SCOPED_TRACE(testing::Message() << "call " << k << ": " << e.fn);
        ASSERT_EQ(got.fn, e.fn);
        if (e.fn != "LCD_WindowModeDisable") {
            EXPECT_EQ(got.a[0], e.a0);
        }
        if (e.fn == "LCD_DisplayStringLine") {
            EXPECT_EQ(fwtest::string_at(*b, got.a[1]), e.text);
        }
        if (e.fn == "LCD_DisplayChar") {
            EXPECT_EQ(got.a[1], 319 - 16 * ((k - 7) / 2)) << "column of the cell";
            EXPECT_EQ(std::string(1, static_cast<char>(got.a[2])), e.text);
        }
    }

    // The pause: 1,000,000 passes of 9 cycles at 72 MHz, then the few
    // microseconds of the sensor's re-initialisation before the next probe.
    const auto pause = second_probe - trace.calls.back().time;
    EXPECT_GE(pause, 125 * kMillisecond);
    EXPECT_LT(pause, 125 * kMillisecond + 100 * sim::kMicrosecond);
}

// Green heading, white title, blue readout, all on black; the rows between
// and the title line beyond its fifteenth cell never drawn.
TEST(ThermoMonitor, HeadingAndReadoutColours) {
    auto b = monitor_board(sensor_at(-18.5));
    ASSERT_TRUE(run_iteration(*b));
    const auto p = b->screen();
    const std::set<uint16_t> green{0x0000, 0x07E0}, white{0x0000, 0xFFFF}, blue{0x0000, 0x001F},
        black{0x0000};
    EXPECT_EQ(colours(p, 0, 48), green);
    EXPECT_EQ(colours(p, 48, 48), black);
    EXPECT_EQ(colours(p, 96, 24, 0, 15 * 16), white);
    EXPECT_EQ(colours(p, 96, 24, 15 * 16, 5 * 16), black);
    EXPECT_EQ(colours(p, 120, 24), black);
    EXPECT_EQ(colours(p, 144, 48), blue);
    EXPECT_EQ(colours(p, 192, 48), black);
}

// The readout goes out character by character, the two lines interleaved,
// index 0 to 19 (the read-back shows where: index 0 in the cell at column
// 319, index 19 in the cell at column 15); the terminating NUL is never
// fetched.
TEST(ThermoMonitor, ReadoutLinesDrawnInterleavedCellByCell) {
    auto b = monitor_board(sensor_at(-18.5));
    ASSERT_TRUE(b->run_to("LM75_ReadTemp"));
    std::vector<std::pair<char, uint32_t>> expected;
    for (uint32_t i = 0; i < 20; ++i) {
        expected.emplace_back('C', i);
        expected.emplace_back('F', i);
    }
    EXPECT_EQ(readout_reads_until(*b, "Delay"), expected);
    EXPECT_EQ(panel_text(*b), screen_with(celsius_line("-018.500"), fahrenheit_line("-001.300")));
}

// A sensor absent from power-up: every probe spends its budget, nothing is
// drawn, the FSMC clock stays off, the panel stays black.
TEST(ThermoMonitor, AbsentSensorLeavesPanelBlack) {
    auto b = monitor_board(sensor_at(25.0, sim::SensorFault::Absent));
    ASSERT_TRUE(b->run_to("LM75_GetStatus"));
    fwtest::PanelRecorder panel(*b);
    int clock_changes = 0;
    b->on_fsmc_clock([&](sim::Picoseconds, bool) { ++clock_changes; });
    Wire wire(*b);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "iteration " << i);
        ASSERT_TRUE(run_iteration(*b));
        EXPECT_TRUE(all_black(b->screen()));
    }
    EXPECT_TRUE(panel.log.empty());
    EXPECT_EQ(clock_changes, 0);
    b->finish();
    EXPECT_EQ(wire.transactions, std::vector<std::string>(4, "START 0x90 NACK"));
}

// A sensor that starts answering later: black until then, and the first
// probe after it has appeared brings the heading and the readout.
TEST(ThermoMonitor, LateSensorAppearsAtNextIteration) {
    const sim::Picoseconds appears = 2 * kSecond;
    auto s = sensor_at(-40.0, sim::SensorFault::Absent);
    s.appear_after = appears;
    auto b = monitor_board(s);
    int black_iterations = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(b->run_to("LM75_GetStatus"));
        const auto probe = b->now();
        ASSERT_TRUE(b->run_to("Delay"));
        if (probe < appears) {
            EXPECT_TRUE(all_black(b->screen())) << "probe at " << sim::to_seconds(probe) << " s";
            ++black_iterations;
            continue;
        }
        EXPECT_EQ(panel_text(*b),
                  screen_with(celsius_line("-040.000"), fahrenheit_line("-040.000")));
        break;
    }
    EXPECT_GE(black_iterations, 2);
}

// A read that gives up after a successful probe (the sensor stalls the bus
// past the read's budget): the heading, and dashes where the digits go. The
// next iteration does the same; nothing from before is shown as a reading.
// Whenever the sensor lets go of the clock - while the dashes are drawn, or
// later - the abandoned transfer does not resume on the pins the FSMC then
// owns.
TEST(ThermoMonitor, FailedReadShowsDashes) {
    // The read's budget is a count of polls, so its length follows the
    // engine's instruction costs: under 22 ms at libunicorn's one cycle per
    // instruction, between 23 and 24 ms at the Cortex-M3's timings that
    // dynarmic charges. The short stall ends just after it.
    const auto just_past_the_budget =
        sim::default_engine() == sim::Engine::Unicorn ? 22 * kMillisecond : 24 * kMillisecond;
    for (const auto stall : {just_past_the_budget, 100 * kMillisecond}) {
        SCOPED_TRACE(testing::Message() << "stall " << sim::to_seconds(stall) * 1000 << " ms");
        auto s = sensor_at(25.0, sim::SensorFault::Stall);
        s.stall_time = stall;
        auto b = monitor_board(s);
        // A stall past 25 ms is an SMBus timeout on the chip, which the I2C
        // model reports as not modelled (its master just waits on).
        fwtest::expect_diagnostic(b, "SMBus timeout");
        BusGuard guard(*b);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(run_iteration(*b));
            EXPECT_EQ(panel_text(*b), screen_with(kNoCelsius, kNoFahrenheit));
        }
        guard.expect_apart();
    }
}

// A sensor that vanishes after readings were shown (gone from the bus, or
// holding the bus busy): the heading stays, the number is withdrawn. Once it
// is back, readings resume.
TEST(ThermoMonitor, SensorLostAfterReadingsWithdrawsTheNumber) {
    for (const auto fault : {sim::SensorFault::Absent, sim::SensorFault::StuckBusy}) {
        SCOPED_TRACE(fault == sim::SensorFault::Absent ? "absent" : "stuck busy");
        auto b = monitor_board(sensor_at(25.5));
        BusGuard guard(*b);
        ASSERT_TRUE(run_iteration(*b));
        ASSERT_EQ(panel_text(*b),
                  screen_with(celsius_line("+025.500"), fahrenheit_line("+077.900")));

        replace_sensor(*b, sensor_at(25.5, fault));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(run_iteration(*b));
            EXPECT_EQ(panel_text(*b), screen_with(kNoCelsius, kNoFahrenheit));
        }

        replace_sensor(*b, sensor_at(-0.5));
        ASSERT_TRUE(run_iteration(*b));
        EXPECT_EQ(panel_text(*b),
                  screen_with(celsius_line("-000.500"), fahrenheit_line("+031.100")));
    }
}

// On every controller, over ten iterations: no panel access while the FSMC
// clock is off, no I2C activity while it is on, and the readout right.
class ThermoGating : public testing::TestWithParam<fwtest::PanelCase> {};

TEST_P(ThermoGating, PanelAndSensorBusesNeverOverlap) {
    auto b = monitor_board(sensor_at(-18.5), fwtest::options_for(GetParam()));
    BusGuard guard(*b);
    constexpr int kIterations = 10;
    for (int i = 0; i < kIterations; ++i)
        ASSERT_TRUE(run_iteration(*b));
    guard.expect_apart();
    EXPECT_GT(guard.panel_while_on, 0);
    EXPECT_GE(guard.transactions, 2 * kIterations - 1) << "a probe and a read per iteration";
    // Start-up, then heading and readout in each iteration.
    EXPECT_EQ(guard.clock_on, 1 + 2 * kIterations);
    EXPECT_EQ(panel_text(*b), screen_with(celsius_line("-018.500"), fahrenheit_line("-001.300")));
}

INSTANTIATE_TEST_SUITE_P(Panels, ThermoGating, testing::ValuesIn(fwtest::all_panels()),
                         fwtest::panel_name);
