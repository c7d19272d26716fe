/*
 * The 1 MB SRAM on FSMC bank 1 region 3 (NE3): set up as an asynchronous
 * 16-bit SRAM in mode 1, then written and read with 8-, 16- and 32-bit
 * accesses. The byte lanes must let a byte store change only its byte; the
 * 19 address lines must each select their own cell and the part repeat
 * after 1 MB.
 */
#include "fsmc_pins.h"

#define SRAM_BASE 0x68000000u
#define SRAM16(offset) REG16(SRAM_BASE + (offset))
#define SRAM32(offset) REG32(SRAM_BASE + (offset))
#define SRAM8(offset) REG8(SRAM_BASE + (offset))

int main(void) {
    fsmc_pins_init();
    FSMC_BTR(3) = BTR(0, 2);
    FSMC_BCR(3) = BCR_MWID_16 | BCR_WREN | BCR_MBKEN; /* SRAM, not multiplexed */

    /* Two half-words read back as one word, low half first. */
    SRAM16(0) = 0x1234;
    SRAM16(2) = 0xABCD;
    probe_note(SRAM32(0));

    /* A word read back byte by byte. */
    SRAM32(0x10) = 0xDEADBEEFu;
    probe_note(SRAM8(0x10) | (SRAM8(0x11) << 8) | (SRAM8(0x12) << 16) |
               ((uint32_t)SRAM8(0x13) << 24));

    /* Byte stores under the byte lanes. */
    SRAM16(0x20) = 0xFFFF;
    SRAM8(0x21) = 0x5A;
    SRAM16(0x22) = 0xFFFF;
    SRAM8(0x22) = 0xA5;
    probe_note(SRAM32(0x20));

    /* Every address line: half-word 2^k holds k. */
    for (unsigned k = 0; k < 19; ++k)
        SRAM16(2u << k) = (uint16_t)(0x100 + k);
    uint32_t bad = 0;
    for (unsigned k = 0; k < 19; ++k)
        if (SRAM16(2u << k) != 0x100 + k)
            bad |= 1u << k;
    probe_note(bad);
    /* A19 is not connected: 1 MB further is the same cell. */
    probe_note(SRAM16(0x100000 + (2u << 5)));

    /* A block of words with an address-dependent pattern. */
    for (uint32_t i = 0; i < 256; ++i)
        SRAM32(0x8000 + 4 * i) = i * 0x01010101u ^ 0xA5A55A5Au;
    uint32_t errors = 0;
    for (uint32_t i = 0; i < 256; ++i)
        if (SRAM32(0x8000 + 4 * i) != (i * 0x01010101u ^ 0xA5A55A5Au))
            ++errors;
    probe_note(errors);
    probe_finish();
}
