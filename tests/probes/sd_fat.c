/*
 * The microSD card on SDIO, brought up and used as a FAT driver does it: the
 * card-detect switch on PF11, identification at 400 kHz (CMD0, CMD8, ACMD41
 * until the card is ready, CMD2, CMD3), CSD (CMD9), selection (CMD7), SCR
 * by polling the FIFO (ACMD51), the 4-bit bus (ACMD6). Then, with DMA2
 * channel 4 moving the data, a FAT16 volume without partition table: the
 * boot sector (CMD17), the first root directory sectors in one transfer
 * (CMD18 + CMD12), the file HELLO.TXT's first sector; then a new file
 * PROBE.TXT of one 4-sector cluster written in one transfer (CMD25 + CMD12),
 * its FAT entry in both FATs and its directory entry (CMD24), each write
 * followed by CMD13 until the card is back in the transfer state.
 *
 * Log: PF11 (0: card in), CMD8's R7, the number of ACMD41 rounds > 1, the
 * OCR's CCS bit, the RCA != 0, the capacity in 512-byte blocks, SCR's first
 * word, bytes per sector, sectors per cluster, HELLO.TXT's size and the sum
 * of its first sector's bytes, PROBE.TXT's cluster, then 0 for every
 * transfer that ended in DATAEND (the STA error bits otherwise), and the
 * number of CMD13 polls that found the card still programming after a
 * write's DATAEND (the DPSM waits out the card's busy before it sets
 * DATAEND, so none).
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define GPIOC_CRH REG32(0x40011004)
#define GPIOD_CRL REG32(0x40011400)
#define GPIOF_CRH REG32(0x40011C04)
#define GPIOF_IDR REG32(0x40011C08)
#define GPIOF_ODR REG32(0x40011C0C)

#define SDIO_POWER REG32(0x40018000)
#define SDIO_CLKCR REG32(0x40018004)
#define SDIO_ARG REG32(0x40018008)
#define SDIO_CMD REG32(0x4001800C)
#define SDIO_RESP(n) REG32(0x40018014 + 4 * ((n)-1))
#define SDIO_DTIMER REG32(0x40018024)
#define SDIO_DLEN REG32(0x40018028)
#define SDIO_DCTRL REG32(0x4001802C)
#define SDIO_STA REG32(0x40018034)
#define SDIO_ICR REG32(0x40018038)
#define SDIO_FIFO_ADDR 0x40018080u
#define SDIO_FIFO REG32(SDIO_FIFO_ADDR)

#define STA_CCRCFAIL (1u << 0)
#define STA_DCRCFAIL (1u << 1)
#define STA_CTIMEOUT (1u << 2)
#define STA_DTIMEOUT (1u << 3)
#define STA_TXUNDERR (1u << 4)
#define STA_RXOVERR (1u << 5)
#define STA_CMDREND (1u << 6)
#define STA_CMDSENT (1u << 7)
#define STA_DATAEND (1u << 8)
#define STA_STBITERR (1u << 9)
#define STA_DBCKEND (1u << 10)
#define STA_RXDAVL (1u << 21)
#define STA_DATA_ERRORS (STA_DCRCFAIL | STA_DTIMEOUT | STA_TXUNDERR | STA_RXOVERR | STA_STBITERR)

#define DMA2_IFCR REG32(0x40020404)
#define DMA2_CCR4 REG32(0x40020408 + 0x14 * 3)
#define DMA2_CNDTR4 REG32(0x4002040C + 0x14 * 3)
#define DMA2_CPAR4 REG32(0x40020410 + 0x14 * 3)
#define DMA2_CMAR4 REG32(0x40020414 + 0x14 * 3)

enum { NO_RESPONSE = 0, SHORT = 1, LONG = 3 };

static uint32_t command(uint32_t index, uint32_t arg, uint32_t wait) {
    SDIO_ICR = 0x00C007FFu & ~(STA_DATA_ERRORS | STA_DATAEND | STA_DBCKEND);
    SDIO_ARG = arg;
    SDIO_CMD = index | (wait << 6) | (1u << 10);
    const uint32_t done =
        wait == NO_RESPONSE ? STA_CMDSENT : (STA_CMDREND | STA_CCRCFAIL | STA_CTIMEOUT);
    uint32_t sta;
    while (!((sta = SDIO_STA) & done)) {
    }
    return sta;
}

static uint32_t rca;
static uint32_t high_capacity;

static uint32_t app_command(uint32_t index, uint32_t arg, uint32_t wait) {
    command(55, rca << 16, SHORT);
    return command(index, arg, wait);
}

static uint32_t card_address(uint32_t block) {
    return high_capacity ? block : block * 512;
}

/* DMA2 channel 4 between the FIFO and `buffer`, `words` long. */
static void dma(void* buffer, uint32_t words, int to_card) {
    DMA2_CCR4 = 0;
    DMA2_IFCR = 0xFu << 12;
    DMA2_CPAR4 = SDIO_FIFO_ADDR;
    DMA2_CMAR4 = (uint32_t)buffer;
    DMA2_CNDTR4 = words;
    DMA2_CCR4 = (to_card ? (1u << 4) : 0) | (1u << 7) | (2u << 8) | (2u << 10) | (2u << 12) | 1u;
}

