/*
 * The window watchdog. First boot: activated with the early-wakeup
 * interrupt, the handler refreshes it at 0x40 twice and lets it run out the
 * third time. Second boot: a refresh while the counter is above the window
 * resets at once. Third boot: report. RAM above the stack keeps what each
 * boot saw across the resets.
 *
 * PCLK1 = 8 MHz (HSI), WDGTB = 0: one counter step every 4096 cycles, 512 us.
 */
#include "probe.h"

#define RCC_APB1ENR REG32(0x4002101C)
#define RCC_CSR REG32(0x40021024)
#define WWDG_CR REG32(0x40002C00)
#define WWDG_CFR REG32(0x40002C04)
#define WWDG_SR REG32(0x40002C08)

#define BOOTS REG32(0x2000FFE0)  /* 0x3D60000n: n boots so far */
#define EWIS REG32(0x2000FFE4)   /* early-wakeup interrupts taken */
#define AT_EWI REG32(0x2000FFE8) /* the counter in the last one */
#define CSR2 REG32(0x2000FFEC)   /* RCC_CSR at the second boot */
#define MAGIC 0x3D600000u

#define WDGA (1u << 7)
#define EWI (1u << 9)

void WWDG_IRQHandler(void) {
    AT_EWI = WWDG_CR & 0x7F;
    EWIS = EWIS + 1;
    WWDG_SR = 0; /* EWIF */
    if (EWIS < 3)
        WWDG_CR = 0x7F; /* refresh: at 0x40 we are inside the window */
}

int main(void) {
    const uint32_t csr = RCC_CSR;
    RCC_CSR = 1u << 24;      /* RMVF */
    RCC_APB1ENR |= 1u << 11; /* WWDG clock */
    if ((BOOTS & 0xFFFFFFF0u) != MAGIC) {
        BOOTS = MAGIC | 1u;
        EWIS = 0;
        AT_EWI = 0;
        WWDG_CFR = EWI | 0x7F;  /* W = 0x7F: refreshes allowed at any time */
        NVIC_ISER(0) = 1u << 0; /* WWDG */
        WWDG_CR = WDGA | 0x7F;
        for (;;) {
        }
    }
    if ((BOOTS & 0xF) == 1) {
        BOOTS = MAGIC | 2u;
        CSR2 = csr;
        WWDG_CFR = 0x50;       /* W = 0x50 */
        WWDG_CR = WDGA | 0x7F; /* activating is not a refresh */
        WWDG_CR = 0x7F;        /* a refresh at 0x7F, above the window */
        for (;;) {
        }
    }
    probe_note(EWIS);
    probe_note(AT_EWI);
    probe_note(CSR2 >> 24);
    probe_note(csr >> 24);
    probe_finish();
}
