/*
 * Faults a program survives: each case makes one fault, the fault handler
 * notes the exception, the fault status, the fault address and where the
 * core stacked the return address, then resumes past the faulting
 * instruction (or at a recovery point) and the program goes on.
 */
#include "probe.h"

#define SHCSR_USGFAULTENA (1u << 18)
#define SHCSR_BUSFAULTENA (1u << 17)
#define SHCSR_MEMFAULTENA (1u << 16)
#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)
#define ACTLR REG32(0xE000E008)

volatile uint32_t recover_to;
volatile uint32_t fix_lr;
volatile uint32_t marker;

/* Returns the EXC_RETURN to leave with (the one given unless fixed). */
uint32_t fault_c(uint32_t* frame, uint32_t exc_return) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    const uint32_t cfsr = SCB_CFSR, hfsr = SCB_HFSR;
    probe_note(0xFA000000u | ipsr);
    probe_note(cfsr);
    probe_note(hfsr);
    if (cfsr & (1u << 15))
        probe_note(SCB_BFAR);
    probe_note(frame[6]);
    if (recover_to) {
        frame[6] = recover_to;
        frame[7] |= 1u << 24;
        recover_to = 0;
    } else if (!(cfsr & (1u << 10))) { /* a precise fault: skip the instruction */
        const uint16_t hw = *(const uint16_t*)frame[6];
        frame[6] += (hw >> 11) >= 0x1D ? 4 : 2;
    }
    SCB_CFSR = cfsr;
    SCB_HFSR = hfsr;
    if (fix_lr) {
        exc_return = fix_lr;
        fix_lr = 0;
    }
    return exc_return;
}

__attribute__((naked)) void fault_entry(void) {
    __asm volatile("tst lr, #4\n"
                   "ite eq\n"
                   "mrseq r0, msp\n"
                   "mrsne r0, psp\n"
                   "mov r1, lr\n"
                   "push {r1, lr}\n"
                   "bl fault_c\n"
                   "pop {r1, r2}\n"
                   "bx r0\n");
}

void HardFault_Handler(void) __attribute__((alias("fault_entry")));
void BusFault_Handler(void) __attribute__((alias("fault_entry")));
void UsageFault_Handler(void) __attribute__((alias("fault_entry")));
void MemManage_Handler(void) __attribute__((alias("fault_entry")));

/* svc 1 makes thread mode privileged again; svc 2 returns with an
 * invalid EXC_RETURN. */
__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile("ldr r0, [sp, #24]\n"
                   "ldrb r0, [r0, #-2]\n"
                   "cmp r0, #2\n"
                   "beq 1f\n"
                   "mrs r0, control\n"
                   "bic r0, r0, #1\n"
                   "msr control, r0\n"
                   "bx lr\n"
                   "1: ldr r0, =0xFFFFFFF3\n"
                   "bx r0\n"
                   ".ltorg\n");
}

extern char after_even[];

void even_target(void) {}

int main(void) {
    SCB_SHCSR = SHCSR_USGFAULTENA | SHCSR_BUSFAULTENA | SHCSR_MEMFAULTENA;

    /* 1. UDF: UsageFault UNDEFINSTR at the instruction */
    __asm volatile(".global at_udf\nat_udf: udf #0\n");
    /* 2. a load the bus refuses, after other instructions of its block */
    __asm volatile("movs r2, #1\n adds r2, #2\n"
                   ".global at_load\nat_load: ldr r0, [%0]\n adds r2, #3\n" ::"r"(0x50000000u)
                   : "r0", "r2");
    /* 3. a store the bus refuses: imprecise, the core has gone on */
    __asm volatile(".global at_store\nat_store: str %1, [%0]\n nop\n nop\n"
                   "b 1f\n1:\n" ::"r"(0x50000004u),
                   "r"(0)
                   : "memory");
    /* 4. the same store with the write buffer off: precise */
    ACTLR = 2;
    __asm volatile(".global at_store_precise\nat_store_precise: str %1, [%0]\n" ::"r"(0x50000008u),
                   "r"(0)
                   : "memory");
    ACTLR = 0;
    /* 5. division by zero, trapped */
    SCB_CCR |= CCR_DIV_0_TRP;
    __asm volatile(".global at_div\nat_div: udiv %0, %0, %1\n" ::"r"(5), "r"(0));
    SCB_CCR &= ~CCR_DIV_0_TRP;
    /* 6. division by zero, not trapped: the result is 0 */
    uint32_t q;
    __asm volatile("udiv %0, %1, %2" : "=r"(q) : "r"(7), "r"(0));
    probe_note(0xD0000000u | q);
    /* 7. an unaligned load with UNALIGN_TRP; allowed without */
    SCB_CCR |= CCR_UNALIGN_TRP;
    __asm volatile(".global at_unaligned\nat_unaligned: ldr r0, [%0, #1]\n" ::"r"(&marker) : "r0");
    SCB_CCR &= ~CCR_UNALIGN_TRP;
    __asm volatile("ldr r0, [%0, #1]\n" ::"r"(&marker) : "r0");
    /* 8. a branch to an even address: INVSTATE, stacked PC the target */
    recover_to = (uint32_t)after_even & ~1u;
    {
        void (*f)(void) = (void (*)(void))((uint32_t)even_target & ~1u);
        __asm volatile("blx %0\n.global after_even\nafter_even:\n" ::"r"(f) : "lr", "memory");
    }
    /* 9. a coprocessor instruction: NOCP */
    __asm volatile(".global at_cp\nat_cp: mrc p15, 0, r0, c1, c0, 0\n" ::: "r0");
    /* 10. BKPT with no debugger: HardFault, DEBUGEVT */
    __asm volatile(".global at_bkpt\nat_bkpt: bkpt #1\n");
    /* 11. UsageFault disabled: UDF escalates to HardFault, FORCED */
    SCB_SHCSR = SHCSR_BUSFAULTENA | SHCSR_MEMFAULTENA;
    __asm volatile(".global at_udf2\nat_udf2: udf #1\n");
    SCB_SHCSR = SHCSR_USGFAULTENA | SHCSR_BUSFAULTENA | SHCSR_MEMFAULTENA;
    /* 12. unprivileged thread mode may not touch the SCS */
    __asm volatile("mrs r0, control\n orr r0, r0, #1\n msr control, r0\n isb\n" ::: "r0");
    __asm volatile(".global at_unpriv\nat_unpriv: ldr r0, [%0]\n" ::"r"(0xE000ED00u) : "r0");
    __asm volatile("svc 1");
    /* 13. an exception return with an invalid EXC_RETURN: INVPC */
    fix_lr = 0xFFFFFFF9;
    __asm volatile("svc 2\n.global after_svc2\nafter_svc2: nop\n");
    probe_note(0xE0D);
    probe_finish();
}
