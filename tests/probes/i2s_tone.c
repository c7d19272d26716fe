/*
 * A tone on the board's audio output: I2S2 in master transmit, Philips
 * standard, 16-bit stereo, clocked from SYSCLK = 72 MHz (HSE 8 MHz x 9 by
 * the PLL) with MCLK out: Fs = 72 MHz / (256 x (2 x 3 + 0)) = 46875 Hz.
 * DMA1 channel 5 feeds SPI2_TX from a circular table of 48 frames: the left
 * channel a sine of Fs / 48 (976.6 Hz), the right one of twice that.
 */
#include "probe.h"

#define RCC_CR REG32(0x40021000)
#define RCC_CFGR REG32(0x40021004)
#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define FLASH_ACR REG32(0x40022000)
#define GPIOB_CRH REG32(0x40010C04)
#define GPIOC_CRL REG32(0x40011000)
#define SPI2_CR2 REG32(0x40003804)
#define SPI2_SR REG32(0x40003808)
#define SPI2_DR_ADDR 0x4000380Cu
#define SPI2_I2SCFGR REG32(0x4000381C)
#define SPI2_I2SPR REG32(0x40003820)
#define DMA1_CCR5 REG32(0x40020058)
#define DMA1_CNDTR5 REG32(0x4002005C)
#define DMA1_CPAR5 REG32(0x40020060)
#define DMA1_CMAR5 REG32(0x40020064)

#define FRAMES 48
static int16_t table[2 * FRAMES];

static void clock_72mhz(void) {
    RCC_CR |= 1u << 16; /* HSEON */
    while (!(RCC_CR & (1u << 17))) {
    }
    FLASH_ACR = 0x12;                               /* prefetch, 2 wait states */
    RCC_CFGR = (1u << 16) | (7u << 18) | (4u << 8); /* PLL from HSE x9, PCLK1 = /2 */
    RCC_CR |= 1u << 24;                             /* PLLON */
    while (!(RCC_CR & (1u << 25))) {
    }
    RCC_CFGR |= 2u; /* SYSCLK = PLL */
    while ((RCC_CFGR & (3u << 2)) != (2u << 2)) {
    }
}

/* sin(2 pi n / 48) by the recurrence s[n] = 2 cos(w) s[n-1] - s[n-2]. */
static void make_table(void) {
    const float c = 0.991444861f;       /* cos(2 pi / 48) */
    float s0 = 0.0f, s1 = 0.130526192f; /* sin(0), sin(2 pi / 48) */
    float sine[FRAMES];
    for (int n = 0; n < FRAMES; ++n) {
        sine[n] = s0;
        const float s2 = 2.0f * c * s1 - s0;
        s0 = s1;
        s1 = s2;
    }
    for (int n = 0; n < FRAMES; ++n) {
        table[2 * n] = (int16_t)(sine[n] * 16000.0f);
        table[2 * n + 1] = (int16_t)(sine[(2 * n) % FRAMES] * 8000.0f);
    }
}

int main(void) {
    clock_72mhz();
    make_table();
    RCC_AHBENR |= 1u << 0;                /* DMA1 */
    RCC_APB2ENR |= (1u << 3) | (1u << 4); /* IOPB, IOPC */
    RCC_APB1ENR |= 1u << 14;              /* SPI2 */
    /* PB12 WS, PB13 CK, PB15 SD, PC6 MCK: alternate-function push-pull. */
    GPIOB_CRH = (GPIOB_CRH & ~0xF0FF0000u) | 0xB0BB0000u;
    GPIOC_CRL = (GPIOC_CRL & ~0x0F000000u) | 0x0B000000u;

    SPI2_I2SPR = (1u << 9) | 3;            /* MCKOE, I2SDIV 3 */
    SPI2_I2SCFGR = (1u << 11) | (2u << 8); /* I2S, master transmit, Philips 16 */
    DMA1_CPAR5 = SPI2_DR_ADDR;
    DMA1_CMAR5 = (uint32_t)table;
    DMA1_CNDTR5 = 2 * FRAMES;
    /* memory to peripheral, circular, memory increment, 16-bit both sides */
    DMA1_CCR5 = (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8) | (1u << 10) | 1u;
    SPI2_CR2 = 1u << 1;       /* TXDMAEN */
    SPI2_I2SCFGR |= 1u << 10; /* I2SE */
    probe_note(SPI2_SR);
    probe_finish();
}
