/*
 * TIM2's update interrupt blinks LD1 (PF6): PSC 7199 and ARR 2499 divide the
 * 72 MHz timer clock to a 250 ms period. The handler toggles the LED and
 * notes the counter as it finds it; after eight toggles (two seconds) the
 * timer is stopped and the probe finishes.
 */
#include "timer_probe.h"

#define TIM2_IRQ 28
#define TOGGLES 8

static volatile uint32_t toggles;

void TIM2_IRQHandler(void) {
    if (!(TIM_SR(TIM2_BASE) & TIM_SR_UIF))
        return;
    TIM_SR(TIM2_BASE) = ~TIM_SR_UIF; /* rc_w0: clear only UIF */
    GPIO_ODR(PORT_F) ^= 1u << 6;
    probe_note(TIM_CNT(TIM2_BASE));
    if (++toggles == TOGGLES)
        TIM_CR1(TIM2_BASE) &= ~TIM_CR1_CEN;
}

int main(void) {
    clock_72mhz();
    RCC_APB2ENR |= APB2_GPIO(PORT_F);
    RCC_APB1ENR |= APB1_TIM2;
    pin_config(PORT_F, 6, PIN_OUT_PP);

    TIM_PSC(TIM2_BASE) = 7199;
    TIM_ARR(TIM2_BASE) = 2499;
    TIM_EGR(TIM2_BASE) = TIM_EGR_UG; /* load the prescaler now */
    TIM_SR(TIM2_BASE) = 0;           /* UG set UIF */
    TIM_DIER(TIM2_BASE) = TIM_DIER_UIE;
    NVIC_ISER(0) = 1u << TIM2_IRQ;
    TIM_CR1(TIM2_BASE) = TIM_CR1_CEN;

    while (toggles < TOGGLES) {
    }
    probe_note(TIM_CR1(TIM2_BASE)); /* stopped */
    probe_finish();
}
