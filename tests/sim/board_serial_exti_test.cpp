// The board's wiring of the serial ports' TX pins (the transmitter drives
// the pin AFIO_MAPR selects, and only while it is enabled) and of the pins
// to the EXTI lines (through AFIO_EXTICR).
#include "sim/board/board.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(BoardSerial, TxPinFollowsTheRemap) {
    struct Case {
        const char* name;
        int port;
        uint32_t mapr;
        char pin_port;
        int pin;
    };
    const Case cases[] = {
        {"USART1 default", 1, 0, 'A', 9},
        {"USART1 remapped", 1, 1u << 2, 'B', 6},
        {"USART2 default", 2, 0, 'A', 2},
        {"USART2 remapped", 2, 1u << 3, 'D', 5},
        {"USART3 default", 3, 0, 'B', 10},
        {"USART3 partial remap", 3, 1u << 4, 'C', 10},
        {"USART3 full remap", 3, 3u << 4, 'D', 8},
        {"USART3 reserved remap keeps the default", 3, 2u << 4, 'B', 10},
        {"UART4", 4, 0, 'C', 10},
        {"UART5", 5, 0, 'C', 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardOptions o;
        o.quiet = true;
        Board b(o);
        b.rcc().write(0x18, 4, 0x1FD); // AFIO and GPIOA..G
        Gpio& g = b.gpio(c.pin_port);
        // Alternate-function push-pull, 50 MHz.
        const uint32_t cr = c.pin < 8 ? 0x00 : 0x04;
        const int shift = 4 * (c.pin % 8);
        g.write(cr, 4, (g.read(cr, 4) & ~(0xFu << shift)) | (0xBu << shift));
        b.afio().write(0x04, 4, c.mapr);
        Usart& u = b.usart(c.port);
        u.write(0x08, 2, 0x271);
        EXPECT_EQ(g.level(c.pin), PinLevel::HiZ);
        u.write(0x0C, 2, (1u << 13) | (1u << 3)); // UE, TE: idle high
        EXPECT_EQ(g.level(c.pin), PinLevel::High);
        u.write(0x0C, 2, 1u << 13); // TE off: the pin is let go
        EXPECT_EQ(g.level(c.pin), PinLevel::HiZ);
    }
}

TEST(BoardExti, LineFollowsThePortExticrSelects) {
    BoardOptions o;
    o.quiet = true;
    Board b(o);
    b.rcc().write(0x18, 4, 0x1FD); // AFIO and GPIOA..G
    Exti& exti = b.exti();
    exti.write(0x00, 4, 1u << 8); // IMR
    exti.write(0x0C, 4, 1u << 8); // FTSR: KEY (PG8) pulls low when pressed
    b.set_button("key", true);
    EXPECT_EQ(exti.read(0x14, 4), 0u) << "line 8 starts on port A";
    b.set_button("key", false);

    b.afio().write(0x10, 4, 0x6); // EXTICR3: EXTI8 from port G
    b.set_button("key", true);
    EXPECT_EQ(exti.read(0x14, 4), 1u << 8);
    exti.write(0x14, 4, 1u << 8);
    b.set_button("key", false);

    b.afio().write(0x10, 4, 0xF); // a reserved code: no pin at all
    EXPECT_TRUE(b.diagnostics().contains("reserved port"));
    b.set_button("key", true);
    EXPECT_EQ(exti.read(0x14, 4), 0u);
}

} // namespace
} // namespace sim
