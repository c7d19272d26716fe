/*
 * An interrupt-driven read of the temperature sensor on I2C1: the event
 * handler runs the whole transaction - pointer 0 written, repeated START, and
 * three bytes read (the sensor repeats its two-byte register) with the
 * reference manual's EV7_1: when byte N-1 is in DR, ACK is cleared and STOP
 * set before it is read, so byte N is answered with a NACK.
 *
 * The handler notes each event it serves (1 SB, 2 ADDR, 3 TxE, 4 BTF,
 * 5 RxNE), then main notes the three bytes. The error handler notes 0xEE and
 * the SR1 it found.
 */
#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define GPIOB_CRL REG32(0x40010C00)
#define I2C1_CR1 REG32(0x40005400)
#define I2C1_CR2 REG32(0x40005404)
#define I2C1_DR REG32(0x40005410)
#define I2C1_SR1 REG32(0x40005414)
#define I2C1_SR2 REG32(0x40005418)
#define I2C1_CCR REG32(0x4000541C)
#define I2C1_TRISE REG32(0x40005420)

#define CR1_PE (1u << 0)
#define CR1_START (1u << 8)
#define CR1_STOP (1u << 9)
#define CR1_ACK (1u << 10)
#define CR2_ITERREN (1u << 8)
#define CR2_ITEVTEN (1u << 9)
#define CR2_ITBUFEN (1u << 10)
#define SR1_SB (1u << 0)
#define SR1_ADDR (1u << 1)
#define SR1_BTF (1u << 2)
#define SR1_RXNE (1u << 6)
#define SR1_TXE (1u << 7)
#define SR1_ERRORS 0xDF00u
#define I2C1_EV_IRQ 31
#define I2C1_ER_IRQ 32
#define COUNT 3

static volatile uint8_t rx[COUNT];
static volatile uint32_t received;
static volatile uint32_t reading; /* 0: pointer write phase, 1: read phase */
static volatile uint32_t done;

void I2C1_EV_IRQHandler(void) {
    const uint32_t sr1 = I2C1_SR1;
    if (sr1 & SR1_SB) {
        probe_note(1);
        I2C1_DR = reading ? 0x91 : 0x90;
    } else if (sr1 & SR1_ADDR) {
        probe_note(2);
        I2C1_CR2 |= CR2_ITBUFEN;
        (void)I2C1_SR2; /* SR1 then SR2: ADDR cleared */
    } else if (!reading && (sr1 & SR1_TXE) && (I2C1_CR2 & CR2_ITBUFEN)) {
        probe_note(3);
        I2C1_DR = 0x00;           /* pointer: temperature */
        I2C1_CR2 &= ~CR2_ITBUFEN; /* the rest is BTF's */
    } else if (!reading && (sr1 & SR1_BTF)) {
        /* BTF stays set (and the handler is entered again) until the
         * repeated START is on the wire. */
        probe_note(4);
        reading = 1;
        I2C1_CR1 |= CR1_START;
    } else if (sr1 & SR1_RXNE) {
        probe_note(5);
        if (received == COUNT - 2) {
            I2C1_CR1 &= ~CR1_ACK;
            I2C1_CR1 |= CR1_STOP;
        }
        rx[received] = (uint8_t)I2C1_DR;
        received = received + 1;
        if (received == COUNT) {
            I2C1_CR2 &= ~(CR2_ITEVTEN | CR2_ITBUFEN);
            done = 1;
        }
    }
}

void I2C1_ER_IRQHandler(void) {
    probe_note(0xEE);
    probe_note(I2C1_SR1);
    I2C1_SR1 = ~SR1_ERRORS;
    I2C1_CR1 |= CR1_STOP;
    I2C1_CR2 &= ~(CR2_ITEVTEN | CR2_ITBUFEN);
    done = 1;
}

int main(void) {
    RCC_APB2ENR |= 1u << 3;                              /* IOPBEN */
    RCC_APB1ENR |= 1u << 21;                             /* I2C1EN */
    GPIOB_CRL = (GPIOB_CRL & 0x00FFFFFFu) | 0xFF000000u; /* PB6, PB7 AF open-drain */

    I2C1_CR2 = 8 | CR2_ITERREN | CR2_ITEVTEN;
    I2C1_CCR = 40;
    I2C1_TRISE = 9;
    I2C1_CR1 = CR1_PE | CR1_ACK;
    NVIC_ISER(0) = (1u << I2C1_EV_IRQ);
    NVIC_ISER(1) = (1u << (I2C1_ER_IRQ - 32));

    I2C1_CR1 |= CR1_START;
    for (uint32_t n = 0; n < 1000000 && !done; ++n) {
    }
    for (uint32_t i = 0; i < received; ++i)
        probe_note(rx[i]);
    probe_finish();
}
