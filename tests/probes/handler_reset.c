/*
 * A reset requested from inside an interrupt handler: the first SysTick
 * handler writes AIRCR.SYSRESETREQ and waits for the reset there, the way a
 * fatal-error handler reboots a product. The program starts again from the
 * reset vector in thread mode, with the handler never returned from; the
 * second boot finishes.
 */
#include "probe.h"

/* Above the stack, so that neither the start-up nor the stack touches it. */
#define BOOTS REG32(0x2000FFF0)

void SysTick_Handler(void) {
    SCB_AIRCR = 0x05FA0004u;
    for (;;) {
    }
}

int main(void) {
    if (BOOTS != 0x5EED0002u) {
        BOOTS = 0x5EED0002u;
        SYST_RVR = 8000 - 1; /* 1 ms at the 8 MHz HSI */
        SYST_CVR = 0;
        SYST_CSR = 7;
        for (;;) {
        }
    }
    probe_note(1);
    probe_finish();
}
