// The exception model where a single fault would survive the rest of the
// suite (tests/probes/core_exception_model.c says what each part does).
#include "probe_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

struct ExceptionModel : ::testing::Test {
    std::vector<uint32_t> log;
    void SetUp() override {
        auto b = probe::load("core_exception_model");
        const auto r = probe::run(*b);
        ASSERT_TRUE(r.done) << (b->machine().lockup() ? b->machine().lockup()->fault : "");
        ASSERT_EQ(r.log.size(), 14u);
        log = r.log;
    }
};

// Stamped by the same instructions at the same place of their blocks: from
// the stamp at a handler's end to the stamp at the start of the one chained
// after it, against the same from the thread's CPSIE to a full entry. The
// entry is 12 cycles, the tail-chain 6: the difference is those 6 (less up
// to 2 if BX LR is charged more than CPSIE). A tail-chain charged like an
// entry makes it 0; a return to the thread and a new entry (10 + 12)
// makes the chained gap the longer.
TEST_F(ExceptionModel, TailChainingTakesSixCyclesAgainstTwelveForAnEntry) {
    EXPECT_EQ(log[0], 1u) << "TIM3 ran";
    EXPECT_EQ(log[1], 1u) << "TIM2 was chained to it";
    EXPECT_EQ(log[3], 2u) << "TIM2 again, from the thread";
    const uint32_t chained = log[2], entered = log[4];
    SCOPED_TRACE("chained " + std::to_string(chained) + ", entered " + std::to_string(entered));
    EXPECT_GE(chained, 6u);
    ASSERT_LT(chained, entered);
    EXPECT_GE(entered - chained, 4u);
    EXPECT_LE(entered - chained, 6u);
}

// PRIGROUP 5: BASEPRI 0x60 is group 0x40; an interrupt of priority 0x50 is
// of that group too and waits, one of group 0x00 is taken.
TEST_F(ExceptionModel, BasepriComparesGroupPrioritiesUnderPrigroup) {
    EXPECT_EQ(log[5], 0u) << "priority 0x50 is masked by BASEPRI 0x60 under PRIGROUP 5";
    EXPECT_EQ(log[6], 1u) << "priority 0x30 (group 0x00) is taken";
    EXPECT_EQ(log[7], 1u) << "the TIM2 it pended waits";
    EXPECT_EQ(log[8], 1u) << "and is taken once BASEPRI is 0";
}

TEST_F(ExceptionModel, StkalignRealignsAnEightNPlusFourStackAndTheReturnUndoesIt) {
    EXPECT_EQ(log[9], 1u);
    EXPECT_EQ(log[10], 36u) << "32 bytes of frame and 4 of alignment below SP";
    EXPECT_EQ(log[11], 1u) << "stacked xPSR bit 9";
    EXPECT_EQ(log[12], 1u) << "the thread's SP is 8n+4 again after the return";
}

// The handler set FAULTMASK and returned: the return cleared it.
TEST_F(ExceptionModel, AnExceptionReturnClearsFaultmask) {
    EXPECT_EQ(log[13], 0u);
}

} // namespace
