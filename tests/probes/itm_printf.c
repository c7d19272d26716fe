/*
 * printf over SWO as CMSIS's ITM_SendChar does it: a character goes to
 * stimulus port 0 only if the ITM and the port are enabled (by the debug
 * probe's set-up), after waiting for FIFOREADY. Then the program enables
 * port 1 itself, through the CoreSight lock, and sends a half-word there.
 */
#include "probe.h"

#define ITM_STIM8(n) REG8(0xE0000000 + 4 * (n))
#define ITM_STIM16(n) REG16(0xE0000000 + 4 * (n))
#define ITM_STIM32(n) REG32(0xE0000000 + 4 * (n))
#define ITM_TER REG32(0xE0000E00)
#define ITM_TCR REG32(0xE0000E80)
#define ITM_LAR REG32(0xE0000FB0)
#define ITM_LSR REG32(0xE0000FB4)

static void itm_putc(char c) {
    if ((DEMCR & (1u << 24)) && (ITM_TCR & 1) && (ITM_TER & 1)) {
        while (ITM_STIM32(0) == 0) {
        }
        ITM_STIM8(0) = (uint8_t)c;
    }
}

int main(void) {
    probe_note(DEMCR >> 24 & 1);
    probe_note(ITM_TCR & 1);
    for (const char* s = "itm says hi\n"; *s; ++s)
        itm_putc(*s);
    if (ITM_TCR & 1) {
        ITM_LAR = 0xC5ACCE55;
        probe_note(ITM_LSR);
        ITM_TER |= 1u << 1;
        ITM_STIM16(1) = 0x4241; /* "AB" */
    }
    probe_finish();
}
