/*
 * I2C2 (PB10 SCL, PB11 SDA) has nothing on its bus on this board: an address
 * is not acknowledged. The master sets AF and waits (holding SCL low) for
 * software to STOP; the error interrupt (ITERREN) reports it.
 *
 * Log: the SR1 the error handler found, SR1 and SR2 after it cleared AF and
 * asked for STOP, then SR2 once the bus is free; 0xE000 | step on a timeout.
 */
#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define GPIOB_CRH REG32(0x40010C04)
#define I2C2_CR1 REG32(0x40005800)
#define I2C2_CR2 REG32(0x40005804)
#define I2C2_DR REG32(0x40005810)
#define I2C2_SR1 REG32(0x40005814)
#define I2C2_SR2 REG32(0x40005818)
#define I2C2_CCR REG32(0x4000581C)
#define I2C2_TRISE REG32(0x40005820)

#define CR1_PE (1u << 0)
#define CR1_START (1u << 8)
#define CR1_STOP (1u << 9)
#define CR2_ITERREN (1u << 8)
#define SR1_SB (1u << 0)
#define SR1_AF (1u << 10)
#define SR2_BUSY (1u << 1)
#define I2C2_ER_IRQ 34

static volatile uint32_t failed;

void I2C2_ER_IRQHandler(void) {
    const uint32_t sr1 = I2C2_SR1;
    probe_note(sr1);
    if (sr1 & SR1_AF) {
        I2C2_CR1 |= CR1_STOP;
        I2C2_SR1 = ~SR1_AF; /* rc_w0 */
        failed = 1;
    }
}

int main(void) {
    RCC_APB2ENR |= 1u << 3;  /* IOPBEN */
    RCC_APB1ENR |= 1u << 22; /* I2C2EN */
    /* PB10, PB11: alternate-function open-drain, 50 MHz. */
    GPIOB_CRH = (GPIOB_CRH & 0xFFFF00FFu) | 0x0000FF00u;

    I2C2_CR2 = 8 | CR2_ITERREN;
    I2C2_CCR = 40;
    I2C2_TRISE = 9;
    I2C2_CR1 = CR1_PE;
    NVIC_ISER(1) = 1u << (I2C2_ER_IRQ - 32);

    I2C2_CR1 |= CR1_START;
    uint32_t n = 0;
    while (!(I2C2_SR1 & SR1_SB) && ++n < 100000) {
    }
    if (n >= 100000) {
        probe_note(0xE001);
        probe_finish();
    }
    I2C2_DR = 0x90;
    for (n = 0; n < 100000 && !failed; ++n) {
    }
    if (!failed) {
        probe_note(0xE002);
        probe_finish();
    }
    probe_note(I2C2_SR1);
    probe_note(I2C2_SR2);
    for (n = 0; n < 100000 && (I2C2_SR2 & SR2_BUSY); ++n) {
    }
    probe_note(I2C2_SR2);
    probe_finish();
}
