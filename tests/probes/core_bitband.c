/*
 * Bit-band aliases behave as the direct access to their target would: each
 * case reads its target directly, then reads and writes it through the
 * peripheral bit-band alias (0x42000000 + offset * 32 + bit * 4), noting
 * what was read and, from the BusFault handler, every fault (CFSR and
 * BFAR when valid). A peripheral whose clock is off (SDIO, which an RTOS's
 * storage bring-up sets bits of) and a reserved address inside the
 * peripheral window read 0 and ignore writes, with no fault; past the
 * window, where nothing answers, the direct and the aliased load are
 * precise BusFaults (BFAR the address the core accessed) and the aliased
 * store an imprecise one.
 */
#include "probe.h"

#define SHCSR_BUSFAULTENA (1u << 17)
#define BITBAND(addr, bit) (0x42000000u + ((addr)-0x40000000u) * 32u + (bit)*4u)

void fault_c(uint32_t* frame) {
    const uint32_t cfsr = SCB_CFSR;
    probe_note(0xBF000000u | cfsr);
    if (cfsr & (1u << 15))
        probe_note(SCB_BFAR);
    SCB_CFSR = cfsr;
    if (!(cfsr & (1u << 10))) { /* precise: skip the load */
        const uint16_t hw = *(const uint16_t*)frame[6];
        frame[6] += (hw >> 11) >= 0x1D ? 4 : 2;
    }
}

__attribute__((naked)) void BusFault_Handler(void) {
    __asm volatile("mrs r0, msp\n"
                   "push {r0, lr}\n"
                   "bl fault_c\n"
                   "pop {r0, pc}\n");
}

static const uint32_t targets[] = {
    0x40018004, /* SDIO_CLKCR, bit 8 (CLKEN), its clock off */
    0x40003400, /* reserved, inside the peripheral window */
    0x40030000, /* past the peripheral window: nothing answers */
};

int main(void) {
    SCB_SHCSR = SHCSR_BUSFAULTENA;
    for (unsigned i = 0; i < sizeof targets / sizeof targets[0]; ++i) {
        const uint32_t t = targets[i];
        probe_note(0xCA5E0000u | i);
        uint32_t direct = 0xDEAD, aliased = 0xDEAD;
        __asm volatile("ldr %0, [%1]" : "+r"(direct) : "r"(t) : "memory");
        __asm volatile("ldr %0, [%1]" : "+r"(aliased) : "r"(BITBAND(t, 8)) : "memory");
        probe_note(direct);
        probe_note(aliased);
        __asm volatile("str %0, [%1]\n dsb\n isb" ::"r"(1u), "r"(BITBAND(t, 8)) : "memory");
    }
    probe_finish();
}
