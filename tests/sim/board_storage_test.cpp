// The board's wiring of its storage: the card-detect switch on PF11 (low
// while a card is in, an EXTI edge either way) and the NAND's R/B# on PG6
// and PD6.
#include "sim/board/board.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(BoardStorage, CardDetectOnPf11MakesExtiEdges) {
    BoardOptions o;
    o.quiet = true;
    o.sd_image = "card.img"; // not read: the board is not loaded
    Board b(o);
    b.rcc().write(0x18, 4, 0x1FD);       // AFIO and GPIOA..G
    b.afio().write(0x10, 4, 0x5u << 12); // EXTICR3: EXTI11 from port F
    Exti& exti = b.exti();
    exti.write(0x00, 4, 1u << 11); // IMR
    exti.write(0x08, 4, 1u << 11); // RTSR
    exti.write(0x0C, 4, 1u << 11); // FTSR
    ASSERT_TRUE(b.set_sd_inserted(true));
    EXPECT_FALSE(b.pin_high('F', 11));
    EXPECT_EQ(exti.read(0x14, 4), 1u << 11);
    exti.write(0x14, 4, 1u << 11);
    b.drive_pin('F', 11, true); // a wire on the pin, then let go: the switch again
    b.drive_pin('F', 11, std::nullopt);
    EXPECT_FALSE(b.pin_high('F', 11));
    exti.write(0x14, 4, 1u << 11);
    ASSERT_TRUE(b.set_sd_inserted(false));
    EXPECT_TRUE(b.pin_high('F', 11));
    EXPECT_EQ(exti.read(0x14, 4), 1u << 11);

    Board none{BoardOptions{}};
    EXPECT_FALSE(none.set_sd_inserted(true)) << "no image, no card";
    EXPECT_TRUE(none.pin_high('F', 11));
}

TEST(BoardStorage, NandReadyBusyOnPg6AndPd6) {
    BoardOptions o;
    o.quiet = true;
    Board b(o);
    b.rcc().write(0x14, 4, (1u << 8) | (1u << 4)); // FSMC (and SRAM clock, reset value)
    FsmcNand& bank = b.fsmc().bank2();
    b.fsmc().registers().write(0x60, 4, (1u << 2) | (1u << 3)); // PBKEN, NAND, x8
    EXPECT_TRUE(b.pin_high('G', 6));
    bank.write(0x10000, 1, 0xFF); // reset: busy for tRST
    EXPECT_FALSE(b.pin_high('G', 6));
    EXPECT_FALSE(b.pin_high('D', 6));
    b.clock().advance_time(b.nand().timing().reset);
    EXPECT_TRUE(b.pin_high('G', 6));
    EXPECT_TRUE(b.pin_high('D', 6));
}

} // namespace
} // namespace sim
