/*
 * The Cortex-M3 executes Thumb only, as every ARMv7-M core does: every instruction that
 * interworks (BX, BLX, POP and LDM with the PC, LDR to the PC) takes bit 0
 * of the address as EPSR.T, and a clear one faults at the target, before it
 * runs: UsageFault INVSTATE, the stacked PC the (even) target, the stacked
 * xPSR with T clear. MOV to the PC does not interwork: bit 0 is ignored
 * and the program goes on in Thumb state.
 *
 * The handler notes CFSR, the stacked PC and the stacked xPSR's T bit, and
 * resumes at the recovery point the case set, in Thumb state.
 */
#include "probe.h"

#define SHCSR_USGFAULTENA (1u << 18)

volatile uint32_t recover_to;

void fault_c(uint32_t* frame) {
    const uint32_t cfsr = SCB_CFSR;
    probe_note(cfsr);
    probe_note(frame[6]);
    probe_note((frame[7] >> 24) & 1);
    SCB_CFSR = cfsr;
    frame[6] = recover_to;
    frame[7] |= 1u << 24;
}

__attribute__((naked)) void UsageFault_Handler(void) {
    __asm volatile("mrs r0, msp\n"
                   "push {r0, lr}\n"
                   "bl fault_c\n"
                   "pop {r0, pc}\n");
}

/* Where each case's branch lands: two NOPs, then back to the caller (only
 * the MOV case runs them). */
__attribute__((naked, aligned(4))) void landing(void) {
    __asm volatile("nop\n nop\n bx lr\n");
}

extern char back_bx[], back_pop[], back_ldr[], back_ldm[];
static uint32_t slot[2];

int main(void) {
    SCB_SHCSR = SHCSR_USGFAULTENA;
    const uint32_t even = (uint32_t)landing & ~1u;

    recover_to = (uint32_t)back_bx & ~1u;
    __asm volatile("bx %0\n.global back_bx\nback_bx:\n" ::"r"(even) : "memory");

    recover_to = (uint32_t)back_pop & ~1u;
    __asm volatile("push {%0}\n pop {pc}\n.global back_pop\nback_pop:\n" ::"r"(even) : "memory");

    recover_to = (uint32_t)back_ldr & ~1u;
    slot[0] = even;
    __asm volatile("ldr pc, [%0]\n.global back_ldr\nback_ldr:\n" ::"r"(slot) : "memory");

    recover_to = (uint32_t)back_ldm & ~1u;
    slot[0] = 0x1234;
    slot[1] = even;
    __asm volatile("ldm %0, {r2, pc}\n.global back_ldm\nback_ldm:\n" ::"r"(slot) : "r2", "memory");

    /* MOV PC: the target runs in Thumb state, no fault. */
    __asm volatile("adr lr, 1f + 1\n mov pc, %0\n 1:\n" ::"r"(even) : "lr", "memory");
    probe_note(0x30F);
    probe_note(0x600D);
    probe_finish();
}
