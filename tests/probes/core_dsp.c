/*
 * The instructions ARMv7E-M adds to ARMv7-M (the DSP extension: saturating
 * and parallel arithmetic, SEL, the halfword and dual multiplies, UMAAL,
 * USAD8, PKHBT/PKHTB, extend-and-add, the 16-bit saturations), which the
 * Cortex-M3 does not have: each is an undefined instruction, a UsageFault
 * with UNDEFINSTR and the stacked PC on it (from the first, at dsp_0, each
 * four bytes on). The handler notes both and goes on after the instruction. Then ARMv7-M's own
 * neighbours of them run and give their results: SSAT, USAT, SXTH, UXTB, SMLAL, MLS.
 */
#include "probe.h"

#define SHCSR_USGFAULTENA (1u << 18)

extern char dsp_0[];

/* One word a fault: CFSR (UNDEFINSTR is bit 16) plus the offset of the
 * stacked PC from dsp_0. */
void fault_c(uint32_t* frame) {
    const uint32_t cfsr = SCB_CFSR;
    probe_note(cfsr + (frame[6] - (uint32_t)dsp_0));
    SCB_CFSR = cfsr;
    frame[6] += 4;
}

__attribute__((naked)) void UsageFault_Handler(void) {
    __asm volatile("mrs r0, msp\n"
                   "push {r0, lr}\n"
                   "bl fault_c\n"
                   "pop {r0, pc}\n");
}

int main(void) {
    SCB_SHCSR = SHCSR_USGFAULTENA;
    __asm volatile(".arch armv7e-m\n"
                   ".global dsp_0\n"
                   "dsp_0: qadd r0, r1, r2\n"
                   "dsp_1: qdadd r0, r1, r2\n"
                   "dsp_2: qsub r0, r1, r2\n"
                   "dsp_3: qdsub r0, r1, r2\n"
                   "dsp_4: sadd16 r0, r1, r2\n"
                   "dsp_5: sadd8 r0, r1, r2\n"
                   "dsp_6: uqsub8 r0, r1, r2\n"
                   "dsp_7: shadd16 r0, r1, r2\n"
                   "dsp_8: usax r0, r1, r2\n"
                   "dsp_9: sel r0, r1, r2\n"
                   "dsp_10: smlabb r0, r1, r2, r3\n"
                   "dsp_11: smlad r0, r1, r2, r3\n"
                   "dsp_12: smlawb r0, r1, r2, r3\n"
                   "dsp_13: smulbb r0, r1, r2\n"
                   "dsp_14: smulwb r0, r1, r2\n"
                   "dsp_15: smuad r0, r1, r2\n"
                   "dsp_16: smusd r0, r1, r2\n"
                   "dsp_17: smmul r0, r1, r2\n"
                   "dsp_18: smmla r0, r1, r2, r3\n"
                   "dsp_19: smlalbb r0, r1, r2, r3\n"
                   "dsp_20: smlald r0, r1, r2, r3\n"
                   "dsp_21: smlsld r0, r1, r2, r3\n"
                   "dsp_22: umaal r0, r1, r2, r3\n"
                   "dsp_23: usad8 r0, r1, r2\n"
                   "dsp_24: usada8 r0, r1, r2, r3\n"
                   "dsp_25: pkhbt r0, r1, r2, lsl #3\n"
                   "dsp_26: pkhtb r0, r1, r2, asr #3\n"
                   "dsp_27: sxtab r0, r1, r2\n"
                   "dsp_28: sxtah r0, r1, r2\n"
                   "dsp_29: uxtab r0, r1, r2\n"
                   "dsp_30: uxtah r0, r1, r2\n"
                   "dsp_31: sxtab16 r0, r1, r2\n"
                   "dsp_32: uxtab16 r0, r1, r2\n"
                   "dsp_33: sxtb16 r0, r2\n"
                   "dsp_34: uxtb16 r0, r2\n"
                   "dsp_35: ssat16 r0, #4, r1\n"
                   "dsp_36: usat16 r0, #4, r1\n"
                   ".arch armv7-m\n" ::
                       : "r0", "r1", "memory");
    int32_t a = -1000, lo = 5, hi = 0;
    uint32_t v;
    __asm volatile("ssat %0, #8, %1" : "=r"(v) : "r"(a));
    probe_note(v);
    __asm volatile("usat %0, #8, %1" : "=r"(v) : "r"(a));
    probe_note(v);
    __asm volatile("sxth %0, %1" : "=r"(v) : "r"(0x1234F00Du));
    probe_note(v);
    __asm volatile("uxtb %0, %1, ror #8" : "=r"(v) : "r"(0x1234F00Du));
    probe_note(v);
    __asm volatile("smlal %0, %1, %2, %3" : "+r"(lo), "+r"(hi) : "r"(a), "r"(a * 3));
    probe_note((uint32_t)lo);
    probe_note((uint32_t)hi);
    __asm volatile("mls %0, %1, %2, %3" : "=r"(v) : "r"(7), "r"(6), "r"(100));
    probe_note(v);
    probe_note(0x600D);
    probe_finish();
}
