// The board's timers: installed from the chip table (clock gate, interrupt
// numbers), clocked from the RCC's timer clocks, their outputs on the pins
// AFIO_MAPR assigns them, and the internal trigger table. Driven through the
// bus as firmware would, without a CPU.
#include "sim/board/board.h"
#include "sim/periph/timer_registers.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using namespace timer_regs;

constexpr uint32_t kRccCfgr = 0x40021004, kApb2enr = 0x40021018, kApb1enr = 0x4002101C;
constexpr uint32_t kAfioMapr = 0x40010004;
constexpr uint32_t kGpioCrl(int port) {
    return 0x40010800 + 0x400 * static_cast<uint32_t>(port);
}
constexpr uint32_t kTimBase[9] = {0,          0x40012C00, 0x40000000, 0x40000400, 0x40000800,
                                  0x40000C00, 0x40001000, 0x40001400, 0x40013400};

struct BoardTimers : ::testing::Test {
    Board b{[] {
        BoardOptions o;
        o.quiet = true;
        return o;
    }()};
    void w(uint32_t address, uint32_t value) {
        ASSERT_TRUE(b.machine().bus_write(address, 4, value)) << std::hex << address;
    }
    uint32_t r(uint32_t address) {
        uint32_t v = 0;
        EXPECT_TRUE(b.machine().bus_read(address, 4, v));
        return v;
    }
    void tim(int n, uint32_t offset, uint32_t value) { w(kTimBase[n] + offset, value); }
    uint32_t tim(int n, uint32_t offset) { return r(kTimBase[n] + offset); }
    void enable(int n) {
        if (n == 1 || n == 8)
            w(kApb2enr, r(kApb2enr) | (n == 1 ? 1u << 11 : 1u << 13));
        else
            w(kApb1enr, r(kApb1enr) | 1u << (n - 2));
    }
};

TEST_F(BoardTimers, ClockGateInterruptNumberAndTheDoubledApbClock) {
    // Before its RCC enable, TIM2 does not answer and does not count.
    tim(2, kArr, 5);
    EXPECT_TRUE(b.diagnostics().contains("TIM2: write to offset 0x02C while its clock is off"));
    EXPECT_EQ(b.timer(2).kernel_hz(), 0u);
    // HSI 8 MHz, APB1 divided by 4: PCLK1 2 MHz, the timer clock twice that.
    w(kRccCfgr, 5u << 8);
    enable(2);
    EXPECT_EQ(b.timer(2).kernel_hz(), 4'000'000u);
    tim(2, kPsc, 3);
    tim(2, kArr, 999); // 1 ms
    tim(2, kEgr, kUif);
    tim(2, kSr, 0);
    tim(2, kDier, kUif);
    tim(2, kCr1, kCen);
    b.clock().advance_time(999 * kMicrosecond);
    EXPECT_FALSE(b.machine().scs().irq_input(28));
    b.clock().advance_time(2 * kMicrosecond);
    EXPECT_TRUE(b.machine().scs().irq_input(28)); // TIM2 is IRQ 28
    tim(2, kSr, 0);
    // APB1 back to /1 while the timer runs: 8 MHz, the next update 0.5 ms on.
    w(kRccCfgr, 0);
    EXPECT_EQ(b.timer(2).kernel_hz(), 8'000'000u);
    b.clock().advance_time(499 * kMicrosecond);
    EXPECT_FALSE(b.machine().scs().irq_input(28));
    b.clock().advance_time(2 * kMicrosecond);
    EXPECT_TRUE(b.machine().scs().irq_input(28));
    // TIM1's update interrupt has its own line.
    enable(1);
    tim(1, kDier, kUif);
    tim(1, kEgr, kUif);
    EXPECT_TRUE(b.machine().scs().irq_input(25));  // TIM1_UP
    EXPECT_FALSE(b.machine().scs().irq_input(27)); // TIM1_CC
}

