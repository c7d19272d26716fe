// The backup domain as clock-and-calendar firmware sees it: what a software
// reset keeps (the data registers, the running crystal and RTC) and what it
// clears (DBP, the RTC's interrupt enables), the RTC's second and alarm
// interrupts, the CRC unit, and the backup-domain reset.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(BackupProbe, DataAndRtcSurviveASoftwareResetAndBdrstClearsThem) {
    auto b = probe::load("backup_rtc");
    ASSERT_TRUE(b->run_to("lse_ready", 10 * sim::kSecond));
    // The crystal's start-up: the datasheet's typical 3 s.
    EXPECT_NEAR(sim::to_seconds(b->now()), 3.0, 0.01);
    const auto r = probe::run(*b, 10 * sim::kSecond);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0,      // DR1 written before DBP: ignored
                                   3,      // SECF interrupts, CNT 100 -> 103
                                   103,    // CNT in the alarm's handler
                                   0xA5A5, // DR1 and DR42 kept over the reset
                                   0x5A5A,
                                   0,          // DBP cleared by the reset
                                   0x8103,     // BDCR kept: RTCEN, RTCSEL = LSE, LSERDY, LSEON
                                   0,          // CRH cleared
                                   103,        // CNT read after RSF
                                   0xDF8A8A2B, // CRC-32 of the word 0x12345678
                                   0,          // DR1 after BDRST
                                   0));        // BDCR after BDRST
    ASSERT_EQ(b->resets().size(), 1u);
    EXPECT_EQ(b->resets()[0].cause, "software reset (SYSRESETREQ)");
    // Three RTC seconds after the first tick following the configuration.
    EXPECT_GT(sim::to_seconds(b->resets()[0].time), 3.0 + 2.0);
    EXPECT_LT(sim::to_seconds(b->resets()[0].time), 3.0 + 3.01);
}

} // namespace
