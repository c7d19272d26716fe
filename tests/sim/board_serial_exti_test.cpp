// The board's wiring of the serial ports' TX pins (the transmitter drives
// the pin AFIO_MAPR selects, and only while it is enabled; its frames show
// on it to whoever reads or watches the pin) and of the pins to the EXTI
// lines (through AFIO_EXTICR).
#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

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

// USART1 at 8 MHz (HSI, PCLK2 after reset), BRR 0x45: 8.625 us a bit. 0x0F
// goes out low (start), four 1s, four 0s, high (stop): edges at bits 0, 1,
// 5 and 9. However the pin is looked at, a read of PA9 gives the bit on the
// line; the edges are events only where something watches or listens.
TEST(BoardSerial, TxPinCarriesTheFrameToWhoeverLooks) {
    constexpr Picoseconds kBit = 8'625'000;
    struct Case {
        const char* name;
        std::function<void(Board&)> look;
        bool edges;    // every edge reaches the on_pins observers
        bool exti;     // the EXTI line's falling trigger fired
        bool captured; // TIM1 CH2 (PA9) captured the start bit
    };
    const Case cases[] = {
        {"nobody", [](Board&) {}, false, false, false},
        {"a watch on PA9", [](Board& b) { b.watch_pin('A', 9); }, true, false, false},
        {"a watch taken back",
         [](Board& b) {
             b.watch_pin('A', 9);
             b.watch_pin('A', 9, false);
         },
         false, false, false},
        {"EXTI9 on the falling edge",
         [](Board& b) {
             b.exti().write(0x00, 4, 1u << 9); // IMR
             b.exti().write(0x0C, 4, 1u << 9); // FTSR (EXTICR: port A)
         },
         true, true, false},
        {"EXTI9 edge-triggered on port B: not PA9",
         [](Board& b) {
             b.afio().write(0x10, 4, 0x10); // EXTICR3: EXTI9 from port B
             b.exti().write(0x00, 4, 1u << 9);
             b.exti().write(0x0C, 4, 1u << 9);
         },
         false, false, false},
        {"TIM1 CH2 capturing falling edges",
         [](Board& b) {
             Timer& t = b.timer(1);
             t.write(0x2C, 2, 0xFFFF); // ARR
             t.write(0x18, 2, 0x0100); // CCMR1: CC2S = 01, IC2 from TI2 (PA9)
             t.write(0x20, 2, 0x0030); // CCER: CC2E, CC2P falling
             t.write(0x00, 2, 0x0001); // CEN
         },
         true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardOptions o;
        o.quiet = true;
        Board b(o);
        // AFIO, GPIOA..G, TIM1, USART1 (through the bus: the timers hear of it).
        b.machine().bus_write(0x40021018, 4, 0x1FD | (1u << 11) | (1u << 14));
        Gpio& a = b.gpio('A');
        a.write(0x04, 4, (a.read(0x04, 4) & ~0xF0u) | 0xB0u); // PA9 AF push-pull
        std::vector<std::pair<Picoseconds, bool>> seen;
        b.on_pins([&](Picoseconds t, char port, uint16_t changed) {
            const bool high = b.pin_high('A', 9);
            if (port == 'A' && (changed & (1u << 9)) &&
                (seen.empty() || seen.back().second != high))
                seen.push_back({t, high});
        });
        const Picoseconds t_timer = b.now();
        c.look(b);
        Usart& u = b.usart(1);
        u.write(0x08, 2, 0x45);
        u.write(0x0C, 2, (1u << 13) | (1u << 3)); // UE, TE: an idle frame first
        b.clock().advance_time(10 * kBit);
        seen.clear();
        u.write(0x04, 2, 0x0F);
        const Picoseconds s = b.now();
        // IDR is a stable read (one the fast-forward may repeat up to the
        // next event) only while the line's edges are events: for a watcher
        // or a listener, or from the first read of IDR in the frame on.
        b.clock().advance_time(kBit / 4);
        EXPECT_EQ(a.stable_read(0x08), c.edges);
        for (int bit = 0; bit < 10; ++bit) {
            b.clock().advance_time(s + bit * kBit + kBit / 2 - b.now());
            const bool high = bit >= 1 && bit <= 4 ? true : bit == 9;
            EXPECT_EQ(b.pin_high('A', 9), high) << "bit " << bit;
            EXPECT_EQ((a.read(0x08, 4) >> 9) & 1, high ? 1u : 0u) << "IDR in bit " << bit;
            EXPECT_TRUE(a.stable_read(0x08)) << "bit " << bit;
        }
        b.clock().advance_time(s + 10 * kBit - b.now());
        EXPECT_TRUE(a.stable_read(0x08));
        using Seen = std::vector<std::pair<Picoseconds, bool>>;
        const Seen edges{{s, false}, {s + kBit, true}, {s + 5 * kBit, false}, {s + 9 * kBit, true}};
        EXPECT_EQ(seen, c.edges ? edges : Seen{});
        EXPECT_EQ(b.exti().read(0x14, 4), c.exti ? 1u << 9 : 0u);
        Timer& t = b.timer(1);
        // Both falling edges captured: the start bit's, then bit 5's over it.
        const uint32_t sr = t.read(0x10, 2);
        EXPECT_EQ(sr & 0x404, c.captured ? 0x404u : 0u) << "CC2IF and CC2OF";
        if (c.captured) {
            EXPECT_EQ(t.read(0x38, 2), (s + 5 * kBit - t_timer) / 125'000) << "CNT at bit 5";
        }
    }
}

} // namespace
} // namespace sim
