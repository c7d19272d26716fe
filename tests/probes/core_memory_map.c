/*
 * The core's own memory map: bit-band aliases of SRAM and of a peripheral
 * register, the DWT cycle counter (only with TRCENA), the flash-size
 * register, the unique ID and the MCU's identity.
 */
#include "probe.h"

#define BITBAND_SRAM(addr, bit) REG32(0x22000000 + (((uint32_t)(addr)-0x20000000) * 32) + (bit)*4)
#define BITBAND_PERIPH(addr, bit) REG32(0x42000000 + (((uint32_t)(addr)-0x40000000) * 32) + (bit)*4)
#define RCC_APB2ENR 0x40021018u
#define GPIOF_CRL 0x40011C00u
#define GPIOF_ODR 0x40011C0Cu

volatile uint32_t word;

int main(void) {
    /* SRAM bit-band: set bit 5 and clear bit 0 of `word` */
    word = 0x1;
    BITBAND_SRAM(&word, 5) = 1;
    BITBAND_SRAM(&word, 0) = 0;
    probe_note(word);
    probe_note(BITBAND_SRAM(&word, 5));
    probe_note(BITBAND_SRAM(&word, 4));
    /* Peripheral bit-band: clock GPIOF (bit 7 of APB2ENR), light PF6 */
    BITBAND_PERIPH(RCC_APB2ENR, 7) = 1;
    REG32(GPIOF_CRL) = (REG32(GPIOF_CRL) & ~0x0F000000u) | 0x02000000u;
    BITBAND_PERIPH(GPIOF_ODR, 6) = 1;
    probe_note(REG32(GPIOF_ODR));
    /* DWT: CYCCNT does not count without TRCENA, counts with it */
    DWT_CYCCNT = 0;
    DWT_CTRL |= 1;
    probe_note(DWT_CYCCNT);
    DEMCR |= 1u << 24;
    __asm volatile("nop\n nop\n nop\n nop");
    probe_note(DWT_CYCCNT != 0);
    probe_note(DWT_CTRL >> 28); /* four comparators */
    /* Factory words */
    probe_note(REG16(0x1FFFF7E0));
    probe_note(REG32(0x1FFFF7E8));
    probe_note(REG32(0x1FFFF7EC));
    probe_note(REG32(0x1FFFF7F0));
    probe_note(REG32(0xE0042000)); /* DBGMCU_IDCODE */
    probe_note(REG32(0xE000ED00)); /* CPUID */
    probe_finish();
}
