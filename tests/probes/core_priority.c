/*
 * Priorities and nesting: three interrupts pended together run in priority
 * order; with PRIGROUP splitting the byte, a same-group interrupt of more
 * urgent subpriority goes first but does not preempt; a more urgent group
 * preempts a running handler; BASEPRI and FAULTMASK hold back what they
 * should, and exceptions of equal priority run by number.
 */
#include "probe.h"

void TIM2_IRQHandler(void) { /* IRQ 28 */
    probe_note(28);
}
void TIM3_IRQHandler(void) { /* IRQ 29: pends TIM4, which preempts it */
    probe_note(29);
    NVIC_STIR = 30;
    __asm volatile("isb");
    probe_note(0x29E);
}
void TIM4_IRQHandler(void) { /* IRQ 30 */
    probe_note(30);
}
void TIM5_IRQHandler(void) { /* IRQ 50 */
    probe_note(50);
}
void NMI_Handler(void) {
    probe_note(0x4E);
}

int main(void) {
    NVIC_ISER(0) = (1u << 28) | (1u << 29) | (1u << 30);
    NVIC_ISER(1) = 1u << (50 - 32);
    /* A: group priorities only (PRIGROUP 0: four group bits) */
    NVIC_IPR8(28) = 0xC0;
    NVIC_IPR8(29) = 0x80;
    NVIC_IPR8(30) = 0x40;
    NVIC_IPR8(50) = 0x80;
    __asm volatile("cpsid i");
    NVIC_ISPR(0) = (1u << 28) | (1u << 29);
    NVIC_ISPR(1) = 1u << (50 - 32);
    probe_note(0xA);
    __asm volatile("cpsie i\n isb");
    /* expect 29 (prio 0x80, lower number than 50), 30 (preempts 29),
     * 0x29E, 50, 28 */
    probe_note(0xB);
    /* B: PRIGROUP 5: group bits [7:6], subpriority [5:4]. TIM4 (0x40)
     * and TIM3 (0x70) share group 0x40; TIM3 running, TIM4 pended: no
     * preemption, TIM4 after TIM3 returns. */
    SCB_AIRCR = 0x05FA0000u | (5u << 8);
    NVIC_IPR8(29) = 0x70;
    NVIC_STIR = 29;
    __asm volatile("isb");
    /* expect 29, 0x29E, 30 */
    probe_note(0xC);
    /* C: BASEPRI 0x80 holds back priority 0x80 and below, not 0x40. */
    SCB_AIRCR = 0x05FA0000u;
    NVIC_IPR8(29) = 0x80;
    __asm volatile("msr basepri, %0" ::"r"(0x80));
    NVIC_ISPR(0) = (1u << 28) | (1u << 30);
    __asm volatile("isb");
    probe_note(0xD); /* 30 ran before this note, 28 waits */
    __asm volatile("msr basepri, %0\n isb" ::"r"(0));
    probe_note(0xE); /* 28 ran before this note */
    /* D: FAULTMASK holds back everything but NMI; cleared again by hand. */
    __asm volatile("cpsid f");
    NVIC_STIR = 30;
    __asm volatile("isb");
    probe_note(0xF);
    SCB_ICSR = 1u << 31; /* NMIPENDSET: taken at once, FAULTMASK or not */
    __asm volatile("isb");
    __asm volatile("cpsie f\n isb");
    probe_note(0x10);
    probe_finish();
}
