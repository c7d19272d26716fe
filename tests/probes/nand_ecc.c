/*
 * The NAND flash on FSMC bank 2 as a NAND driver uses it: the bank set up
 * for the board's x8 part, READ ID, block erase, page program with the
 * FSMC's ECC over the 512 data bytes stored in the spare area, page read
 * with the ECC computed again, and a page whose data differ from its stored
 * ECC in one bit, which the syndrome locates. Ready/busy is polled on PG6
 * (INT2); its rising edge also raises the FSMC interrupt (IREN). The last
 * read uses the wait feature (PWAITEN): no polling, the FSMC holds the read
 * until the part is ready.
 *
 * Log: maker and device code, then per erase/program: PG6 seen low (1) and
 * the status (C0h: ready, not protected, no failure); the written page's
 * errors read back, the ECCs read equal to the written one and the stored
 * one (1, 1), the spare area read through pointer C equal (1), the
 * corrupted page's syndrome as byte * 8 + bit, the erased page's non-FFh
 * bytes, the waited read's errors, and FSMC interrupts > 0.
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define GPIOG_CRL REG32(0x40012000)
#define GPIOG_IDR REG32(0x40012008)
#define GPIOG_ODR REG32(0x4001200C)

#define FSMC_PCR2 REG32(0xA0000060)
#define FSMC_SR2 REG32(0xA0000064)
#define FSMC_PMEM2 REG32(0xA0000068)
#define FSMC_PATT2 REG32(0xA000006C)
#define FSMC_ECCR2 REG32(0xA0000074)
#define PCR_PWAITEN (1u << 1)
#define PCR_PBKEN (1u << 2)
#define PCR_PTYP_NAND (1u << 3)
#define PCR_ECCEN (1u << 6)
#define PCR_ECCPS_512 (1u << 17)

#define NAND_DATA REG8(0x70000000)
#define NAND_CMD REG8(0x70010000)
#define NAND_ADDR REG8(0x70020000)
#define FSMC_IRQ 48

static volatile uint32_t interrupts;

void FSMC_IRQHandler(void) {
    FSMC_SR2 &= ~1u; /* IRS */
    interrupts = interrupts + 1;
}

static int ready(void) {
    return (GPIOG_IDR >> 6) & 1;
}

/* Waits for R/B# high; notes whether it was seen low, then the status. */
static void wait_and_status(void) {
    uint32_t low = 0;
    while (!ready())
        low = 1;
    probe_note(low);
    NAND_CMD = 0x70;
    probe_note(NAND_DATA);
}

static void page_address(uint32_t page, uint32_t column) {
    NAND_ADDR = (uint8_t)column;
    NAND_ADDR = (uint8_t)page;
    NAND_ADDR = (uint8_t)(page >> 8);
    NAND_ADDR = (uint8_t)(page >> 16);
}

static void erase(uint32_t page) {
    NAND_CMD = 0x60;
    NAND_ADDR = (uint8_t)page;
    NAND_ADDR = (uint8_t)(page >> 8);
    NAND_ADDR = (uint8_t)(page >> 16);
    NAND_CMD = 0xD0;
    wait_and_status();
}

static uint8_t pattern(uint32_t i) {
    return (uint8_t)(i * 7 + (i >> 8) * 13 + 3);
}

/* Programs `page` with the pattern (bit `flip` of the data cleared, or
 * none) and the spare area holding `ecc` if given, else the ECC just
 * computed; returns the computed ECC. */
static uint32_t program(uint32_t page, int flip, const uint32_t* ecc_given) {
    FSMC_PCR2 |= PCR_ECCEN;
    NAND_CMD = 0x00;
    NAND_CMD = 0x80;
    page_address(page, 0);
    for (uint32_t i = 0; i < 512; ++i) {
        uint8_t b = pattern(i);
        if (flip >= 0 && (uint32_t)flip / 8 == i)
            b &= (uint8_t) ~(1u << (flip % 8));
        NAND_DATA = b;
    }
    const uint32_t computed = FSMC_ECCR2;
    FSMC_PCR2 &= ~PCR_ECCEN;
    const uint32_t ecc = ecc_given ? *ecc_given : computed;
    for (uint32_t i = 0; i < 16; ++i)
        NAND_DATA = i < 4 ? (uint8_t)(ecc >> (8 * i)) : 0xA0 + i;
    NAND_CMD = 0x10;
    wait_and_status();
    return computed;
}

