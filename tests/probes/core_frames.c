/*
 * The exception frame as the core stacks it, for every kind of exception:
 * each handler notes its own exception number (IPSR) and the stacked xPSR
 * of what it preempted (word 7 of the frame). The flags are set with MSR
 * APSR right before each exception, so every stacked xPSR is known exactly:
 * the flags, T (bit 24, always 1 on this Thumb-only core), the IT state
 * (bits 26:25 and 15:10) of an instruction inside an IT block, the
 * preempted exception's number (bits 8:0) and bit 9, set when the core
 * realigned the stack to eight bytes (CCR.STKALIGN with an SP of 8n+4).
 * Last, a frame whose T bit a handler cleared: the return faults with
 * INVSTATE, stacking the return address and T clear.
 */
#include "probe.h"

#define ICSR_NMIPENDSET (1u << 31)
#define ICSR_PENDSVSET (1u << 28)
#define SHCSR_USGFAULTENA (1u << 18)
#define SHCSR_BUSFAULTENA (1u << 17)
#define CCR_STKALIGN (1u << 9)
#define TIM2_IRQ 28
#define TIM3_IRQ 29

volatile uint32_t systick_seen;
volatile uint32_t recover_to;
volatile uint32_t clear_thumb; /* the next SVC clears T in its frame */
volatile uint32_t frame_at;    /* where the last frame was stacked */

/* Every handler comes here with the frame and its EXC_RETURN. */
void record(uint32_t* frame, uint32_t exc_return) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    probe_note(ipsr);
    probe_note(frame[7]);
    frame_at = (uint32_t)frame;
    if (ipsr == 15) { /* SysTick: once */
        SYST_CSR = 0;
        systick_seen = 1;
    }
    if (ipsr == 11 && clear_thumb) {
        clear_thumb = 0;
        frame[7] &= ~(1u << 24);
    }
    if (ipsr == 45) /* TIM3 pends TIM2, of lower priority: tail-chained */
        NVIC_ISPR(0) = 1u << TIM2_IRQ;
    if (ipsr == 5 || ipsr == 6) {
        const uint32_t cfsr = SCB_CFSR;
        probe_note(cfsr);
        probe_note(frame[6]);
        SCB_CFSR = cfsr;
        if (recover_to) {
            frame[6] = recover_to;
            recover_to = 0;
        } else { /* skip the faulting instruction */
            const uint16_t hw = *(const uint16_t*)frame[6];
            frame[6] += (hw >> 11) >= 0x1D ? 4 : 2;
        }
        /* Resume outside any IT block, in Thumb state. */
        frame[7] = (frame[7] & ~0x0600FC00u) | (1u << 24);
    }
    (void)exc_return;
}

__attribute__((naked)) void handler_entry(void) {
    __asm volatile("tst lr, #4\n"
                   "ite eq\n"
                   "mrseq r0, msp\n"
                   "mrsne r0, psp\n"
                   "mov r1, lr\n"
                   "push {r1, lr}\n"
                   "bl record\n"
                   "pop {r1, pc}\n");
}

/* SVC 1 pends TIM2 (which preempts SVCall) with N set: TIM2's frame carries
 * SVCall's number. */
__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile("tst lr, #4\n"
                   "ite eq\n"
                   "mrseq r0, msp\n"
                   "mrsne r0, psp\n"
                   "push {r4, lr}\n"
                   "mov r1, lr\n"
                   "ldr r4, [r0, #24]\n"
                   "ldrb r4, [r4, #-2]\n"
                   "bl record\n"
                   "cmp r4, #1\n"
                   "bne 1f\n"
                   "ldr r0, =0x80000000\n"
                   "msr apsr_nzcvq, r0\n"
                   "ldr r0, =28\n"
                   "ldr r1, =0xE000EF00\n"
                   "str r0, [r1]\n"
                   "isb\n"
                   "1: pop {r4, pc}\n"
                   ".ltorg\n");
}

void NMI_Handler(void) __attribute__((alias("handler_entry")));
void PendSV_Handler(void) __attribute__((alias("handler_entry")));
void SysTick_Handler(void) __attribute__((alias("handler_entry")));
void TIM2_IRQHandler(void) __attribute__((alias("handler_entry")));
void TIM3_IRQHandler(void) __attribute__((alias("handler_entry")));
void BusFault_Handler(void) __attribute__((alias("handler_entry")));
void UsageFault_Handler(void) __attribute__((alias("handler_entry")));

/* SVC 0 from an SP of 8n+4 (with `misalign`) or 8n; notes how far below
 * that SP the frame was stacked and the SP after the return. */
