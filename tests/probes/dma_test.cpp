// DMA2 as firmware drives it: memory-to-memory copies on channels 4 and 5,
// whose transfer-complete interrupts share one vector.
#include "probe_harness.h"

namespace {

using ::testing::ElementsAre;

TEST(DmaProbe, Dma2MemoryToMemoryWithSharedChannel4And5Interrupt) {
    auto b = probe::load("dma_m2m");
    const auto r = probe::run(*b);
    ASSERT_TRUE(r.done);
    // Channel 4's GIF, TCIF, HTIF (bits 12..14), then channel 5's (16..18),
    // each through the one DMA2_Channel4_5 handler; both copies equal; both
    // counts 0.
    EXPECT_THAT(r.log, ElementsAre(0x07, 0x70, 1, 1, 0, 0));
    EXPECT_FALSE(b->dma2().irq_line("CH4_5")->level()) << "flags cleared by the handler";
}

} // namespace
