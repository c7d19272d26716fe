/*
 * A software reset (AIRCR.SYSRESETREQ) starts the program again from the
 * reset vector with RAM kept and RCC_CSR telling why.
 */
#include "probe.h"

#define RCC_CSR REG32(0x40021024)
/* Above the stack, so that neither the start-up nor the stack touches it. */
#define BOOTS REG32(0x2000FFF0)

int main(void) {
    const uint32_t csr = RCC_CSR;
    if (BOOTS != 0x5EED0001u) {
        BOOTS = 0x5EED0001u;
        RCC_CSR = 1u << 24; /* RMVF: clear the power-on flags */
        SCB_AIRCR = 0x05FA0004u;
        for (;;) {
        }
    }
    probe_note(csr >> 24);
    probe_finish();
}
