// The virtual-time cost model (docs/timing.md) on cases whose cycle counts
// the model's documentation works out by hand.
#include "harness.h"

using namespace fwtest;

namespace {

struct Cost {
    uint64_t instructions, blocks, cycles;
};

Cost measure(sim::Board& b, const std::string& fn, const std::vector<uint32_t>& args) {
    auto& m = b.machine();
    const Cost before{m.instructions(), m.blocks(), b.clock().cycles()};
    EXPECT_TRUE(b.call(fn, args).has_value()) << fn;
    return {m.instructions() - before.instructions, m.blocks() - before.blocks,
            b.clock().cycles() - before.cycles};
}

} // namespace

// A Delay pass is one block of five instructions ending in a taken branch:
// 5 + 2 (refill) cycles, plus the flash latency once per block with the
// prefetch buffer on: 0 wait states at 8 MHz after reset, 2 at 72 MHz.
TEST(Timing, DelayPassCostsFollowTheFlashLatency) {
    auto b = boot(VISTARO_ELF);
    ASSERT_TRUE(b->run_to("main"));
    const auto slow = measure(*b, "Delay", {1000}).cycles - measure(*b, "Delay", {0}).cycles;
    EXPECT_EQ(slow, 1000u * 7);
    EXPECT_EQ(b->clock().cpu_hz(), 8'000'000u);

    ASSERT_EQ(b->call("RCC_Config"), 0u);
    ASSERT_EQ(b->flash().wait_states(), 2u);
    const auto t0 = b->now();
    const auto fast = measure(*b, "Delay", {1000}).cycles - measure(*b, "Delay", {0}).cycles;
    EXPECT_EQ(fast, 1000u * 9);
    EXPECT_EQ(b->clock().cpu_hz(), 72'000'000u);
    // 9000 cycles at 72 MHz are 125 us; the two calls' own overhead is a
    // few dozen cycles more.
    const auto dt = b->now() - t0;
    EXPECT_GE(dt, 125 * sim::kMicrosecond);
    EXPECT_LT(dt, 127 * sim::kMicrosecond);
}