static uint32_t wait_data(void) {
    uint32_t sta;
    while (!((sta = SDIO_STA) & (STA_DATAEND | STA_DATA_ERRORS))) {
    }
    SDIO_ICR = 0x00C007FFu;
    return sta & STA_DATA_ERRORS;
}

static uint32_t write_polls;

/* CMD13 until the card is in tran with READY_FOR_DATA. */
static void wait_programmed(void) {
    for (;;) {
        command(13, rca << 16, SHORT);
        const uint32_t st = SDIO_RESP(1);
        if (((st >> 9) & 0xF) == 4 && (st & (1u << 8)))
            return;
        ++write_polls;
    }
}

static uint32_t read_blocks(uint32_t block, void* buffer, uint32_t count) {
    dma(buffer, count * 128, 0);
    SDIO_DTIMER = 0x00FFFFFF;
    SDIO_DLEN = count * 512;
    SDIO_DCTRL = (9u << 4) | (1u << 3) | (1u << 1) | 1u; /* 512-byte blocks, DMA, to host */
    command(count > 1 ? 18 : 17, card_address(block), SHORT);
    const uint32_t result = wait_data();
    if (count > 1)
        command(12, 0, SHORT);
    return result;
}

static uint32_t write_blocks(uint32_t block, const void* buffer, uint32_t count) {
    command(count > 1 ? 25 : 24, card_address(block), SHORT);
    dma((void*)buffer, count * 128, 1);
    SDIO_DTIMER = 0x00FFFFFF;
    SDIO_DLEN = count * 512;
    SDIO_DCTRL = (9u << 4) | (1u << 3) | 1u; /* 512-byte blocks, DMA, to card */
    const uint32_t result = wait_data();
    if (count > 1)
        command(12, 0, SHORT);
    wait_programmed();
    return result;
}

static uint8_t sector[512];
static uint8_t root[4 * 512];
static uint8_t cluster[4 * 512];

static uint32_t le16(const uint8_t* p) {
    return p[0] | ((uint32_t)p[1] << 8);
}
static uint32_t le32(const uint8_t* p) {
    return le16(p) | (le16(p + 2) << 16);
}

static int name_is(const uint8_t* entry, const char* name) {
    for (int i = 0; i < 11; ++i)
        if (entry[i] != (uint8_t)name[i])
            return 0;
    return 1;
}

