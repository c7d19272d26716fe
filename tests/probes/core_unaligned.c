/*
 * Unaligned accesses on the Cortex-M3, by the ARMv7-M alignment rules: a single load or
 * store of a halfword or a word (LDR, LDRH, LDRSH, STR, STRH) may be
 * unaligned and works, unless CCR.UNALIGN_TRP is set; LDM, STM, PUSH, POP,
 * LDRD, STRD and the exclusive accesses must be aligned always (LDRD and STRD
 * to a word), and fault otherwise: UsageFault UNALIGNED, precise (the
 * stacked PC is the instruction's, nothing is written, the base register is
 * not written back).
 *
 * The handler notes CFSR and the stacked PC and goes on after the
 * instruction; after each case the program notes what the instruction left
 * in its base register and in memory.
 */
#include "probe.h"

#define SHCSR_USGFAULTENA (1u << 18)
#define CCR_UNALIGN_TRP (1u << 3)

volatile uint32_t buf[8] __attribute__((aligned(8)));

void fault_c(uint32_t* frame) {
    const uint32_t cfsr = SCB_CFSR;
    probe_note(cfsr);
    probe_note(frame[6]);
    SCB_CFSR = cfsr;
    const uint16_t hw = *(const uint16_t*)frame[6];
    frame[6] += (hw >> 11) >= 0x1D ? 4 : 2;
}

__attribute__((naked)) void UsageFault_Handler(void) {
    __asm volatile("mrs r0, msp\n"
                   "push {r0, lr}\n"
                   "bl fault_c\n"
                   "pop {r0, pc}\n");
}

static void fill(void) {
    for (int i = 0; i < 8; ++i)
        buf[i] = 0x11111111u * (uint32_t)(i + 1);
}

/* The base register after the case, as an offset into buf, and buf[0..3]
 * summed in a way that shows any byte written. */
static void note_after(uint32_t base) {
    probe_note(base - (uint32_t)buf);
    probe_note(buf[0] ^ (buf[1] << 1) ^ (buf[2] << 2) ^ (buf[3] << 3));
}

#define BASE(off) ((uint32_t)buf + (off))

__attribute__((noinline)) void strd_pass(uint32_t base, int last) {
    __asm volatile(".global at_strd_loop\nat_strd_loop: strd %1, %2, [%0], #8"
                   : "+r"(base)
                   : "r"(0x11111111u), "r"(0x22222222u)
                   : "memory");
    if (last)
        note_after(base);
}

int main(void) {
    SCB_SHCSR = SHCSR_USGFAULTENA;
    uint32_t base, a, b;

    /* Allowed: single loads and stores, LDRD/STRD on a word boundary. */
    fill();
    __asm volatile("ldr %0, [%1, #1]" : "=r"(a) : "r"(buf));
    probe_note(a);
    __asm volatile("ldrh %0, [%1, #3]" : "=r"(a) : "r"(buf));
    probe_note(a);
    __asm volatile("ldrsh %0, [%1, #7]" : "=r"(a) : "r"(buf));
    probe_note(a);
    __asm volatile("str %0, [%1, #5]\n strh %0, [%1, #11]" ::"r"(0xA5A5A5A5u), "r"(buf) : "memory");
    note_after(BASE(0));
    __asm volatile("ldrd %0, %1, [%2, #4]" : "=r"(a), "=r"(b) : "r"(buf));
    probe_note(a ^ b);
    __asm volatile("strd %0, %1, [%2, #12]" ::"r"(0x01020304u), "r"(0x05060708u), "r"(buf)
                   : "memory");
    probe_note(buf[3] ^ buf[4]);

    /* Always faulting: each leaves base and memory as they were. */
    fill();
    base = BASE(2);
    __asm volatile(".global at_ldm\nat_ldm: ldmia %0!, {r2, r3}"
                   : "+r"(base)::"r2", "r3", "memory");
    note_after(base);
    base = BASE(1);
    __asm volatile(".global at_stm\nat_stm: stmia %0!, {%1, %2}"
                   : "+r"(base)
                   : "r"(0xDEADBEEFu), "r"(0xCAFEF00Du)
                   : "memory");
    note_after(base);
    base = BASE(9);
    __asm volatile(".global at_stmdb\nat_stmdb: stmdb %0!, {%1, %2}"
                   : "+r"(base)
                   : "r"(0xDEADBEEFu), "r"(0xCAFEF00Du)
                   : "memory");
    note_after(base);
    base = BASE(2);
    __asm volatile(".global at_ldrd\nat_ldrd: ldrd r2, r3, [%0]" ::"r"(base) : "r2", "r3");
    note_after(base);
    base = BASE(1);
    __asm volatile(".global at_strd\nat_strd: strd %1, %2, [%0, #8]!"
                   : "+r"(base)
                   : "r"(0xDEADBEEFu), "r"(0xCAFEF00Du)
                   : "memory");
    note_after(base);
    base = BASE(2);
    __asm volatile(".global at_ldrex\nat_ldrex: ldrex r2, [%0]" ::"r"(base) : "r2");
    base = BASE(1);
    __asm volatile(".global at_strex\nat_strex: strex r2, %1, [%0]" ::"r"(base), "r"(0xDEADBEEFu)
                   : "r2", "memory");
    base = BASE(3);
    __asm volatile(".global at_ldrexh\nat_ldrexh: ldrexh r2, [%0]" ::"r"(base) : "r2");
    /* A STREX its IT block skips makes no access: no fault. */
    __asm volatile("movs r2, #1\n cmp r2, #0\n it eq\n strexeq r2, %1, [%0]" ::"r"(base),
                   "r"(0xDEADBEEFu)
                   : "r2", "cc", "memory");
    probe_note(0x5C);
    __asm volatile("clrex");
    note_after(BASE(0));

    /* The same from code that has run before, aligned: its last pass
     * faults, leaving the base and memory as they were. */
    for (int i = 0; i < 4; ++i)
        strd_pass(BASE(i == 3 ? 3 : 0), i == 3);

    /* With UNALIGN_TRP the single accesses fault too; bytes never do. */
    SCB_CCR |= CCR_UNALIGN_TRP;
    __asm volatile(".global at_ldrh_trp\nat_ldrh_trp: ldrh r2, [%0, #1]" ::"r"(buf) : "r2");
    __asm volatile(".global at_str_trp\nat_str_trp: str %1, [%0, #2]" ::"r"(buf), "r"(0u)
                   : "memory");
    __asm volatile("ldrb %0, [%1, #3]" : "=r"(a) : "r"(buf));
    SCB_CCR &= ~CCR_UNALIGN_TRP;
    probe_note(a);
    note_after(BASE(0));
    probe_note(0x600D);
    probe_finish();
}