static uint8_t buffer[528];

/* Reads a whole page with the ECC on over its data; returns the ECC. */
static uint32_t read_page(uint32_t page, int poll) {
    FSMC_PCR2 |= PCR_ECCEN;
    NAND_CMD = 0x00;
    page_address(page, 0);
    if (poll)
        while (!ready()) {
        }
    for (uint32_t i = 0; i < 528; ++i)
        buffer[i] = NAND_DATA;
    const uint32_t ecc = FSMC_ECCR2;
    FSMC_PCR2 &= ~PCR_ECCEN;
    return ecc;
}

static uint32_t data_errors(void) {
    uint32_t errors = 0;
    for (uint32_t i = 0; i < 512; ++i)
        errors += buffer[i] != pattern(i);
    return errors;
}

static uint32_t stored_ecc(void) {
    return buffer[512] | (buffer[513] << 8) | (buffer[514] << 16) | ((uint32_t)buffer[515] << 24);
}

int main(void) {
    RCC_AHBENR |= 1u << 8;                                /* FSMC */
    RCC_APB2ENR |= 1u << 8;                               /* GPIOG */
    GPIOG_CRL = (GPIOG_CRL & ~0x0F000000u) | 0x08000000u; /* PG6: input, pull-up */
    GPIOG_ODR |= 1u << 6;
    FSMC_PMEM2 = 0x01020301u; /* MEMHIZ 1, MEMHOLD 2, MEMWAIT 3, MEMSET 1 */
    FSMC_PATT2 = 0x01020301u;
    FSMC_PCR2 = PCR_PBKEN | PCR_PTYP_NAND | PCR_ECCPS_512 | (1u << 9) | (1u << 13);
    FSMC_SR2 = 1u << 3; /* IREN: the rising edge of R/B# */
    NVIC_ISER(FSMC_IRQ / 32) = 1u << (FSMC_IRQ % 32);

    NAND_CMD = 0x90;
    NAND_ADDR = 0x00;
    const uint32_t maker = NAND_DATA;
    const uint32_t device = NAND_DATA;
    probe_note(maker);
    probe_note(device);

    const uint32_t page = 10 * 32; /* block 10, page 0 */
    erase(page);
    const uint32_t written = program(page, -1, 0);
    program(page + 1, 8 * 100 + 5, &written); /* byte 100, bit 5 differs from the ECC */

    uint32_t ecc = read_page(page, 1);
    probe_note(data_errors());
    probe_note(ecc == written);
    probe_note(stored_ecc() == written);

    /* The spare area alone, through pointer C. */
    NAND_CMD = 0x50;
    page_address(page, 0);
    while (!ready()) {
    }
    uint32_t same = 1;
    for (uint32_t i = 0; i < 16; ++i)
        same &= NAND_DATA == buffer[512 + i];
    NAND_CMD = 0x00;
    probe_note(same);

    /* One bit off: every pair of the syndrome has one bit set, and the odd
     * bits are the bit's address. */
    ecc = read_page(page + 1, 1);
    const uint32_t syndrome = ecc ^ stored_ecc();
    uint32_t location = 0;
    for (uint32_t k = 0; k < 12; ++k) {
        const uint32_t pair = (syndrome >> (2 * k)) & 3;
        if (pair != 1 && pair != 2)
            location = 0xFFFFFFFFu;
        else if (location != 0xFFFFFFFFu && pair == 2)
            location |= 1u << k;
    }
    probe_note(location);

    /* Block 11: programmed, erased, read back blank. */
    program(11 * 32, -1, 0);
    erase(11 * 32);
    read_page(11 * 32, 1);
    uint32_t not_blank = 0;
    for (uint32_t i = 0; i < 528; ++i)
        not_blank += buffer[i] != 0xFF;
    probe_note(not_blank);

    /* The wait feature: no polling of R/B#. */
    FSMC_PCR2 |= PCR_PWAITEN;
    read_page(page, 0);
    probe_note(data_errors());
    probe_note(interrupts > 0);
    probe_finish();
}