TEST_F(BoardTimers, OutputsShowOnlyOnAlternateFunctionPinsAndFollowTheRemap) {
    w(kApb2enr, 1u << 0 | 1u << 2 | 1u << 4); // AFIO, GPIOA, GPIOC
    enable(3);
    tim(3, kCcmr1, kForceActive << 4);
    tim(3, kCcer, kCce);
    EXPECT_FALSE(b.pin_high('A', 6)); // PA6 still a floating input
    // PA6 (TIM3_CH1) as alternate-function push-pull.
    w(kGpioCrl(0), (r(kGpioCrl(0)) & ~(0xFu << 24)) | 0xBu << 24);
    EXPECT_TRUE(b.pin_high('A', 6));
    // Full remap: CH1 moves to PC6, PA6 is no longer driven.
    w(kGpioCrl(2), (r(kGpioCrl(2)) & ~(0xFu << 24)) | 0xBu << 24);
    w(kAfioMapr, 3u << 10);
    EXPECT_FALSE(b.pin_high('A', 6));
    EXPECT_TRUE(b.pin_high('C', 6));
    EXPECT_EQ(b.gpio('A').level(6), PinLevel::HiZ);
    // A PWM on a pin that is not an alternate-function output costs no
    // events; configuring the pin brings the waveform.
    tim(3, kArr, 99);
    tim(3, kCcr1, 50);
    tim(3, kCcmr1, kPwm1 << 4);
    w(kAfioMapr, 0);
    w(kGpioCrl(0), (r(kGpioCrl(0)) & ~(0xFu << 24)) | 0x4u << 24);
    tim(3, kCr1, kCen);
    EXPECT_EQ(b.timer(3).next_event(), VirtualClock::kNever);
    w(kGpioCrl(0), (r(kGpioCrl(0)) & ~(0xFu << 24)) | 0xBu << 24);
    EXPECT_NE(b.timer(3).next_event(), VirtualClock::kNever);
}

TEST_F(BoardTimers, TwoTimersOnOnePinAreReported) {
    w(kApb2enr, 1u << 2); // GPIOA
    enable(2);
    enable(5);
    w(kGpioCrl(0), (r(kGpioCrl(0)) & ~0xFu) | 0xBu); // PA0
    for (int n : {2, 5}) {
        tim(n, kCcmr1, kForceActive << 4);
        tim(n, kCcer, kCce);
    }
    EXPECT_TRUE(b.pin_high('A', 0));
    EXPECT_TRUE(b.diagnostics().contains("PA0 is driven by TIM2 and TIM5 at once"));
}

TEST_F(BoardTimers, InputsCaptureAButtonAndAnotherTimersOutput) {
    // TIM5 CH1 on PA0, where the WAKEUP button is: the press time, counted
    // at 1 MHz.
    w(kApb2enr, 1u << 0 | 1u << 2 | 1u << 4); // AFIO, GPIOA, GPIOC
    enable(5);
    tim(5, kPsc, 7);
    tim(5, kEgr, kUif);
    tim(5, kCcmr1, 1);
    tim(5, kCcer, kCce);
    tim(5, kCr1, kCen);
    b.clock().advance_time(1234 * kMicrosecond);
    b.set_button("wakeup", true);
    EXPECT_EQ(tim(5, kCcr1), 1234u);

    // TIM3 (full remap) makes a 100 us, 25 % PWM on PC6; TIM8's CH1 shares
    // the pin and measures it in PWM input mode.
    w(kAfioMapr, 3u << 10);
    w(kGpioCrl(2), (r(kGpioCrl(2)) & ~(0xFu << 24)) | 0xBu << 24);
    enable(3);
    enable(8);
    tim(3, kArr, 799);
    tim(3, kCcr1, 200);
    tim(3, kCcmr1, kPwm1 << 4);
    tim(3, kCcer, kCce);
    tim(8, kCcmr1, 1 | 2u << 8);
    tim(8, kCcer, kCce | (kCce | kCcp) << 4);
    tim(8, kSmcr, 5u << kTsShift | kSmsReset);
    tim(8, kCr1, kCen);
    tim(3, kCr1, kCen);
    b.clock().advance_time(1 * kMillisecond);
    EXPECT_EQ(tim(8, kCcr1), 800u); // ticks of 8 MHz
    EXPECT_EQ(tim(8, kCcr1 + 4), 200u);
}

TEST_F(BoardTimers, InternalTriggerTable) {
    struct Case {
        int master, slave, itr;
    };
    // RM0008, "TIMx internal trigger connection".
    const Case cases[] = {{5, 1, 0}, {2, 1, 1}, {1, 2, 0}, {8, 2, 1}, {4, 2, 3},
                          {2, 3, 1}, {5, 3, 2}, {3, 4, 2}, {8, 4, 3}, {2, 5, 0},
                          {4, 5, 2}, {1, 8, 0}, {4, 8, 2}, {5, 8, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("TIM" + std::to_string(c.master) + " -> TIM" + std::to_string(c.slave));
        b.reset();
        enable(c.master);
        enable(c.slave);
        tim(c.master, kArr, 9); // an update every 10 ticks of 8 MHz
        tim(c.master, kCr2, kMmsUpdate << kMmsShift);
        tim(c.slave, kSmcr, static_cast<uint32_t>(c.itr) << kTsShift | kSmsExternal1);
        tim(c.slave, kCr1, kCen);
        tim(c.master, kCr1, kCen);
        b.clock().advance_time(100 * kMicrosecond);
        EXPECT_EQ(tim(c.slave, kCnt), 80u);
    }
}

} // namespace
} // namespace sim