static void svc_at(uint32_t misalign) {
    uint32_t before, after;
    __asm volatile("mov r4, sp\n"
                   "bic r5, r4, #7\n"
                   "sub r5, r5, %2\n"
                   "mov sp, r5\n"
                   "ldr r0, =0x60000000\n"
                   "msr apsr_nzcvq, r0\n"
                   "svc #0\n"
                   "mov %1, sp\n"
                   "mov %0, r5\n"
                   "mov sp, r4\n"
                   : "=r"(before), "=r"(after)
                   : "r"(misalign)
                   : "r0", "r4", "r5", "memory", "cc");
    probe_note(before - frame_at);
    probe_note(after == before);
}

extern char after_invstate[], it_first[], it_second[];

int main(void) {
    SCB_SHCSR = SHCSR_USGFAULTENA | SHCSR_BUSFAULTENA;
    SCB_SHPR2 = 0x80u << 24; /* SVCall below the interrupts */
    NVIC_IPR8(TIM2_IRQ) = 0x60;
    NVIC_IPR8(TIM3_IRQ) = 0x40;
    NVIC_ISER(0) = (1u << TIM2_IRQ) | (1u << TIM3_IRQ);

    /* 1. SVC from thread mode, Z and C set */
    __asm volatile("msr apsr_nzcvq, %0\n svc #0" ::"r"(0x60000000u) : "memory", "cc");
    /* 2. SysTick with only Z set, waiting in a loop that keeps the flags */
    SYST_RVR = 99;
    SYST_CVR = 0;
    __asm volatile("msr apsr_nzcvq, %2\n"
                   "str %3, [%1]\n"
                   "1: ldr r0, [%0]\n cbnz r0, 2f\n b 1b\n 2:\n" ::"r"(&systick_seen),
                   "r"(&SYST_CSR), "r"(0x40000000u), "r"(7u)
                   : "r0", "memory", "cc");
    /* 3. a peripheral interrupt preempting SVCall: the frame carries 11 */
    __asm volatile("msr apsr_nzcvq, %0\n svc #1" ::"r"(0x10000000u) : "memory", "cc");
    /* 4. PendSV, C and V set */
    __asm volatile("msr apsr_nzcvq, %0\n str %1, [%2]\n isb" ::"r"(0x30000000u),
                   "r"(ICSR_PENDSVSET), "r"(&SCB_ICSR)
                   : "memory", "cc");
    /* 5. NMI, N and V set */
    __asm volatile("msr apsr_nzcvq, %0\n str %1, [%2]\n isb" ::"r"(0x90000000u),
                   "r"(ICSR_NMIPENDSET), "r"(&SCB_ICSR)
                   : "memory", "cc");
    /* 6. UsageFault (UDF), Z set */
    __asm volatile("msr apsr_nzcvq, %0\n"
                   ".global at_udf\nat_udf: udf #0\n" ::"r"(0x40000000u)
                   : "memory", "cc");
    /* 7. BusFault on the first and on the second instruction of an ITTE
     * block: the stacked IT state is that of the faulting instruction. */
    recover_to = (uint32_t)it_second;
    __asm volatile("cmp r0, r0\n"
                   "itte eq\n"
                   ".global it_first\nit_first: ldreq r1, [%0]\n"
                   "addeq r1, r1, #1\n"
                   "addne r1, r1, #2\n" ::"r"(0x50000000u)
                   : "r1", "memory", "cc");
    __asm volatile(".global it_second\nit_second: cmp r0, r0\n"
                   "itte eq\n"
                   "addeq r1, r1, #1\n"
                   "ldreq r1, [%0]\n"
                   "addne r1, r1, #2\n" ::"r"(0x50000000u)
                   : "r1", "memory", "cc");
    /* 8. TIM3 with Z set, which pends TIM2: TIM2 tail-chains and sees the
     * same frame */
    __asm volatile("msr apsr_nzcvq, %0\n str %1, [%2]\n isb" ::"r"(0x40000000u), "r"(TIM3_IRQ),
                   "r"(&NVIC_STIR)
                   : "memory", "cc");
    /* 9. stack realignment: bit 9 and the SP restored, with STKALIGN from
     * an SP of 8n+4 and 8n, and without STKALIGN from 8n+4 */
    SCB_CCR |= CCR_STKALIGN;
    svc_at(4);
    svc_at(0);
    SCB_CCR &= ~CCR_STKALIGN;
    svc_at(4);
    /* 10. a return to a frame with T clear: INVSTATE at the return address */
    clear_thumb = 1;
    recover_to = (uint32_t)after_invstate;
    __asm volatile("msr apsr_nzcvq, %0\n svc #0\n"
                   ".global at_invstate\nat_invstate: nop\n"
                   ".global after_invstate\nafter_invstate: nop\n" ::"r"(0x20000000u)
                   : "memory", "cc");
    probe_finish();
}
