// The flash interface programming and erasing the program's own flash, as a
// probe program sees it.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(FlashProbe, EraseProgramRunAndKeepOverAReset) {
    auto b = probe::load("flash_program");
    ASSERT_TRUE(b->run_to("erase_started"));
    const sim::Picoseconds started = b->now();
    ASSERT_TRUE(b->run_to("erase_done"));
    // A page erase keeps BSY for 40 ms (a few instructions either side).
    EXPECT_NEAR(sim::to_seconds(b->now() - started), 0.040, 5e-6);
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    EXPECT_THAT(r.log, ElementsAre(0x80,       // CR.LOCK set out of reset
                                   0,          // unlocked by the two keys
                                   0x20,       // EOP after the erase
                                   0xFFFFFFFF, // the page erased
                                   0xABCD1234, // two half-words programmed
                                   4,          // PGERR over a programmed one
                                   0x1234,     // ... which kept its value
                                   0,          // 0x0000 is always written
                                   0x400,      // a word store: imprecise bus fault
                                   0xFFFFFFFF, // ... and nothing programmed
                                   1,          // the EOP interrupt
                                   42,         // code programmed into the page, run
                                   7,          // erased, programmed again, run again
                                   0xC0DE,     // kept over the software reset
                                   0x80));     // the reset locks the interface again
    EXPECT_EQ(b->resets().size(), 1u);
    // A store into the flash inside an IT block is said to be beyond the
    // model (the library runs on past it before it stops).
    EXPECT_TRUE(b->diagnostics().contains("conditional instruction of an IT block"));
    // The guest errors are the ones the probe made on purpose.
    for (const auto& m : b->diagnostics().messages()) {
        if (m.kind == sim::Diagnostics::Kind::GuestError) {
            EXPECT_NE(m.text.find("not erased"), std::string::npos) << m.text;
        }
    }
}

} // namespace
