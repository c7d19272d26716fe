/*
 * Instruction fetches the default memory map refuses: a call to each
 * target in a table, with the fault handler noting the exception, CFSR,
 * HFSR and the stacked PC, and going on at the call's return address.
 * Execute-never regions (peripherals, devices, the system region where an
 * erased flash's 0xFFFFFFFF vector points) give MemManage IACCVIOL with
 * MMFAR not valid, escalated to HardFault while MemManage is disabled; an
 * executable address where nothing answers gives a BusFault IBUSERR.
 */
#include "probe.h"

#define SHCSR_MEMFAULTENA (1u << 16)
#define SHCSR_BUSFAULTENA (1u << 17)

void fault_c(uint32_t* frame) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    const uint32_t cfsr = SCB_CFSR, hfsr = SCB_HFSR;
    probe_note(ipsr);
    probe_note(cfsr);
    probe_note(hfsr);
    probe_note(frame[6]);
    SCB_CFSR = cfsr;
    SCB_HFSR = hfsr;
    frame[6] = frame[5] & ~1u; /* back to the caller */
    frame[7] |= 1u << 24;
}

__attribute__((naked)) void fault_entry(void) {
    __asm volatile("tst lr, #4\n"
                   "ite eq\n"
                   "mrseq r0, msp\n"
                   "mrsne r0, psp\n"
                   "push {r0, lr}\n"
                   "bl fault_c\n"
                   "pop {r0, pc}\n");
}

void HardFault_Handler(void) __attribute__((alias("fault_entry")));
void MemManage_Handler(void) __attribute__((alias("fault_entry")));
void BusFault_Handler(void) __attribute__((alias("fault_entry")));

static const uint32_t targets[] = {
    0xFFFFFFFF, /* an erased vector: the system region */
    0xE000E001, /* the System Control Space */
    0x40010001, /* a peripheral (AFIO) */
    0xA0000001, /* the FSMC registers (device) */
    0x00100001, /* code region, past the flash alias: nothing answers */
};

int main(void) {
    for (int enabled = 1; enabled >= 0; --enabled) {
        SCB_SHCSR = enabled ? SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA : 0;
        for (unsigned i = 0; i < sizeof targets / sizeof targets[0]; ++i)
            __asm volatile("blx %0" ::"r"(targets[i])
                           : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    }
    probe_finish();
}
