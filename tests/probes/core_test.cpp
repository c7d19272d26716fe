// The Cortex-M3 core as probe programs see it: interrupts, exceptions,
// faults, SysTick, sleep and the core's own peripherals.
#include "probe_harness.h"

#include "sim/core/hex.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(NvicProbe, SoftwarePendRunsTheHandlerOncePerPend) {
    auto b = probe::load("nvic_software_pend");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(1, 0x28, 2, 0x28, 3));
}

TEST(NvicProbe, PriorityGroupingNestingAndMasks) {
    auto b = probe::load("core_priority");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           0xA, 29,    30, 0x29E, 50, 28, 0xB, // group priority, preemption
                           29,  0x29E, 30, 0xC,                // same group: no preemption
                           30,  0xD,   28, 0xE,                // BASEPRI
                           0xF, 0x4E,  30, 0x10,               // FAULTMASK; NMI still runs
                       }));
}

// Where each pended interrupt was taken: its stacked return address against
// the instruction that should have been next.
TEST(NvicProbe, InterruptsAreTakenAtOnceWhenTheyBecomeTakeable) {
    auto b = probe::load("core_latency");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    ASSERT_THAT(r.log, ElementsAre(5));
    const uint32_t at = b->address_of("stacked_pc");
    auto stacked = [&](int i) { return b->read_u32(at + 4 * static_cast<uint32_t>(i)); };
    EXPECT_EQ(stacked(0), b->address_of("after_cpsie"));
    EXPECT_EQ(stacked(1), b->address_of("after_basepri"));
    // Right after the store that pends it, before the ISB that follows.
    EXPECT_EQ(stacked(2), b->address_of("after_stir"));
    EXPECT_EQ(stacked(3), b->address_of("after_stir_isb") - 4);
    // TIM2, pended inside TIM3's handler, is tail-chained: its frame is
    // the one TIM3 was entered with.
    EXPECT_EQ(stacked(4), b->address_of("after_tail") - 4);
}

TEST(CoreProbe, PreemptiveSchedulerOnTheProcessStack) {
    auto b = probe::load("core_rtos");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(b->read_u32(b->address_of("register_errors")), 0u);
    // Round robin, one task per tick.
    ASSERT_GE(r.log.size(), 9u);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(r.log[i], i % 3) << "switch " << i;
    for (int t = 0; t < 3; ++t)
        EXPECT_GT(b->read_u32(b->address_of("runs") + 4 * static_cast<uint32_t>(t)), 100u);
}

TEST(CoreProbe, FaultsAreReportedPreciselyAndTheProgramGoesOn) {
    auto b = probe::load("core_faults");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
    auto at = [&](const char* label) { return b->address_of(label); };
    constexpr uint32_t kUsage = 0xFA000006, kBus = 0xFA000005, kHard = 0xFA000003;
    const uint32_t forced = 1u << 30;
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           kUsage,
                           1u << 16,
                           0,
                           at("at_udf"), // UNDEFINSTR
                           kBus,
                           0x8200,
                           0,
                           0x50000000,
                           at("at_load"), // PRECISERR
                           kBus,
                           0x0400,
                           0,
                           at("at_store") + 2, // IMPRECISERR
                           kBus,
                           0x8200,
                           0,
                           0x50000008,
                           at("at_store_precise"), // DISDEFWBUF
                           kUsage,
                           1u << 25,
                           0,
                           at("at_div"), // DIVBYZERO
                           0xD0000000,   // 7 / 0 = 0
                           kUsage,
                           1u << 24,
                           0,
                           at("at_unaligned"), // UNALIGNED
                           kUsage,
                           1u << 17,
                           0,
                           b->address_of("even_target") & ~1u, // INVSTATE
                           kUsage,
                           1u << 19,
                           0,
                           at("at_cp"), // NOCP
                           kHard,
                           0,
                           1u << 31,
                           at("at_bkpt"), // DEBUGEVT
                           kHard,
                           1u << 16,
                           forced,
                           at("at_udf2"), // FORCED
                           kBus,
                           0x8200,
                           0,
                           0xE000ED00,
                           at("at_unpriv"), // unprivileged
                           kUsage,
                           1u << 18,
                           0,
                           at("after_svc2"), // INVPC
                           0xE0D,
                       }));
}

TEST(CoreProbe, SysTickPeriodsAreExactInCycles) {
    auto b = probe::load("core_systick");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           1, // counts down
                           0, // no wrap yet
                           1,
                           0,          // COUNTFLAG once per read after a wrap
                           0,          // cleared by a write to CVR
                           0x40002328, // CALIB
                           8000,
                           8000,
                           8000,
                           8000,
                           8000,
                           8000,
                       }));
}

