/*
 * Interrupt-driven reception on USART2 (PA2 TX, PA3 RX) at 9600 baud from
 * the 8 MHz HSI (APB1 = 8 MHz after reset): the receive interrupt echoes
 * every byte back and counts overruns; a newline ends the probe.
 */
#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define GPIOA_CRL REG32(0x40010800)
#define USART2_SR REG16(0x40004400)
#define USART2_DR REG16(0x40004404)
#define USART2_BRR REG16(0x40004408)
#define USART2_CR1 REG16(0x4000440C)

#define SR_ORE (1u << 3)
#define SR_RXNE (1u << 5)
#define SR_TC (1u << 6)
#define SR_TXE (1u << 7)
#define USART2_IRQ 38

static volatile uint32_t received;
static volatile uint32_t overruns;
static volatile uint32_t line_done;

void USART2_IRQHandler(void) {
    const uint32_t sr = USART2_SR;
    if (sr & SR_ORE)
        ++overruns;
    if (sr & (SR_RXNE | SR_ORE)) {
        const uint8_t c = (uint8_t)USART2_DR; /* SR then DR: clears ORE too */
        ++received;
        while (!(USART2_SR & SR_TXE)) {
        }
        /* TC of the byte before may come between the SR read and the DR
         * write (each echo ends one frame after it began, as the next byte
         * arrives): clear it, so that TC means this byte is out too. */
        USART2_SR = (uint16_t)~SR_TC;
        USART2_DR = c;
        if (c == '\n')
            line_done = 1;
    }
}

int main(void) {
    RCC_APB2ENR |= 1u << 2;  /* GPIOA */
    RCC_APB1ENR |= 1u << 17; /* USART2 */
    /* PA2 alternate-function push-pull 50 MHz, PA3 floating input. */
    GPIOA_CRL = (GPIOA_CRL & ~0xFF00u) | 0x4B00u;
    USART2_BRR = 0x341; /* 8 MHz / 833 = 9604 baud */
    /* UE, TE, RE, RXNEIE */
    USART2_CR1 = (1u << 13) | (1u << 3) | (1u << 2) | (1u << 5);
    NVIC_ISER(USART2_IRQ / 32) = 1u << (USART2_IRQ % 32);
    probe_note(1); /* ready */
    while (!line_done) {
    }
    while (!(USART2_SR & SR_TC)) {
    }
    probe_note(received);
    probe_note(overruns);
    probe_finish();
}
