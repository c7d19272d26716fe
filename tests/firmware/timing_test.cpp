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

// A panel write costs the FSMC memory cycle that the driver programmed
// (ADDSET 1 + DATAST 2 + 1 = 4 HCLK) on top of the instruction; everything
// else is instructions, refills and flash latency per block.
TEST(Timing, PanelWritesCostTheProgrammedFsmcCycle) {
    auto b = boot(VISTARO_ELF);
    bring_up(*b);
    EXPECT_EQ(b->fsmc().memory_cycle(4, true), 4u);
    EXPECT_EQ(b->fsmc().memory_cycle(4, false), 5u);
    const auto c = measure(*b, "LCD_Clear", {0x001F});
    // Generic controller: cursor (two index/data pairs), the GRAM index and
    // 76,800 pixels, all writes.
    const uint64_t fsmc_writes = 2 * 2 + 1 + 76'800;
    const uint64_t per_block = 2 /* refill */ + 2 /* flash latency */;
    EXPECT_EQ(c.cycles, c.instructions + per_block * c.blocks + 4 * fsmc_writes);
}
