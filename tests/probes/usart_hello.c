/*
 * Polled console output on USART1 at 115200 baud from the 72 MHz clock tree
 * (8 MHz crystal, PLL x9, APB2 = 72 MHz, APB1 = 36 MHz), with printf
 * retargeted to the port as most firmware does it. TX is PA9 in
 * alternate-function push-pull: the probe notes the pin's input level
 * before and after the transmitter is enabled (the USART drives it idle
 * high).
 */
#include "probe.h"

#include <stdio.h>

#define RCC_CR REG32(0x40021000)
#define RCC_CFGR REG32(0x40021004)
#define RCC_APB2ENR REG32(0x40021018)
#define FLASH_ACR REG32(0x40022000)
#define GPIOA_CRH REG32(0x40010804)
#define GPIOA_IDR REG32(0x40010808)
#define USART1_SR REG16(0x40013800)
#define USART1_DR REG16(0x40013804)
#define USART1_BRR REG16(0x40013808)
#define USART1_CR1 REG16(0x4001380C)

#define SR_TC (1u << 6)
#define SR_TXE (1u << 7)

static void clock_72mhz(void) {
    RCC_CR |= 1u << 16;              /* HSEON */
    while (!(RCC_CR & (1u << 17))) { /* HSERDY */
    }
    FLASH_ACR = 0x12; /* prefetch on, two wait states for 48..72 MHz */
    /* PLL from HSE x9, APB1 = HCLK / 2, APB2 = HCLK. */
    RCC_CFGR = (RCC_CFGR & ~0x003F0700u) | (1u << 16) | (7u << 18) | (4u << 8);
    RCC_CR |= 1u << 24;              /* PLLON */
    while (!(RCC_CR & (1u << 25))) { /* PLLRDY */
    }
    RCC_CFGR = (RCC_CFGR & ~3u) | 2u; /* SYSCLK = PLL */
    while ((RCC_CFGR & 0xCu) != 0x8u) {
    }
}

int _write(int fd, const char* buf, int len) {
    (void)fd;
    for (int i = 0; i < len; ++i) {
        while (!(USART1_SR & SR_TXE)) {
        }
        USART1_DR = (uint8_t)buf[i];
    }
    return len;
}

int main(void) {
    clock_72mhz();
    RCC_APB2ENR |= (1u << 14) | (1u << 2) | (1u << 0); /* USART1, GPIOA, AFIO */
    /* PA9 alternate-function push-pull 50 MHz, PA10 floating input. */
    GPIOA_CRH = (GPIOA_CRH & ~0xFF0u) | 0x4B0u;
    probe_note((GPIOA_IDR >> 9) & 1);
    USART1_BRR = 0x271;                  /* 72 MHz / 625 = 115200 */
    USART1_CR1 = (1u << 13) | (1u << 3); /* UE, TE */
    probe_note((GPIOA_IDR >> 9) & 1);
    printf("hello, world %d\n", 42);
    fflush(stdout);
    while (!(USART1_SR & SR_TC)) {
    }
    probe_finish();
}
