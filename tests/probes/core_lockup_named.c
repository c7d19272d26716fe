/*
 * A fault handler of the program's own that never returns: it calls a
 * function that spins. Nothing can preempt a HardFault, so the core is
 * stuck there for good.
 */
#include "probe.h"

__attribute__((noinline)) void report_and_halt(void) {
    for (;;) {
    }
}

void HardFault_Handler(void) {
    probe_note(0xFA);
    report_and_halt();
}

int main(void) {
    probe_note(1);
    REG32(0x50000000) = 1; /* a store nobody answers: BusFault -> HardFault */
    probe_note(2);
    for (;;) {
    }
}
