/*
 * The special registers through MRS, MSR and CPS, as ARMv7-M defines them: the masks
 * (PRIMASK, FAULTMASK, BASEPRI with its 4 implemented bits, BASEPRI_MAX that
 * only raises the masking), APSR's flags, IPSR, EPSR reading as zero, the
 * stack pointers (bits 1:0 zero), CONTROL (SPSEL only in thread mode, 0 in
 * a handler), what unprivileged code may not write, and
 * FAULTMASK that cannot be set in NMI. Each value read is noted in order.
 */
#include "probe.h"

#define ICSR_NMIPENDSET (1u << 31)

#define MRS(reg)                                                                                   \
    ({                                                                                             \
        uint32_t v_;                                                                               \
        __asm volatile("mrs %0, " #reg : "=r"(v_)::"memory");                                      \
        v_;                                                                                        \
    })
#define MSR(reg, value) __asm volatile("msr " #reg ", %0\n isb" ::"r"(value) : "memory")

static uint32_t process_stack[64] __attribute__((aligned(8)));

/* SVC 0 notes what a handler sees; SVC 1 makes thread mode privileged. */
void svc_c(uint32_t* frame, uint32_t exc_return) {
    const uint8_t number = ((const uint8_t*)frame[6])[-2];
    if (number == 1) {
        MSR(control, MRS(control) & ~1u);
        return;
    }
    probe_note(MRS(ipsr));
    probe_note(MRS(control));
    probe_note(exc_return);
}

__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile("tst lr, #4\n"
                   "ite eq\n"
                   "mrseq r0, msp\n"
                   "mrsne r0, psp\n"
                   "mov r1, lr\n"
                   "push {r1, lr}\n"
                   "bl svc_c\n"
                   "pop {r1, pc}\n");
}

void NMI_Handler(void) {
    __asm volatile("cpsid f" ::: "memory");
    probe_note(MRS(faultmask));
    MSR(faultmask, 1u);
    probe_note(MRS(faultmask));
    probe_note(MRS(ipsr));
}

int main(void) {
    /* PRIMASK and FAULTMASK by CPS. */
    __asm volatile("cpsid i" ::: "memory");
    probe_note(MRS(primask));
    __asm volatile("cpsie i" ::: "memory");
    probe_note(MRS(primask));
    __asm volatile("cpsid f" ::: "memory");
    probe_note(MRS(faultmask));
    __asm volatile("cpsie f" ::: "memory");
    probe_note(MRS(faultmask));

    /* BASEPRI: 4 bits; BASEPRI_MAX only to a more urgent, non-zero value. */
    MSR(basepri, 0x4Fu);
    probe_note(MRS(basepri));
    MSR(basepri_max, 0x80u);
    probe_note(MRS(basepri));
    MSR(basepri_max, 0x20u);
    probe_note(MRS(basepri));
    MSR(basepri_max, 0u);
    probe_note(MRS(basepri));
    MSR(basepri, 0u);
    probe_note(MRS(basepri));

    /* The flags; IPSR and EPSR in thread mode. */
    uint32_t apsr, xpsr;
    __asm volatile("msr apsr_nzcvq, %2\n mrs %0, apsr\n mrs %1, xpsr\n msr apsr_nzcvq, %3"
                   : "=&r"(apsr), "=&r"(xpsr)
                   : "r"(0xF8000000u), "r"(0u)
                   : "cc");
    probe_note(apsr);
    probe_note(xpsr);
    probe_note(MRS(iepsr));

    /* The process stack: written without its low bits, then used. */
    MSR(psp, (uint32_t)&process_stack[64] + 3);
    probe_note(MRS(psp) - (uint32_t)&process_stack[64]);
    MSR(control, 2u);
    probe_note(MRS(control));
    uint32_t sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    probe_note(sp == MRS(psp));
    __asm volatile("svc 0" ::: "memory");
    probe_note(MRS(control));
    MSR(control, 0u);
    probe_note(MRS(control));

    /* Unprivileged: CONTROL reads, the stack pointers read as zero, and no
     * write to a mask or to CONTROL takes effect. */
    MSR(basepri, 0x40u);
    MSR(control, 1u);
    probe_note(MRS(control));
    probe_note(MRS(msp));
    MSR(basepri, 0u);
    __asm volatile("cpsid i" ::: "memory");
    MSR(control, 0u);
    probe_note(MRS(control));
    __asm volatile("svc 1" ::: "memory");
    probe_note(MRS(control));
    probe_note(MRS(basepri));
    probe_note(MRS(primask));
    MSR(basepri, 0u);

    /* NMI: FAULTMASK stays clear. */
    SCB_ICSR = ICSR_NMIPENDSET;
    __asm volatile("isb" ::: "memory");
    probe_note(0x600D);
    probe_finish();
}
