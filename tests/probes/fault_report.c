/*
 * A fault handler that prints its report and then spins, as most firmware
 * does: USART1 at 9600 baud from the 8 MHz HSI, polled on TXE. When the
 * handler reaches its loop the last two characters are still in the data
 * and the shift register; on the chip they leave the pin after the core
 * has stopped for good.
 */
#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define GPIOA_CRH REG32(0x40010804)
#define USART1_SR REG16(0x40013800)
#define USART1_DR REG16(0x40013804)
#define USART1_BRR REG16(0x40013808)
#define USART1_CR1 REG16(0x4001380C)

static void put(const char* s) {
    for (; *s; ++s) {
        while (!(USART1_SR & (1u << 7))) { /* TXE */
        }
        USART1_DR = (uint8_t)*s;
    }
}

void HardFault_Handler(void) {
    put("HardFault: CFSR ");
    const uint32_t cfsr = SCB_CFSR;
    char hex[11] = "0x00000000";
    for (int i = 0; i < 8; ++i)
        hex[9 - i] = "0123456789ABCDEF"[(cfsr >> (4 * i)) & 0xF];
    put(hex);
    put("\r\n");
    for (;;) {
    }
}

int main(void) {
    RCC_APB2ENR |= (1u << 14) | (1u << 2);    /* USART1, GPIOA */
    GPIOA_CRH = (GPIOA_CRH & ~0xF0u) | 0xB0u; /* PA9 alternate-function push-pull */
    USART1_BRR = 833;                         /* 8 MHz / 833 = 9604 baud */
    USART1_CR1 = (1u << 13) | (1u << 3);      /* UE, TE */
    put("boot\r\n");
    REG32(0x50000000) = 1; /* nothing answers: BusFault, escalated */
    for (;;) {
    }
}
