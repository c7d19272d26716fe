/*
 * The serial flash on SPI1 (PA5 SCK, PA6 MISO, PA7 MOSI; chip select PB2),
 * driven as a serial-flash driver does it: read the JEDEC ID, program a
 * page and poll the status register until the write is done, then read the
 * page back, once byte by byte and once by DMA (DMA1 channel 2 receives,
 * channel 3 sends the dummy bytes that clock the data in).
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define GPIOA_CRL REG32(0x40010800)
#define GPIOB_CRL REG32(0x40010C00)
#define GPIOB_BSRR REG32(0x40010C10)
#define GPIOB_BRR REG32(0x40010C14)

#define SPI1_CR1 REG32(0x40013000)
#define SPI1_CR2 REG32(0x40013004)
#define SPI1_SR REG32(0x40013008)
#define SPI1_DR REG32(0x4001300C)
#define SPI_SR_RXNE (1u << 0)
#define SPI_SR_TXE (1u << 1)
#define SPI_SR_BSY (1u << 7)

#define DMA1_ISR REG32(0x40020000)
#define DMA1_IFCR REG32(0x40020004)
#define DMA1_CCR(n) REG32(0x40020008 + 20 * ((n)-1))
#define DMA1_CNDTR(n) REG32(0x4002000C + 20 * ((n)-1))
#define DMA1_CPAR(n) REG32(0x40020010 + 20 * ((n)-1))
#define DMA1_CMAR(n) REG32(0x40020014 + 20 * ((n)-1))

#define PAGE 0x012300u
#define COUNT 16

static uint8_t xfer(uint8_t out) {
    while (!(SPI1_SR & SPI_SR_TXE)) {
    }
    SPI1_DR = out;
    while (!(SPI1_SR & SPI_SR_RXNE)) {
    }
    return (uint8_t)SPI1_DR;
}

static void cs_low(void) {
    GPIOB_BRR = 1u << 2;
}

static void cs_high(void) {
    while (SPI1_SR & SPI_SR_BSY) {
    }
    GPIOB_BSRR = 1u << 2;
}

static void command_address(uint8_t command, uint32_t address) {
    xfer(command);
    xfer((uint8_t)(address >> 16));
    xfer((uint8_t)(address >> 8));
    xfer((uint8_t)address);
}

static uint8_t pattern(unsigned i) {
    return (uint8_t)(0x3C ^ (i * 7));
}

static uint8_t rx_buffer[COUNT];
static const uint8_t dummy = 0xFF;

int main(void) {
    RCC_AHBENR |= 1u << 0;                               /* DMA1 */
    RCC_APB2ENR |= (1u << 2) | (1u << 3) | (1u << 12);   /* GPIOA, GPIOB, SPI1 */
    GPIOA_CRL = (GPIOA_CRL & 0x000FFFFFu) | 0xB4B00000u; /* PA5, PA7 AF push-pull; PA6 input */
    GPIOB_BSRR = 1u << 2;                                /* deselected before it drives */
    GPIOB_CRL = (GPIOB_CRL & ~0xF00u) | 0x300u;          /* PB2 push-pull output */
    /* Master, PCLK2 / 4, mode 3, software NSS held high. */
    SPI1_CR1 = (1u << 2) | (1u << 3) | (1u << 1) | (1u << 0) | (1u << 9) | (1u << 8);
    SPI1_CR1 |= 1u << 6; /* SPE */

    cs_low();
    xfer(0x9F);
    uint32_t id = 0;
    for (int i = 0; i < 3; ++i)
        id = (id << 8) | xfer(0);
    cs_high();
    probe_note(id);

    cs_low();
    xfer(0x06); /* write enable */
    cs_high();
    cs_low();
    command_address(0x02, PAGE);
    for (unsigned i = 0; i < COUNT; ++i)
        xfer(pattern(i));
    cs_high();

    /* Read status until WIP clears; note the first status and the polls. */
    cs_low();
    xfer(0x05);
    const uint8_t first = xfer(0);
    uint32_t polls = 1;
    while (xfer(0) & 1)
        ++polls;
    cs_high();
    probe_note(first);
    probe_note(polls > 1);

    cs_low();
    command_address(0x03, PAGE);
    uint32_t errors = 0;
    for (unsigned i = 0; i < COUNT; ++i)
        if (xfer(0) != pattern(i))
            ++errors;
    cs_high();
    probe_note(errors);

    /* The same page by DMA, after a fast read's address and dummy byte. */
    cs_low();
    command_address(0x0B, PAGE);
    xfer(0);
    DMA1_CPAR(2) = (uint32_t)&SPI1_DR;
    DMA1_CMAR(2) = (uint32_t)rx_buffer;
    DMA1_CNDTR(2) = COUNT;
    DMA1_CCR(2) = (1u << 7) | 1u; /* memory increment, peripheral to memory, on */
    DMA1_CPAR(3) = (uint32_t)&SPI1_DR;
    DMA1_CMAR(3) = (uint32_t)&dummy;
    DMA1_CNDTR(3) = COUNT;
    DMA1_CCR(3) = (1u << 4) | 1u;     /* memory to peripheral, fixed address, on */
    SPI1_CR2 = (1u << 0) | (1u << 1); /* RXDMAEN, TXDMAEN */
    while (!(DMA1_ISR & (1u << 5))) { /* TCIF2 */
    }
    cs_high();
    SPI1_CR2 = 0;
    errors = 0;
    for (unsigned i = 0; i < COUNT; ++i)
        if (rx_buffer[i] != pattern(i))
            ++errors;
    probe_note(errors);
    probe_finish();
}
