// The core's architectural details as firmware written elsewhere relies on
// them: exception frames, bit-band aliases, the execute-never region and the
// instructions a Cortex-M3 does not have. Each expected value is the one the
// ARMv7-M architecture (or the reference manual) gives.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAreArray;

// Each handler notes its exception number and the stacked xPSR; faults also
// CFSR and the stacked PC; the realignment cases how far below the SP the
// frame went and whether the return restored the SP.
TEST(FrameProbe, EveryExceptionStacksTheArchitecturalXpsr) {
    auto b = probe::load("core_frames");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
    auto at = [&](const char* label) { return b->address_of(label); };
    constexpr uint32_t T = 1u << 24, kPreciseBus = 0x8200;
    EXPECT_THAT(r.log, ElementsAreArray<uint32_t>({
                           11,          0x60000000 | T,      // SVC: Z C
                           15,          0x40000000 | T,      // SysTick: Z
                           11,          0x10000000 | T,      // SVC 1: V
                           44,          0x80000000 | T | 11, // TIM2 over SVCall
                           14,          0x30000000 | T,      // PendSV: C V
                           2,           0x90000000 | T,      // NMI: N V
                           6,           0x40000000 | T,
                           1u << 16,    at("at_udf"),                             // UNDEFINSTR
                           5,           0x60000000 | T | (2u << 25) | (1u << 10), // ITTE, first
                           kPreciseBus, at("it_first"),                           //
                           5,           0x60000000 | T | (3u << 10),              // ITTE, second
                           kPreciseBus, at("it_second") + 6,                      //
                           45,          0x40000000 | T,                           // TIM3
                           44,          0x40000000 | T,                           // tail-chained
                           11,          0x60000000 | T | (1u << 9),
                           0x24,        1, // STKALIGN, 8n+4
                           11,          0x60000000 | T,
                           0x20,        1, // STKALIGN, 8n
                           11,          0x60000000 | T,
                           0x20,        1,              // no STKALIGN
                           11,          0x20000000 | T, // SVC clears T
                           6,           0x20000000,
                           1u << 17,    at("at_invstate"), // INVSTATE
                       }));
}

} // namespace

namespace {

// Exception, CFSR, HFSR and stacked PC of each fetch; with the faults
// enabled, then with them disabled (escalated: HFSR.FORCED).
TEST(FetchProbe, ExecuteNeverIsMemManageAndNothingThereIsBusFault) {
    auto b = probe::load("core_execute_never");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
    constexpr uint32_t kMem = 4, kBus = 5, kHard = 3, kIaccviol = 1, kIbuserr = 1u << 8,
                       kForced = 1u << 30;
    const uint32_t xn[] = {0xFFFFFFFE, 0xE000E000, 0x40010000, 0xA0000000};
    std::vector<uint32_t> expected;
    for (const uint32_t pc : xn)
        expected.insert(expected.end(), {kMem, kIaccviol, 0, pc});
    expected.insert(expected.end(), {kBus, kIbuserr, 0, 0x00100000});
    for (const uint32_t pc : xn)
        expected.insert(expected.end(), {kHard, kIaccviol, kForced, pc});
    expected.insert(expected.end(), {kHard, kIbuserr, kForced, 0x00100000});
    EXPECT_THAT(r.log, ElementsAreArray(expected));
}

// A chip whose flash is erased: the reset vector 0xFFFFFFFF sends the first
// fetch into the system region, an IACCVIOL that escalates, and HardFault's
// vector is erased too: the core locks up.
TEST(FetchProbe, AnErasedVectorTableLocksUpOnAnExecuteNeverFetch) {
    auto b = probe::load("core_execute_never");
    const std::vector<uint8_t> erased(0x130, 0xFF);
    b->machine().write_flash(0, erased.data(), static_cast<uint32_t>(erased.size()));
    b->machine().reset_core();
    const auto r = probe::run(*b);
    EXPECT_EQ(r.stop, sim::Machine::Stop::Lockup);
    ASSERT_TRUE(b->machine().lockup());
    const std::string& fault = b->machine().lockup()->fault;
    EXPECT_NE(fault.find("IACCVIOL"), std::string::npos) << fault;
    EXPECT_EQ(fault.find("IBUSERR"), std::string::npos) << fault;
    EXPECT_EQ(fault.find("MMARVALID"), std::string::npos) << fault;
}

} // namespace
