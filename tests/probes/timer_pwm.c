/*
 * TIM3 makes two PWM signals at 1 kHz: PWM mode 1 on CH1 (PA6) with 25 % duty
 * and on CH3 (PB0) with 75 %, both with preloaded compare registers and
 * auto-reload. Then CH3's duty is changed to 40 % while the timer runs: the
 * preload makes the change start at a period boundary. The host test reads
 * the edges off the pins.
 */
#include "timer_probe.h"

#define OCM_PWM1 6u
#define OCPE (1u << 3)

int main(void) {
    clock_72mhz();
    RCC_APB2ENR |= APB2_GPIO(PORT_A) | APB2_GPIO(PORT_B);
    RCC_APB1ENR |= APB1_TIM3;
    pin_config(PORT_A, 6, PIN_AF_PP);
    pin_config(PORT_B, 0, PIN_AF_PP);

    TIM_PSC(TIM3_BASE) = 71; /* 1 MHz counter clock */
    TIM_ARR(TIM3_BASE) = 999;
    TIM_CCR(TIM3_BASE, 1) = 250;
    TIM_CCR(TIM3_BASE, 3) = 750;
    TIM_CCMR1(TIM3_BASE) = (OCM_PWM1 << 4) | OCPE; /* CH1 */
    TIM_CCMR2(TIM3_BASE) = (OCM_PWM1 << 4) | OCPE; /* CH3 */
    TIM_CCER(TIM3_BASE) = (1u << 0) | (1u << 8);   /* CC1E, CC3E */
    TIM_EGR(TIM3_BASE) = TIM_EGR_UG;
    TIM_SR(TIM3_BASE) = 0;
    TIM_CR1(TIM3_BASE) = TIM_CR1_ARPE | TIM_CR1_CEN;
    probe_note(1);

    /* Five periods later, mid-period, the new duty for CH3. */
    while (TIM_CNT(TIM3_BASE) < 500) {
    }
    for (int i = 0; i < 5; ++i) {
        while (!(TIM_SR(TIM3_BASE) & TIM_SR_UIF)) {
        }
        TIM_SR(TIM3_BASE) = ~TIM_SR_UIF;
    }
    while (TIM_CNT(TIM3_BASE) < 500) {
    }
    TIM_CCR(TIM3_BASE, 3) = 400;
    probe_note(2);
    probe_finish();
}