TEST(CoreProbe, SleepWakesOnInterruptsAndEvents) {
    auto b = probe::load("core_sleep");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0x101, 0x200, 0x301, 0x400, 0x500, 0x603));
    // The core slept most of the time.
    EXPECT_GT(b->machine().sleep_cycles(), 4u * 8000 - 2000);
}

TEST(CoreProbe, MemoryMapOfTheCore) {
    auto b = probe::load("core_memory_map");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           0x20, 1, 0, // SRAM bit-band
                           0x40,       // PF6 set through the peripheral alias
                           0, 1, 4,    // DWT
                           512,        // flash size in KB
                           sim::kUniqueIdWords[0], sim::kUniqueIdWords[1], sim::kUniqueIdWords[2],
                           0x10036414, 0x411FC231, // DBGMCU_IDCODE, CPUID
                       }));
    EXPECT_TRUE(b->leds()[0]);
}

TEST(CoreProbe, AHandlerThatCanNeverReturnEndsTheRun) {
    auto b = probe::load("core_lockup_named");
    const auto r = probe::run(*b);
    EXPECT_EQ(r.stop, sim::Machine::Stop::Lockup);
    ASSERT_TRUE(b->machine().lockup());
    const auto& l = *b->machine().lockup();
    EXPECT_EQ(l.handler, "report_and_halt");
    EXPECT_EQ(l.exception, "HardFault");
    EXPECT_NE(l.fault.find("IMPRECISERR"), std::string::npos) << l.fault;
    EXPECT_NE(l.fault.find("FORCED"), std::string::npos) << l.fault;
}

TEST(CoreProbe, AHandlerThatCanBePreemptedIsWaitingNotStuck) {
    auto b = probe::load("core_lockup_preemptible");
    const auto r = probe::run(*b);
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(b->machine().lockup());
}

// Fast-forward on and off: the same log, counts, cycles, registers, RAM and
// serial output, with most of the waiting charged at once when it is on.
TEST(FastForwardProbe, EveryShapeGivesTheSameRunAsRunningEveryPass) {
    struct Result {
        probe::Result r;
        uint64_t instructions, cycles, fast_forwarded;
        std::vector<uint8_t> ram;
        std::vector<uint32_t> regs;
        std::vector<std::pair<sim::Picoseconds, uint16_t>> serial;
    };
    auto run = [](bool on) {
        auto b = probe::load("ff_shapes");
        b->machine().set_fast_forward(on);
        Result out;
        b->on_serial_tx(1, [&out](sim::Picoseconds t, uint16_t f) {
            out.serial.push_back({t, f});
        });
        // DWT counting from reset, so that the first note is a cycle count.
        b->write_u32(0xE000EDFC, 1u << 24);
        b->write_u32(0xE0001000, 1);
        out.r = probe::run(*b, sim::kSecond, 10 * sim::kMillisecond);
        out.instructions = b->machine().instructions();
        out.cycles = b->clock().cycles();
        out.fast_forwarded = b->machine().fast_forwarded_instructions();
        out.ram.resize(sim::kRam.size);
        b->machine().debug_read(sim::kRam.base, out.ram.data(), sim::kRam.size);
        for (int r = 0; r < 16; ++r)
            out.regs.push_back(b->machine().cpu().reg(static_cast<sim::Reg>(r)));
        return out;
    };
    const Result fast = run(true), slow = run(false);
    ASSERT_TRUE(fast.r.done);
    ASSERT_TRUE(slow.r.done);
    EXPECT_EQ(fast.r.log, slow.r.log);
    EXPECT_EQ(fast.instructions, slow.instructions);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_EQ(fast.ram, slow.ram);
    EXPECT_EQ(fast.regs, slow.regs);
    EXPECT_EQ(fast.serial, slow.serial);
    EXPECT_EQ(slow.fast_forwarded, 0u);
    EXPECT_GT(fast.fast_forwarded, fast.instructions * 9 / 10);
    EXPECT_EQ(fast.serial.size(), 7u);
}

TEST(ResetProbe, SoftwareResetKeepsRamAndSetsTheResetFlags) {
    auto b = probe::load("system_reset");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // SFTRSTF and PINRSTF (the chip pulses NRST on an internal reset).
    EXPECT_THAT(r.log, ElementsAre(0x14));
    ASSERT_EQ(b->resets().size(), 1u);
    EXPECT_EQ(b->resets()[0].cause, "software reset (SYSRESETREQ)");
}

} // namespace
