/*
 * Where a pended interrupt is taken: the stacked return address of the
 * handler tells which instruction was about to run. Interrupts are pended
 * while masked and then unmasked (CPSIE, MSR PRIMASK, MSR BASEPRI), pended
 * through STIR, ISPR and ICSR, and taken on exception return (tail-chain).
 * Each label marks the instruction that should be next.
 */
#include "probe.h"

volatile uint32_t stacked_pc[8];
volatile uint32_t hits;

__attribute__((naked)) void TIM2_IRQHandler(void) {
    __asm volatile("ldr r0, [sp, #24]\n"
                   "ldr r1, =hits\n"
                   "ldr r2, [r1]\n"
                   "ldr r3, =stacked_pc\n"
                   "str r0, [r3, r2, lsl #2]\n"
                   "adds r2, #1\n"
                   "str r2, [r1]\n"
                   "bx lr\n"
                   ".ltorg\n");
}

void TIM3_IRQHandler(void) {
    /* Pends TIM2 (lower priority) while running: taken by tail-chaining. */
    NVIC_ISPR(0) = 1u << 28;
}

int main(void) {
    NVIC_IPR8(28) = 0x80;
    NVIC_IPR8(29) = 0x40;
    NVIC_ISER(0) = (1u << 28) | (1u << 29);

    /* 1. pended under PRIMASK, taken right after CPSIE */
    __asm volatile("cpsid i\n"
                   "str %0, [%1]\n"
                   "cpsie i\n"
                   ".global after_cpsie\n"
                   "after_cpsie: nop\n nop\n nop\n" ::"r"(1u << 28),
                   "r"(&NVIC_ISPR(0))
                   : "memory");
    /* 2. pended under BASEPRI, taken right after MSR BASEPRI, #0 */
    __asm volatile("msr basepri, %2\n"
                   "str %0, [%1]\n"
                   "msr basepri, %3\n"
                   ".global after_basepri\n"
                   "after_basepri: nop\n nop\n nop\n" ::"r"(1u << 28),
                   "r"(&NVIC_ISPR(0)), "r"(0x40), "r"(0)
                   : "memory");
    /* 3. pended through STIR */
    __asm volatile("str %0, [%1]\n"
                   ".global after_stir\n"
                   "after_stir: nop\n nop\n nop\n nop\n"
                   "b 1f\n1:\n" ::"r"(28),
                   "r"(&NVIC_STIR)
                   : "memory");
    /* 4. pended through STIR followed by ISB */
    __asm volatile("str %0, [%1]\n"
                   "isb\n"
                   ".global after_stir_isb\n"
                   "after_stir_isb: nop\n nop\n" ::"r"(28),
                   "r"(&NVIC_STIR)
                   : "memory");
    /* 5. a higher-priority handler pends TIM2; it runs by tail-chaining,
     * before the instruction after the STIR that pended TIM3. */
    __asm volatile("str %0, [%1]\n"
                   "isb\n"
                   ".global after_tail\n"
                   "after_tail: nop\n nop\n" ::"r"(29),
                   "r"(&NVIC_STIR)
                   : "memory");
    probe_note(hits);
    probe_finish();
}
