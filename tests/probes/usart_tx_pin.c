/*
 * A program that watches its own serial line: USART1 at 115200 baud from
 * the 72 MHz clock tree (625 core cycles a bit), TX on PA9 in
 * alternate-function push-pull, read back through GPIOA_IDR, as firmware
 * does to check its wiring or to time its own frames. The port's input
 * stage samples the pin whatever drives it (RM0008, "Alternate function
 * configuration"), so IDR shows the frame bit by bit.
 *
 * Notes, in core cycles from the cycle counter: how long the line stays low
 * for 0xF0 (start bit and four 0 data bits: 5 bits, 3125 cycles) and for a
 * break (start, data and stop positions: 10 bits, 6250 cycles).
 */
#include "probe.h"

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

#define CR1_UE (1u << 13)
#define CR1_TE (1u << 3)
#define CR1_SBK (1u << 0)
#define SR_TC (1u << 6)
#define TX_PIN (1u << 9)

static void clock_72mhz(void) {
    RCC_CR |= 1u << 16;              /* HSEON */
    while (!(RCC_CR & (1u << 17))) { /* HSERDY */
    }
    FLASH_ACR = 0x12; /* prefetch on, two wait states */
    RCC_CFGR = (RCC_CFGR & ~0x003F0700u) | (1u << 16) | (7u << 18) | (4u << 8);
    RCC_CR |= 1u << 24;              /* PLLON */
    while (!(RCC_CR & (1u << 25))) { /* PLLRDY */
    }
    RCC_CFGR = (RCC_CFGR & ~3u) | 2u; /* SYSCLK = PLL */
    while ((RCC_CFGR & 0xCu) != 0x8u) {
    }
}

/* Cycles from the line's next falling edge to its rising edge. */
static uint32_t low_time(void) {
    while (GPIOA_IDR & TX_PIN) {
    }
    const uint32_t fell = DWT_CYCCNT;
    while (!(GPIOA_IDR & TX_PIN)) {
    }
    return DWT_CYCCNT - fell;
}

int main(void) {
    clock_72mhz();
    DEMCR |= 1u << 24;                                 /* TRCENA */
    DWT_CTRL |= 1u;                                    /* CYCCNTENA */
    RCC_APB2ENR |= (1u << 14) | (1u << 2) | (1u << 0); /* USART1, GPIOA, AFIO */
    GPIOA_CRH = (GPIOA_CRH & ~0xF0u) | 0xB0u;          /* PA9 AF push-pull */
    USART1_BRR = 0x271;
    USART1_CR1 = CR1_UE | CR1_TE; /* an idle frame first, high throughout */
    USART1_DR = 0xF0;
    probe_note(low_time());
    while (!(USART1_SR & SR_TC)) {
    }
    USART1_CR1 = CR1_UE | CR1_TE | CR1_SBK;
    probe_note(low_time());
    probe_finish();
}
