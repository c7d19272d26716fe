/*
 * Four points of the exception model that a fault in it would move, each
 * noted so that the host test can tell the right behaviour from the wrong
 * one:
 *   A. tail-chaining: the cycles from the last instruction of a handler to
 *      the first of the one chained after it (6 for the transition), against
 *      the cycles from the instruction that unmasks a pending interrupt to
 *      its handler's first (12 for a full entry);
 *   B. BASEPRI under PRIGROUP 5 (two group bits, [7:6]): BASEPRI 0x60 masks
 *      what is of group 0x40 or less urgent, a priority of 0x50 included
 *      (its group is 0x40), and lets group 0x00 through;
 *   C. CCR.STKALIGN with a stack pointer of 8n+4: the frame is pushed on an
 *      8-byte boundary, the stacked xPSR's bit 9 says so, and the return
 *      gives the thread its 8n+4 back;
 *   D. an exception return clears FAULTMASK (a handler that set it does not
 *      leave it set for the thread).
 * The DWT cycle counter times A, read by the same instructions at the same
 * place of their block on both sides; the core runs from flash at 8 MHz
 * (HSI, no wait state).
 */
#include "probe.h"

#define SCB_CCR_STKALIGN (1u << 9)

volatile uint32_t a_end, b_start, before_unmask;
volatile uint32_t taken28, taken29, taken30;
volatile uint32_t handler_sp, stacked_xpsr;

/* IRQ 28 (TIM2): its first instruction after the literal load reads the
 * cycle counter. */
__attribute__((naked)) void TIM2_IRQHandler(void) {
    __asm volatile("ldr r0, =0xE0001004\n"
                   "ldr r1, [r0]\n"
                   "ldr r2, =b_start\n"
                   "str r1, [r2]\n"
                   "ldr r2, =taken28\n"
                   "ldr r1, [r2]\n"
                   "adds r1, #1\n"
                   "str r1, [r2]\n"
                   "bx lr\n"
                   ".ltorg\n");
}

/* IRQ 29 (TIM3), more urgent: pends TIM2, notes the cycle counter last and
 * returns; TIM2 is chained to it. */
__attribute__((naked)) void TIM3_IRQHandler(void) {
    __asm volatile("ldr r0, =0xE000E200\n"
                   "movs r1, #1\n"
                   "lsls r1, r1, #28\n"
                   "str r1, [r0]\n"
                   "ldr r2, =taken29\n"
                   "ldr r1, [r2]\n"
                   "adds r1, #1\n"
                   "str r1, [r2]\n"
                   "b 1f\n" /* the stamp starts a block, as in unmask_pending */
                   "1: ldr r0, =0xE0001004\n"
                   "ldr r2, =a_end\n"
                   "ldr r1, [r0]\n"
                   "str r1, [r2]\n"
                   "bx lr\n"
                   ".ltorg\n");
}

/* IRQ 30 (TIM4): where the frame went and what its xPSR says. */
__attribute__((naked)) void TIM4_IRQHandler(void) {
    __asm volatile("mov r0, sp\n"
                   "ldr r1, =handler_sp\n"
                   "str r0, [r1]\n"
                   "ldr r0, [sp, #28]\n"
                   "ldr r1, =stacked_xpsr\n"
                   "str r0, [r1]\n"
                   "ldr r2, =taken30\n"
                   "ldr r1, [r2]\n"
                   "adds r1, #1\n"
                   "str r1, [r2]\n"
                   "bx lr\n"
                   ".ltorg\n");
}

/* IRQ 50 (TIM5): sets FAULTMASK and returns. */
void TIM5_IRQHandler(void) {
    __asm volatile("cpsid f");
}

/* Runs with SP = 8n+4, pends TIM4 through STIR and returns the SP the
 * thread has after the handler. */
__attribute__((naked)) uint32_t misaligned_stack_interrupt(__attribute__((unused))
                                                           uint32_t sp_8n4) {
    __asm volatile("mov r3, sp\n"
                   "mov sp, r0\n"
                   "ldr r1, =0xE000EF00\n"
                   "movs r2, #30\n"
                   "str r2, [r1]\n"
                   "isb\n"
                   "mov r0, sp\n"
                   "mov sp, r3\n"
                   "bx lr\n"
                   ".ltorg\n");
}

/* Notes the cycle counter, then unmasks a pending TIM2. */
__attribute__((naked)) void unmask_pending(void) {
    __asm volatile("ldr r0, =0xE0001004\n"
                   "ldr r2, =before_unmask\n"
                   "ldr r1, [r0]\n"
                   "str r1, [r2]\n"
                   "cpsie i\n"
                   "nop\n"
                   "nop\n"
                   "bx lr\n"
                   ".ltorg\n");
}

int main(void) {
    DEMCR = 1u << 24; /* TRCENA */
    DWT_CYCCNT = 0;
    DWT_CTRL = 1; /* CYCCNTENA */

    /* A. */
    NVIC_IPR8(28) = 0x80;
    NVIC_IPR8(29) = 0x40;
    NVIC_ISER(0) = (1u << 28) | (1u << 29);
    NVIC_STIR = 29;
    __asm volatile("isb");
    probe_note(taken29);
    probe_note(taken28);
    probe_note(b_start - a_end); /* tail-chained */
    __asm volatile("cpsid i");
    NVIC_ISPR(0) = 1u << 28;
    unmask_pending();
    probe_note(taken28);
    probe_note(b_start - before_unmask); /* a full entry */

    /* B. */
    taken28 = taken29 = 0;
    SCB_AIRCR = 0x05FA0000u | (5u << 8);
    NVIC_IPR8(28) = 0x50; /* group 0x40, subpriority 0x10 */
    NVIC_IPR8(29) = 0x30; /* group 0x00 */
    __asm volatile("msr basepri, %0" ::"r"(0x60));
    NVIC_STIR = 28;
    __asm volatile("isb");
    probe_note(taken28); /* masked: 0 */
    NVIC_ICPR(0) = 1u << 28;
    NVIC_STIR = 29;
    __asm volatile("isb");
    probe_note(taken29);                  /* taken: 1 (it pends TIM2, masked) */
    probe_note((NVIC_ISPR(0) >> 28) & 1); /* TIM2 waits: 1 */
    __asm volatile("msr basepri, %0" ::"r"(0));
    __asm volatile("isb");
    probe_note(taken28); /* now taken: 1 */
    SCB_AIRCR = 0x05FA0000u;

    /* C. */
    SCB_CCR |= SCB_CCR_STKALIGN;
    NVIC_IPR8(30) = 0x40;
    NVIC_ISER(0) = 1u << 30;
    uint32_t sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    const uint32_t sp_8n4 = ((sp - 64) & ~7u) + 4;
    const uint32_t after = misaligned_stack_interrupt(sp_8n4);
    probe_note(taken30);
    probe_note(sp_8n4 - handler_sp);     /* 36: 32 for the frame, 4 to align */
    probe_note((stacked_xpsr >> 9) & 1); /* 1: the frame was realigned */
    probe_note(after == sp_8n4);         /* 1: the return undoes it */

    /* D. */
    NVIC_IPR8(50) = 0x40;
    NVIC_ISER(1) = 1u << (50 - 32);
    NVIC_STIR = 50;
    __asm volatile("isb");
    uint32_t faultmask;
    __asm volatile("mrs %0, faultmask" : "=r"(faultmask));
    probe_note(faultmask); /* 0 */
    probe_finish();
}
