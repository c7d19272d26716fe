/*
 * The independent watchdog: reloaded in time it stays quiet; left alone it
 * resets the chip, and RCC_CSR says so. The program counts its boots in RAM
 * above the stack, which neither the start-up nor the stack touches and a
 * system reset keeps.
 *
 * Timeout: LSI 40 kHz / 4, RLR = 49: 50 ticks of 100 us, 5 ms.
 */
#include "probe.h"

#define RCC_CSR REG32(0x40021024)
#define IWDG_KR REG32(0x40003000)
#define IWDG_PR REG32(0x40003004)
#define IWDG_RLR REG32(0x40003008)
#define IWDG_SR REG32(0x4000300C)

#define BOOTS REG32(0x2000FFF0)   /* 0x1D60000n: n boots so far */
#define RELOADS REG32(0x2000FFF4) /* reloads made before the reset */
#define MAGIC 0x1D600000u

static void delay(volatile uint32_t n) {
    while (n--) {
    }
}

/* Called when the program stops reloading (the host test stops here). */
__attribute__((noinline)) void reloads_stopped(void) {
    __asm volatile("" ::: "memory");
}

int main(void) {
    const uint32_t csr = RCC_CSR;
    RCC_CSR = 1u << 24; /* RMVF */
    if ((BOOTS & 0xFFFFFFF0u) != MAGIC) {
        BOOTS = MAGIC | 1u;
        RELOADS = 0;
        IWDG_KR = 0x5555; /* open PR and RLR */
        IWDG_PR = 0;
        IWDG_RLR = 49;
        while (IWDG_SR != 0) { /* PVU, RVU: crossing into the LSI domain */
        }
        IWDG_KR = 0xAAAA;
        IWDG_KR = 0xCCCC; /* start */
        for (int i = 0; i < 40; ++i) {
            delay(400); /* well under 5 ms */
            IWDG_KR = 0xAAAA;
            RELOADS = RELOADS + 1;
        }
        reloads_stopped();
        for (;;) {
        }
    }
    BOOTS = BOOTS + 1;
    probe_note(BOOTS & 0xF);
    probe_note(RELOADS);
    probe_note(csr >> 24);
    probe_finish();
}