// A panel write takes the FSMC memory cycle that the driver programmed
// (ADDSET 1 + DATAST 2 + 1 = 4 HCLK). The core's write buffer lets the
// instructions around a store go on meanwhile, so back-to-back stores are
// paced by the bus: LCD_Clear, eight stores a pass, runs at the FSMC's limit.
TEST(Timing, PanelWritesArePacedByTheProgrammedFsmcCycle) {
    auto b = boot(VISTARO_ELF);
    bring_up(*b);
    EXPECT_EQ(b->fsmc().memory_cycle(4, true), 4u);
    EXPECT_EQ(b->fsmc().memory_cycle(4, false), 5u);
    const auto c = measure(*b, "LCD_Clear", {0x001F});
    // Generic controller: cursor (two index/data pairs), the GRAM index and
    // 76,800 pixels, all writes: the bus is busy 4 cycles for each.
    const uint64_t bus = 4 * (2 * 2 + 1 + 76'800);
    EXPECT_GE(c.cycles, bus);
    // One pass of the fill loop is 10 instructions (subs, 8 strh, bne) + 2
    // refill + 2 latency = 14 cycles, and each of the seven stores after the
    // first waits 3 more cycles for the previous one to leave the bus: 35
    // cycles for 8 pixels, within 10 % of the FSMC's limit of 4 a pixel.
    EXPECT_GE(c.cycles, 9600u * 35);
    EXPECT_LE(c.cycles, 9600u * 35 + 100);
    // Without the write buffer the same code would cost its instructions,
    // refills and latency on top of every bus cycle.
    EXPECT_LT(c.cycles, c.instructions + 4 * c.blocks + bus);
}

// Watching the panel's bus (a trace stamps every cycle with its time)
// changes no count: the stores are then made one at a time at their time
// instead of from inside translated code, at the same cost. The trace starts
// after the driver's code has run once, as a debugger's would.
TEST(Timing, WatchingThePanelChangesNoCount) {
    auto run = [](bool watch) {
        auto b = boot(VISTARO_ELF);
        bring_up(*b);
        measure(*b, "LCD_Clear", {0xFFFF});
        size_t seen = 0;
        if (watch)
            b->on_panel_access([&seen](const sim::PanelAccess&) { ++seen; });
        const auto c = measure(*b, "LCD_Clear", {0x001F});
        if (watch) {
            EXPECT_EQ(seen, 2 * 2 + 1 + 76'800u);
        }
        return std::pair{c.cycles, c.instructions};
    };
    EXPECT_EQ(run(true), run(false));
}

// New FSMC timing for the panel after the driver's stores were learnt costs
// what it costs from the start: a store that finds its cost changed is made
// again at its time, and the instructions before it that its translated
// block ran are charged all the same.
TEST(Timing, NewPanelTimingCostsTheSameLearntOrNot) {
    constexpr uint32_t kBtr4 = 0xA000001C;
    auto run = [](bool learnt) {
        auto b = boot(VISTARO_ELF);
        bring_up(*b);
        if (learnt)
            measure(*b, "LCD_Clear", {0xFFFF});
        b->write_u32(kBtr4, 2 | (3u << 8)); // ADDSET 2, DATAST 3: 6 HCLK a write
        EXPECT_EQ(b->fsmc().memory_cycle(4, true), 6u);
        const auto c = measure(*b, "LCD_Clear", {0x001F});
        return std::pair{c.cycles, c.instructions};
    };
    EXPECT_EQ(run(true), run(false));
}

// Fast-forward charges the passes of waiting loops (the busy-wait
// countdowns in a register and in memory, the sensor driver's bounded polls
// of the I2C status registers) in one go rather than pass by pass; the run
// must not differ in any count, any time or anything it shows or sends.
struct FastForwardCase {
    const char* name;
    const char* image;
    sim::PanelKind panel;
    sim::SensorFault sensor;
    sim::Picoseconds run_for;
};

class FastForward : public testing::TestWithParam<FastForwardCase> {};

TEST_P(FastForward, ChangesNothingButSpeed) {
    struct Run {
        uint64_t instructions, blocks, cycles, fast_forwarded;
        sim::Picture screen;
        std::vector<std::pair<sim::Picoseconds, uint32_t>> bus;    // panel accesses
        std::vector<std::pair<sim::Picoseconds, std::string>> i2c; // transactions
        std::vector<std::pair<sim::Picoseconds, int>> leds;
    };
    const auto& c = GetParam();
    auto run = [&c](bool on) {
        sim::BoardOptions o;
        o.panel = c.panel;
        o.sensor.fault = c.sensor;
        auto b = boot(c.image, o);
        if (c.sensor == sim::SensorFault::Stall)
            fwtest::expect_diagnostic(b, "SMBus timeout");
        b->machine().set_fast_forward(on);
        Run r;
        b->on_panel_access([&r](const sim::PanelAccess& a) {
            r.bus.push_back({a.time, (a.write ? 0x20000u : 0) | (a.rs ? 0x10000u : 0) | a.value});
        });
        b->i2c().on_transaction = [&r](sim::Picoseconds t, const std::string& text) {
            r.i2c.push_back({t, text});
        };
        b->on_leds([&r](sim::Picoseconds t, const std::array<bool, 4>& on) {
            r.leds.push_back({t, on[0] | on[1] << 1 | on[2] << 2 | on[3] << 3});
        });
        b->run_for(c.run_for);
        b->finish();
        r.instructions = b->machine().instructions();
        r.blocks = b->machine().blocks();
        r.cycles = b->clock().cycles();
        r.fast_forwarded = b->machine().fast_forwarded_instructions();
        r.screen = b->screen();
        return r;
    };
    const Run fast = run(true), slow = run(false);
    EXPECT_GT(fast.fast_forwarded, fast.instructions / 2) << "most of the run is waiting";
    EXPECT_EQ(slow.fast_forwarded, 0u);
    EXPECT_EQ(fast.instructions, slow.instructions);
    EXPECT_EQ(fast.blocks, slow.blocks);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_TRUE(fast.screen == slow.screen);
    EXPECT_EQ(fast.bus, slow.bus);
    EXPECT_EQ(fast.i2c, slow.i2c);
    EXPECT_EQ(fast.leds, slow.leds);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FastForward,
    testing::Values(FastForwardCase{"vistaro_generic", VISTARO_ELF, sim::PanelKind::Generic,
                                    sim::SensorFault::Present, 16 * sim::kSecond},
                    FastForwardCase{"vistaro_hx8347d", VISTARO_ELF, sim::PanelKind::Hx8347d,
                                    sim::SensorFault::Present, 4 * sim::kSecond},
                    FastForwardCase{"vistaro_spfd5408b", VISTARO_ELF, sim::PanelKind::Spfd5408b,
                                    sim::SensorFault::Present, 4 * sim::kSecond},
                    FastForwardCase{"termaro_present", TERMARO_ELF, sim::PanelKind::Generic,
                                    sim::SensorFault::Present, 3 * sim::kSecond},
                    FastForwardCase{"termaro_absent", TERMARO_ELF, sim::PanelKind::Generic,
                                    sim::SensorFault::Absent, 3 * sim::kSecond},
                    FastForwardCase{"termaro_stall", TERMARO_ELF, sim::PanelKind::Hx8347d,
                                    sim::SensorFault::Stall, 3 * sim::kSecond}),
    [](const testing::TestParamInfo<FastForwardCase>& i) { return std::string(i.param.name); });