int main(void) {
    RCC_AHBENR |= (1u << 10) | (1u << 1);                 /* SDIO, DMA2 */
    RCC_APB2ENR |= (1u << 4) | (1u << 5) | (1u << 7);     /* GPIOC, GPIOD, GPIOF */
    GPIOC_CRH = (GPIOC_CRH & ~0x000FFFFFu) | 0x000BBBBBu; /* PC8..12: D0..D3, CK */
    GPIOD_CRL = (GPIOD_CRL & ~0xF00u) | 0xB00u;           /* PD2: CMD */
    GPIOF_CRH = (GPIOF_CRH & ~0xF000u) | 0x8000u;         /* PF11: input, pull-up */
    GPIOF_ODR |= 1u << 11;
    probe_note((GPIOF_IDR >> 11) & 1);

    /* 8 MHz HCLK / (18 + 2) = 400 kHz for identification. */
    SDIO_POWER = 3;
    SDIO_CLKCR = (1u << 8) | 18;
    command(0, 0, NO_RESPONSE);
    command(8, 0x1AA, SHORT);
    probe_note(SDIO_RESP(1));
    uint32_t rounds = 0, ocr = 0;
    do {
        ++rounds;
        app_command(41, 0x40FF8000u, SHORT); /* HCS, 2.7..3.6 V; R3 has no CRC */
        ocr = SDIO_RESP(1);
    } while (!(ocr & (1u << 31)));
    probe_note(rounds > 1);
    high_capacity = (ocr >> 30) & 1;
    probe_note(high_capacity);
    command(2, 0, LONG);
    command(3, 0, SHORT);
    rca = SDIO_RESP(1) >> 16;
    probe_note(rca != 0);
    command(9, rca << 16, LONG);
    uint32_t blocks;
    if ((SDIO_RESP(1) >> 30) == 1) { /* CSD 2.0: C_SIZE bits 69:48 */
        const uint32_t c_size = ((SDIO_RESP(2) & 0x3F) << 16) | (SDIO_RESP(3) >> 16);
        blocks = (c_size + 1) * 1024;
    } else { /* CSD 1.0 */
        const uint32_t read_bl_len = (SDIO_RESP(2) >> 16) & 0xF;
        const uint32_t c_size = ((SDIO_RESP(2) & 0x3FF) << 2) | (SDIO_RESP(3) >> 30);
        const uint32_t mult = (SDIO_RESP(3) >> 15) & 7;
        blocks = ((c_size + 1) << (mult + 2)) << (read_bl_len - 9);
    }
    probe_note(blocks);
    command(7, rca << 16, SHORT);

    /* SCR: 8 bytes, read from the FIFO by the CPU. */
    SDIO_DTIMER = 0x00FFFFFF;
    SDIO_DLEN = 8;
    SDIO_DCTRL = (3u << 4) | (1u << 1) | 1u;
    app_command(51, 0, SHORT);
    uint32_t scr[2] = {0, 0}, n = 0, sta;
    while (!((sta = SDIO_STA) & (STA_DBCKEND | STA_DATA_ERRORS)))
        if ((sta & STA_RXDAVL) && n < 2)
            scr[n++] = SDIO_FIFO;
    while ((SDIO_STA & STA_RXDAVL) && n < 2)
        scr[n++] = SDIO_FIFO;
    SDIO_ICR = 0x00C007FFu;
    probe_note(scr[0]);

    app_command(6, 2, SHORT); /* 4-bit bus on the card, then on the host, at 4 MHz */
    SDIO_CLKCR = (1u << 8) | (1u << 11) | 0;
    command(16, 512, SHORT);

    probe_note(read_blocks(0, sector, 1));
    const uint32_t bytes_per_sector = le16(sector + 11);
    const uint32_t per_cluster = sector[13];
    const uint32_t reserved = le16(sector + 14);
    const uint32_t fats = sector[16];
    const uint32_t root_entries = le16(sector + 17);
    const uint32_t fat_size = le16(sector + 22);
    const uint32_t root_start = reserved + fats * fat_size;
    const uint32_t data_start = root_start + (root_entries * 32 + 511) / 512;
    probe_note(bytes_per_sector);
    probe_note(per_cluster);

    probe_note(read_blocks(root_start, root, 4));
    uint8_t* hello = 0;
    uint8_t* free_entry = 0;
    for (uint32_t i = 0; i < sizeof root; i += 32) {
        if (name_is(root + i, "HELLO   TXT"))
            hello = root + i;
        if (!free_entry && (root[i] == 0 || root[i] == 0xE5))
            free_entry = root + i;
    }
    if (hello) {
        probe_note(le32(hello + 28));
        const uint32_t first = le16(hello + 26);
        probe_note(read_blocks(data_start + (first - 2) * per_cluster, sector, 1));
        uint32_t sum = 0;
        for (uint32_t i = 0; i < le32(hello + 28) && i < 512; ++i)
            sum += sector[i];
        probe_note(sum);
    }

    /* A free cluster from the first FAT sector. */
    probe_note(read_blocks(reserved, sector, 1));
    uint32_t free_cluster = 0;
    for (uint32_t c = 2; c < 256; ++c)
        if (le16(sector + 2 * c) == 0) {
            free_cluster = c;
            break;
        }
    probe_note(free_cluster);
    sector[2 * free_cluster] = 0xFF;
    sector[2 * free_cluster + 1] = 0xFF;

    for (uint32_t i = 0; i < sizeof cluster; ++i)
        cluster[i] = (i % 64 == 63) ? '\n' : (uint8_t)('A' + i % 26);
    probe_note(write_blocks(data_start + (free_cluster - 2) * per_cluster, cluster, 4));
    for (uint32_t f = 0; f < fats; ++f)
        probe_note(write_blocks(reserved + f * fat_size, sector, 1));

    const char* name = "PROBE   TXT";
    for (int i = 0; i < 32; ++i)
        free_entry[i] = 0;
    for (int i = 0; i < 11; ++i)
        free_entry[i] = (uint8_t)name[i];
    free_entry[11] = 0x20; /* archive */
    free_entry[26] = (uint8_t)free_cluster;
    free_entry[27] = (uint8_t)(free_cluster >> 8);
    free_entry[28] = (uint8_t)(sizeof cluster);
    free_entry[29] = (uint8_t)(sizeof cluster >> 8);
    const uint32_t entry_sector = (uint32_t)(free_entry - root) / 512;
    probe_note(write_blocks(root_start + entry_sector, root + 512 * entry_sector, 1));
    probe_note(write_polls);
    probe_finish();
}
