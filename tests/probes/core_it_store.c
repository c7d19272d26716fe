/*
 * An interrupt pended by a store inside an IT block (STIR) is taken before
 * the next instruction, also when that one is still in the block: the
 * stacked PC is the next instruction and the stacked xPSR carries the IT
 * state left for it (on ARMv7-M the IT bits are part of the stacked context).
 * A store whose condition fails pends nothing. The handler notes the
 * stacked PC and the IT bits of the stacked xPSR.
 */
#include "probe.h"

#define IRQ_TIM2 28u

__attribute__((naked)) void TIM2_IRQHandler(void) {
    __asm volatile("push {r4, lr}\n"
                   "ldr r0, [sp, #8 + 24]\n"
                   "bl probe_note_c\n"
                   "ldr r0, [sp, #8 + 28]\n"
                   "ldr r1, =0x0600FC00\n"
                   "ands r0, r1\n"
                   "bl probe_note_c\n"
                   "pop {r4, pc}\n"
                   ".ltorg\n");
}

void probe_note_c(uint32_t v) {
    probe_note(v);
}

int main(void) {
    NVIC_ISER(0) = 1u << IRQ_TIM2;
    uint32_t count = 0;
    /* ITTE EQ with Z set: the store runs, the interrupt comes before ADDEQ. */
    __asm volatile("movs r0, #0\n"
                   "itte eq\n"
                   "streq %1, [%2]\n"
                   ".global it_next\n"
                   "it_next: addeq %0, #1\n"
                   "addne %0, #2\n"
                   : "+r"(count)
                   : "r"(IRQ_TIM2), "r"(&NVIC_STIR)
                   : "r0", "cc", "memory");
    probe_note(count);
    /* ITT NE with Z set: the store does not run, nothing is pended. */
    __asm volatile("movs r0, #0\n"
                   "itt ne\n"
                   "strne %1, [%2]\n"
                   "addne %0, #4\n"
                   "nop\n nop\n"
                   : "+r"(count)
                   : "r"(IRQ_TIM2), "r"(&NVIC_STIR)
                   : "r0", "cc", "memory");
    probe_note(count);
    /* The store last in its block: the interrupt comes right after it. */
    __asm volatile("movs r0, #0\n"
                   "it eq\n"
                   "streq %1, [%2]\n"
                   ".global it_after\n"
                   "it_after: adds %0, #8\n"
                   : "+r"(count)
                   : "r"(IRQ_TIM2), "r"(&NVIC_STIR)
                   : "r0", "cc", "memory");
    probe_note(count);
    probe_note(0x600D);
    probe_finish();
}
