/*
 * Two timers chained through the internal trigger: TIM3 overflows every
 * 1 ms and sends its update event out on TRGO (MMS = 010); TIM4 takes ITR2
 * (TIM3's TRGO) as its clock (external clock mode 1, TS = 010) and, with
 * ARR = 9, interrupts every tenth TIM3 update. Its handler toggles LD2 (PF7)
 * and notes TIM4's counter (just wrapped to 0); after five interrupts the
 * probe notes TIM4's counter once more and finishes.
 */
#include "timer_probe.h"

#define TIM4_IRQ 30
#define MMS_UPDATE (2u << 4)
#define TS_ITR2 (2u << 4)
#define SMS_EXTERNAL1 7u

static volatile uint32_t updates;

void TIM4_IRQHandler(void) {
    TIM_SR(TIM4_BASE) = ~TIM_SR_UIF;
    GPIO_ODR(PORT_F) ^= 1u << 7;
    probe_note(TIM_CNT(TIM4_BASE));
    ++updates;
}

int main(void) {
    clock_72mhz();
    RCC_APB2ENR |= APB2_GPIO(PORT_F);
    RCC_APB1ENR |= APB1_TIM3 | APB1_TIM4;
    pin_config(PORT_F, 7, PIN_OUT_PP);

    TIM_PSC(TIM3_BASE) = 71; /* 1 MHz */
    TIM_ARR(TIM3_BASE) = 999;
    TIM_CR2(TIM3_BASE) = MMS_UPDATE;
    TIM_EGR(TIM3_BASE) = TIM_EGR_UG;

    TIM_ARR(TIM4_BASE) = 9;
    TIM_SMCR(TIM4_BASE) = TS_ITR2 | SMS_EXTERNAL1;
    TIM_DIER(TIM4_BASE) = TIM_DIER_UIE;
    TIM_CR1(TIM4_BASE) = TIM_CR1_CEN;
    NVIC_ISER(0) = 1u << TIM4_IRQ;

    TIM_SR(TIM3_BASE) = 0;
    TIM_CR1(TIM3_BASE) = TIM_CR1_CEN;
    while (updates < 5) {
    }
    probe_note(TIM_CNT(TIM4_BASE));
    probe_finish();
}
