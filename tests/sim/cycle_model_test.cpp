// The dynarmic engine's cost model (sim/core/cycle_model.h) against the
// Cortex-M3's instruction timings, instruction by instruction.
#include "sim/core/cycle_model.h"

#include <gtest/gtest.h>

namespace {

uint32_t cost(uint16_t hw1, uint16_t hw2, uint32_t address, bool it_member,
              sim::CycleParams p = {}) {
    const uint8_t code[4] = {static_cast<uint8_t>(hw1), static_cast<uint8_t>(hw1 >> 8),
                             static_cast<uint8_t>(hw2), static_cast<uint8_t>(hw2 >> 8)};
    return sim::instruction_cycles(sim::thumb::decode(code, address), it_member, p);
}

TEST(CycleModel, CortexM3InstructionTimings) {
    constexpr uint32_t kRam = 0x20000100;
    struct Case {
        const char* name;
        uint16_t hw1, hw2;
        uint32_t cycles;
    };
    const Case cases[] = {
        {"ADDS r0, r1, r2", 0x1888, 0, 1},
        {"MULS r0, r1", 0x4348, 0, 1},
        {"MLA r0, r1, r0, r2", 0xFB01, 0x2000, 2},
        {"UMULL r2, r3, r1, r0", 0xFBA1, 0x2300, 4},
        {"SMLAL r2, r3, r1, r0", 0xFBC1, 0x2300, 5},
        {"SDIV r0, r1, r2", 0xFB91, 0xF0F2, 7},
        {"LDR r0, [r1]", 0x6808, 0, 2},
        {"STR r0, [r1]", 0x6008, 0, 1},
        {"LDRD r0, r2, [r1]", 0xE9D1, 0x0200, 3},
        {"PUSH {r4-r7, lr}", 0xB5F0, 0, 6},
        {"POP {r4, pc}", 0xBD10, 0, 3 + 2},
        {"B . (unconditional)", 0xE7FE, 0, 1 + 2},
        {"BX lr", 0x4770, 0, 1 + 2},
        {"BL forward", 0xF000, 0xF800, 1 + 2},
        {"BNE backward (a loop)", 0xD1FA, 0, 1 + 2},
        {"BEQ forward", 0xD002, 0, 1},
        {"CBZ r0 forward", 0xB100, 0, 1},
        {"ITTE EQ (three members)", 0xBF06, 0, 1 + 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cost(c.hw1, c.hw2, kRam, false), c.cycles) << c.name;
}

TEST(CycleModel, FlashWaitStatesAndItMembers) {
    const sim::CycleParams two{2, true}, no_prefetch{2, false};
    // A taken branch in flash refills from it: the wait states once.
    EXPECT_EQ(cost(0xE7FE, 0, 0x08000100, false, two), 1u + 2 + 2);
    // A literal load waits for the flash.
    EXPECT_EQ(cost(0x4801, 0, 0x08000100, false, two), 2u + 2);
    // In RAM nothing waits.
    EXPECT_EQ(cost(0xE7FE, 0, 0x20000100, false, two), 1u + 2);
    // Without the prefetch buffer each 64-bit line costs the wait states,
    // charged to the instruction that begins it.
    EXPECT_EQ(cost(0x1888, 0, 0x08000100, false, no_prefetch), 1u + 2);
    EXPECT_EQ(cost(0x1888, 0, 0x08000102, false, no_prefetch), 1u);
    // An IT member's first cycle was paid by the IT instruction.
    EXPECT_EQ(cost(0x1888, 0, 0x20000100, true), 0u);
    EXPECT_EQ(cost(0x6808, 0, 0x20000100, true), 1u);
}

} // namespace
