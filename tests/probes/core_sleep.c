/*
 * Sleep: WFI waits for an interrupt and wakes for one that PRIMASK masks
 * (without taking it); WFE returns at once after SEV or an exception and
 * otherwise waits for an event; SEVONPEND makes a pended, disabled
 * interrupt an event; SLEEPONEXIT sends the core back to sleep after each
 * handler without running thread code in between.
 */
#include "probe.h"

volatile uint32_t ticks;
volatile uint32_t thread_runs;

void SysTick_Handler(void) {
    ticks = ticks + 1;
    if (ticks == 3)
        SCB_SCR &= ~2u; /* leave sleep-on-exit: thread code runs again */
}

int main(void) {
    SYST_RVR = 8000 - 1; /* 1 ms */
    SYST_CVR = 0;
    SYST_CSR = 7;
    /* 1. WFI until the first tick */
    __asm volatile("wfi");
    probe_note(0x100 | ticks);
    /* 2. WFI under PRIMASK: woken by the tick, handler not run yet */
    __asm volatile("cpsid i");
    const uint32_t before = ticks;
    __asm volatile("wfi");
    probe_note(0x200 | (ticks - before));
    __asm volatile("cpsie i\n isb");
    probe_note(0x300 | (ticks - before));
    SYST_CSR = 0;
    /* 3. SEV then WFE: returns at once (the event register was set) */
    __asm volatile("sev\n wfe");
    probe_note(0x400);
    /* 4. WFE with SEVONPEND: a disabled interrupt becoming pending wakes */
    __asm volatile("sev\n wfe"); /* clear the event register */
    SCB_SCR |= 1u << 4;
    NVIC_ICER(0) = 1u << 28;
    NVIC_ISPR(0) = 1u << 28; /* TIM2 pending but disabled: an event */
    __asm volatile("wfe");
    probe_note(0x500);
    NVIC_ICPR(0) = 1u << 28;
    SCB_SCR &= ~(1u << 4);
    /* 5. SLEEPONEXIT: after WFI, ticks 1..3 run with no thread code */
    ticks = 0;
    SYST_CVR = 0;
    SYST_CSR = 7;
    SCB_SCR |= 2u;
    __asm volatile("wfi");
    probe_note(0x600 | ticks);
    SYST_CSR = 0;
    probe_finish();
}
