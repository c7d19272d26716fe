/*
 * FSMC bank 1 pins of the STM32F103ZE as a board with 16-bit asynchronous
 * memories on NE2 and NE3 uses them: D0..D15, A0..A22, NOE, NWE, NBL0,
 * NBL1, NE2, NE3, every one alternate-function push-pull at 50 MHz
 * (RM0008, "FSMC pins"). Shared by the FSMC probes.
 */
#ifndef FSMC_PINS_H
#define FSMC_PINS_H

#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define RCC_AHBENR_FSMCEN (1u << 8)

#define GPIO_CR(port, pin) REG32((port) + ((pin) < 8 ? 0x00 : 0x04))
#define GPIOD_BASE 0x40011400u
#define GPIOE_BASE 0x40011800u
#define GPIOF_BASE 0x40011C00u
#define GPIOG_BASE 0x40012000u

#define FSMC_BCR(n) REG32(0xA0000000u + 8u * ((n)-1))
#define FSMC_BTR(n) REG32(0xA0000004u + 8u * ((n)-1))
#define BCR_MBKEN (1u << 0)
#define BCR_MTYP_NOR (2u << 2)
#define BCR_MWID_16 (1u << 4)
#define BCR_FACCEN (1u << 6)
#define BCR_WREN (1u << 12)
#define BTR(addset, datast) ((addset) | ((datast) << 8))

static inline void fsmc_af_pins(uint32_t port, uint32_t pins) {
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (!(pins & (1u << pin)))
            continue;
        const unsigned shift = 4 * (pin & 7);
        GPIO_CR(port, pin) = (GPIO_CR(port, pin) & ~(0xFu << shift)) | (0xBu << shift);
    }
}

static inline void fsmc_pins_init(void) {
    RCC_AHBENR |= RCC_AHBENR_FSMCEN;
    RCC_APB2ENR |= (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8); /* IOPD..IOPG */
    /* PD0,1,8..10,14,15 data; PD11..13 A16..A18; PD4 NOE; PD5 NWE */
    fsmc_af_pins(GPIOD_BASE, 0xFF33u);
    /* PE0 NBL0, PE1 NBL1, PE3..6 A19..A22, PE7..15 D4..D12 */
    fsmc_af_pins(GPIOE_BASE, 0xFFFBu);
    /* PF0..5 A0..A5, PF12..15 A6..A9 */
    fsmc_af_pins(GPIOF_BASE, 0xF03Fu);
    /* PG0..5 A10..A15, PG9 NE2, PG10 NE3 */
    fsmc_af_pins(GPIOG_BASE, 0x063Fu);
}

#endif
