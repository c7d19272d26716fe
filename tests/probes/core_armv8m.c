/*
 * Encodings that ARMv8-M added and the Cortex-M3 (ARMv7-M) does not have:
 * each is an undefined instruction here, a UsageFault with UNDEFINSTR and
 * the stacked PC on it. The handler notes CFSR and the stacked PC and goes
 * on after the (32-bit) instruction. Last, MSPLIM set to the current SP (a
 * no-op that faults on this core) and a push below it: no stack-limit
 * check exists, nothing faults.
 */
#include "probe.h"

#define SHCSR_USGFAULTENA (1u << 18)

void fault_c(uint32_t* frame) {
    const uint32_t cfsr = SCB_CFSR;
    probe_note(cfsr);
    probe_note(frame[6]);
    SCB_CFSR = cfsr;
    frame[6] += 4;
}

__attribute__((naked)) void UsageFault_Handler(void) {
    __asm volatile("mrs r0, msp\n"
                   "push {r0, lr}\n"
                   "bl fault_c\n"
                   "pop {r0, pc}\n");
}

#define V8(label, insn)                                                                            \
    __asm volatile(".global " label "\n" label ": .inst.w " insn "\n" ::: "r0", "r2", "memory")

int main(void) {
    SCB_SHCSR = SHCSR_USGFAULTENA;
    __asm volatile("mov r1, %0" ::"r"(&probe_log[PROBE_LOG_SIZE - 1]) : "r1");
    V8("at_tt", "0xE841F000");     /* TT r0, r1 */
    V8("at_sg", "0xE97FE97F");     /* SG */
    V8("at_lda", "0xE8D10FAF");    /* LDA r0, [r1] */
    V8("at_stl", "0xE8C10FAF");    /* STL r0, [r1] */
    V8("at_ldaex", "0xE8D10FEF");  /* LDAEX r0, [r1] */
    V8("at_stlexb", "0xE8C10FC2"); /* STLEXB r2, r0, [r1] */
    V8("at_mrs", "0xF3EF800B");    /* MRS r0, PSPLIM */
    __asm volatile("mov r0, sp\n"
                   ".global at_msr\n"
                   "at_msr: .inst.w 0xF380880A\n" /* MSR MSPLIM, r0 */
                   "push {r0-r3}\n"
                   "pop {r0-r3}\n" ::
                       : "r0", "memory");
    probe_note(0x600D);
    probe_finish();
}
