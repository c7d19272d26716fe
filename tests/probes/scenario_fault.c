/*
 * A program that runs for a while and then faults: it counts passes of a
 * loop in RAM (a variable a debugger or a scenario can read), and after
 * about 50 ms at the reset clock (8 MHz HSI) reads an address where the
 * chip has nothing. The bus fault escalates to HardFault (BusFault is not
 * enabled), whose handler spins: the core is stuck there, as firmware with
 * such a bug stops on the chip.
 */
#include "probe.h"

volatile uint32_t fault_passes;

void HardFault_Handler(void) {
    for (;;) {
    }
}

int main(void) {
    /* About 5 cycles a pass: 80000 passes is 50 ms at 8 MHz. */
    for (fault_passes = 0; fault_passes < 80000u; ++fault_passes) {
    }
    (void)REG32(0x30000000);
    for (;;) {
    }
}
