/*
 * The 16 MB NOR flash on FSMC bank 1 region 2 (NE2), driven the way a
 * NOR driver does it: read the identification and the CFI table, read what
 * was there before, program a word and poll DQ7 until it is done, erase a
 * block and poll the DQ6 toggle bit until it stops, then program a word
 * that stays (the host test finds it in the saved image).
 *
 * The part is x16: command addresses are half-word addresses, so the
 * unlock cycles go to byte offsets 0x555 * 2 and 0x2AA * 2.
 */
#include "fsmc_pins.h"

#define NOR_BASE 0x64000000u
#define NOR(word) REG16(NOR_BASE + 2u * (word))
#define BLOCK_WORDS 0x10000u /* 128 KB */

static void nor_unlock(void) {
    NOR(0x555) = 0xAA;
    NOR(0x2AA) = 0x55;
}

static void nor_reset(void) {
    NOR(0) = 0xF0;
}

/* DQ7 data polling: the part reads the complement of the data's bit 7
 * until the program ends; DQ5 tells a failure. Returns the number of polls,
 * or 0 on a failure. */
static uint32_t nor_program(uint32_t word, uint16_t data) {
    nor_unlock();
    NOR(0x555) = 0xA0;
    NOR(word) = data;
    for (uint32_t polls = 1;; ++polls) {
        const uint16_t s = NOR(word);
        if ((s & 0x80) == (data & 0x80))
            return polls;
        if (s & 0x20) {
            if ((NOR(word) & 0x80) == (data & 0x80))
                return polls;
            nor_reset();
            return 0;
        }
    }
}

/* DQ6 toggles on every read while the erase runs. */
static uint32_t nor_erase_block(uint32_t word) {
    nor_unlock();
    NOR(0x555) = 0x80;
    nor_unlock();
    NOR(word) = 0x30;
    uint32_t polls = 0;
    uint16_t last = NOR(word);
    for (;;) {
        const uint16_t now = NOR(word);
        ++polls;
        if (((now ^ last) & 0x40) == 0)
            return polls;
        last = now;
    }
}

int main(void) {
    fsmc_pins_init();
    FSMC_BTR(2) = BTR(2, 5);
    FSMC_BCR(2) = BCR_MTYP_NOR | BCR_FACCEN | BCR_MWID_16 | BCR_WREN | BCR_MBKEN;

    /* Auto select: manufacturer and the three device code cycles. */
    nor_unlock();
    NOR(0x555) = 0x90;
    probe_note(NOR(0x00));
    probe_note(((uint32_t)NOR(0x01) << 16) | NOR(0x0E));
    probe_note(NOR(0x0F));
    nor_reset();

    /* CFI query. */
    NOR(0x55) = 0x98;
    probe_note(((uint32_t)(NOR(0x10) & 0xFF) << 16) | ((NOR(0x11) & 0xFF) << 8) |
               (NOR(0x12) & 0xFF));
    probe_note(1u << NOR(0x27));                               /* size */
    probe_note(((uint32_t)NOR(0x2E) << 8 | NOR(0x2D)) + 1);    /* blocks */
    probe_note(256u * ((uint32_t)NOR(0x30) << 8 | NOR(0x2F))); /* block size */
    nor_reset();

    /* What the image held before this run. */
    probe_note(NOR(0x80));

    /* Program, then erase the block again. */
    const uint32_t word = BLOCK_WORDS + 0x10;
    probe_note(nor_program(word, 0x1234) > 0);
    probe_note(NOR(word));
    probe_note(nor_erase_block(BLOCK_WORDS) > 1);
    probe_note(NOR(word));

    /* A word that stays. */
    nor_program(2 * BLOCK_WORDS, 0xC0DE);
    probe_note(NOR(2 * BLOCK_WORDS));
    probe_finish();
}
