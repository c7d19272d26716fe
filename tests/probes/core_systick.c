/*
 * SysTick on the processor clock and on the external reference (HCLK/8):
 * the handler runs every RVR + 1 clocks exactly (measured with the DWT
 * cycle counter from a core that sleeps between ticks, so that nothing
 * delays the entry), COUNTFLAG reads 1 once per wrap, a write to CVR clears
 * the counter and the flag, and the counter counts down.
 */
#include "probe.h"

volatile uint32_t tick_cycles[8];
volatile uint32_t ticks;

void SysTick_Handler(void) {
    const uint32_t t = DWT_CYCCNT;
    if (ticks < 8)
        tick_cycles[ticks] = t;
    ticks = ticks + 1;
}

int main(void) {
    DEMCR |= 1u << 24; /* TRCENA */
    DWT_CYCCNT = 0;
    DWT_CTRL |= 1;
    /* The counter counts down from RVR. */
    SYST_RVR = 0xFFFFFF;
    SYST_CVR = 0;
    SYST_CSR = 5; /* processor clock, no interrupt */
    const uint32_t a = SYST_CVR;
    const uint32_t b = SYST_CVR;
    probe_note(a > b);
    probe_note((SYST_CSR >> 16) & 1); /* no wrap yet */
    /* COUNTFLAG: a short period wraps; the flag reads 1 once. */
    SYST_RVR = 99;
    SYST_CVR = 0;
    for (volatile int i = 0; i < 100; ++i) {
    }
    probe_note((SYST_CSR >> 16) & 1);
    probe_note((SYST_CSR >> 16) & 1);
    /* A write to CVR clears the flag. */
    for (volatile int i = 0; i < 100; ++i) {
    }
    SYST_CVR = 123;
    probe_note((SYST_CSR >> 16) & 1);
    probe_note(SYST_CALIB);
    /* Ticks every 8000 processor clocks (1 ms at the 8 MHz HSI). */
    SYST_CSR = 0;
    SYST_RVR = 8000 - 1;
    SYST_CVR = 0;
    SYST_CSR = 7;
    while (ticks < 4)
        __asm volatile("wfi");
    /* Ticks every 1000 reference clocks = 8000 processor clocks. */
    SYST_CSR = 0;
    SYST_RVR = 1000 - 1;
    SYST_CVR = 0;
    SYST_CSR = 3;
    while (ticks < 8)
        __asm volatile("wfi");
    SYST_CSR = 0;
    for (int i = 1; i < 8; ++i)
        if (i != 4)
            probe_note(tick_cycles[i] - tick_cycles[i - 1]);
    probe_finish();
}
