/*
 * A two-byte read of the temperature sensor's temperature register on I2C1,
 * polled, with the reference manual's procedure for two bytes: POS and ACK
 * set before the address, ACK cleared once ADDR is cleared, then BTF (both
 * bytes held: one in DR, one in the shift register), STOP, and DR read twice.
 *
 * The sensor answers at 7-bit address 0x48 (0x90 write, 0x91 read) on PB6
 * (SCL) and PB7 (SDA). PB7 is also the FSMC's NADV: the FSMC clock stays off.
 * The core runs from the HSI (8 MHz), PCLK1 = 8 MHz, 100 kHz standard mode.
 *
 * Log: the two bytes, then SR1 and SR2 once the bus is free again; an error
 * code (0xE000 | step) if a flag never comes.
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
#define CR1_POS (1u << 11)
#define SR1_SB (1u << 0)
#define SR1_ADDR (1u << 1)
#define SR1_BTF (1u << 2)
#define SR1_TXE (1u << 7)
#define SR2_BUSY (1u << 1)

static int wait_sr1(uint32_t bits, uint32_t step) {
    for (uint32_t n = 0; n < 100000; ++n)
        if (I2C1_SR1 & bits)
            return 1;
    probe_note(0xE000u | step);
    probe_finish();
    return 0;
}

int main(void) {
    RCC_APB2ENR |= 1u << 3;  /* IOPBEN */
    RCC_APB1ENR |= 1u << 21; /* I2C1EN */
    /* PB6, PB7: alternate-function open-drain, 50 MHz. */
    GPIOB_CRL = (GPIOB_CRL & 0x00FFFFFFu) | 0xFF000000u;

    I2C1_CR2 = 8;   /* FREQ: PCLK1 in MHz */
    I2C1_CCR = 40;  /* standard mode: 8 MHz / (2 x 40) = 100 kHz */
    I2C1_TRISE = 9; /* 1000 ns / 125 ns + 1 */
    I2C1_CR1 = CR1_PE;
    I2C1_CR1 |= CR1_ACK;

    /* Pointer register <- 0 (temperature). */
    I2C1_CR1 |= CR1_START;
    wait_sr1(SR1_SB, 1);
    I2C1_DR = 0x90;
    wait_sr1(SR1_ADDR, 2);
    (void)I2C1_SR2;
    I2C1_DR = 0x00;
    wait_sr1(SR1_BTF, 3);

    /* Two bytes back. */
    I2C1_CR1 |= CR1_POS | CR1_ACK;
    I2C1_CR1 |= CR1_START;
    wait_sr1(SR1_SB, 4);
    I2C1_DR = 0x91;
    wait_sr1(SR1_ADDR, 5);
    (void)I2C1_SR2;
    I2C1_CR1 &= ~CR1_ACK;
    wait_sr1(SR1_BTF, 6);
    I2C1_CR1 |= CR1_STOP;
    const uint32_t msb = I2C1_DR;
    const uint32_t lsb = I2C1_DR;
    I2C1_CR1 &= ~CR1_POS;
    probe_note(msb);
    probe_note(lsb);

    for (uint32_t n = 0; n < 100000 && (I2C1_SR2 & SR2_BUSY); ++n) {
    }
    probe_note(I2C1_SR1);
    probe_note(I2C1_SR2);
    probe_finish();
}
