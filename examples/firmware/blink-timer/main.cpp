// blink-timer: the four LEDs driven from a timer interrupt.
//
// TIM2 counts at 72 MHz (APB1 runs at 36 MHz, and a timer on a divided bus
// gets twice the bus clock). The prescaler divides that to 10 kHz and the
// auto-reload register to one update every 500 ms. Each update interrupt
// moves the light one LED on: LD1 (PF6), LD2, LD3, LD4 (PF9), LD1 again.
// Between interrupts the processor sleeps; all the work is in the handler.
#include "board.h"
#include "stm32f10x_it.h"

namespace {

constexpr uint32_t kTimerClock = 72000000;
constexpr uint32_t kCountRate = 10000; // counts per second after the prescaler
constexpr uint32_t kPeriodMs = 500;    // one LED step

constexpr uint16_t kLeds[] = {GPIO_Pin_6, GPIO_Pin_7, GPIO_Pin_8, GPIO_Pin_9};

volatile unsigned LitLed = 3; // the first update lights LD1

void TIM2_Config(void) {
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);
    TIM2->PSC = kTimerClock / kCountRate - 1;      // 7199: 10 kHz
    TIM2->ARR = kCountRate * kPeriodMs / 1000 - 1; // 4999: 500 ms
    TIM2->EGR = TIM_EGR_UG;                        // load PSC now, not at the first overflow
    TIM2->SR = 0;                                  // ... and drop the update flag that set
    TIM2->DIER = TIM_DIER_UIE;
    NVIC_EnableIRQ(TIM2_IRQn);
    TIM2->CR1 = TIM_CR1_CEN; // count up from 0
}

} // namespace

extern "C" {

void TIM2_IRQHandler(void) {
    if (TIM2->SR & TIM_SR_UIF) {
        // The flag is cleared by writing 0 to it (1s leave the others alone;
        // the register is 16 bits wide); a handler that returned with it set
        // would be entered again at once.
        TIM2->SR = static_cast<uint16_t>(~TIM_SR_UIF);
        GPIO_ResetBits(GPIOF, kLeds[LitLed]);
        LitLed = (LitLed + 1) % 4;
        GPIO_SetBits(GPIOF, kLeds[LitLed]);
    }
}

int main(void) {
    RCC_Config();
    GPIO_Config();
    GPIO_ResetBits(GPIOF, LED_PINS);
    TIM2_Config();

    for (;;) {
        __WFI();
    }
}

} // extern "C"
