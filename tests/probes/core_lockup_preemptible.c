/*
 * An interrupt handler that spins while a more urgent interrupt (SysTick)
 * can still preempt it: the program is waiting, not stuck; the ticks go on.
 */
#include "probe.h"

volatile uint32_t ticks;

void SysTick_Handler(void) {
    ticks = ticks + 1;
    if (ticks == 50)
        probe_done = 1;
}

void TIM2_IRQHandler(void) {
    for (;;) {
    }
}

int main(void) {
    SCB_SHPR3 = 0x00u << 24; /* SysTick most urgent */
    NVIC_IPR8(28) = 0x80;
    SYST_RVR = 8000 - 1;
    SYST_CVR = 0;
    SYST_CSR = 7;
    NVIC_ISER(0) = 1u << 28;
    NVIC_STIR = 28;
    for (;;) {
    }
}
