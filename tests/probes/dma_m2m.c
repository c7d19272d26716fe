/*
 * DMA2 memory to memory: channel 4 copies 16 words and channel 5 eight
 * half-words, each with its transfer-complete interrupt, which on this chip
 * both arrive at one vector (DMA2_Channel4_5). The handler notes the
 * channel 4 and 5 flags of ISR it found and clears them.
 *
 * Log: per interrupt, ISR bits 12..19 (channel 4's GIF TCIF HTIF TEIF, then
 * channel 5's); then the two copies' checks (1 = equal), and CNDTR4, CNDTR5.
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define DMA2_ISR REG32(0x40020400)
#define DMA2_IFCR REG32(0x40020404)
#define DMA2_CCR(n) REG32(0x40020408 + 0x14 * ((n)-1))
#define DMA2_CNDTR(n) REG32(0x4002040C + 0x14 * ((n)-1))
#define DMA2_CPAR(n) REG32(0x40020410 + 0x14 * ((n)-1))
#define DMA2_CMAR(n) REG32(0x40020414 + 0x14 * ((n)-1))

#define CCR_EN (1u << 0)
#define CCR_TCIE (1u << 1)
#define CCR_PINC (1u << 6)
#define CCR_MINC (1u << 7)
#define CCR_PSIZE_16 (1u << 8)
#define CCR_PSIZE_32 (2u << 8)
#define CCR_MSIZE_16 (1u << 10)
#define CCR_MSIZE_32 (2u << 10)
#define CCR_MEM2MEM (1u << 14)
#define DMA2_CHANNEL4_5_IRQ 59

static uint32_t words_src[16], words_dst[16];
static uint16_t halves_src[8], halves_dst[8];
static volatile uint32_t interrupts;

void DMA2_Channel4_5_IRQHandler(void) {
    const uint32_t isr = DMA2_ISR;
    probe_note((isr >> 12) & 0xFF);
    DMA2_IFCR = isr & (0xFFu << 12);
    interrupts = interrupts + 1;
}

static void copy(int ch, const void* src, void* dst, uint32_t count, uint32_t sizes) {
    DMA2_CCR(ch) = 0;
    DMA2_CPAR(ch) = (uint32_t)src; /* DIR = 0: the "peripheral" side is the source */
    DMA2_CMAR(ch) = (uint32_t)dst;
    DMA2_CNDTR(ch) = count;
    DMA2_CCR(ch) = CCR_MEM2MEM | CCR_PINC | CCR_MINC | CCR_TCIE | sizes | CCR_EN;
}

static void wait_interrupts(uint32_t n) {
    for (uint32_t i = 0; i < 100000 && interrupts < n; ++i) {
    }
}

int main(void) {
    RCC_AHBENR |= 1u << 1; /* DMA2EN; FSMCEN stays off */
    for (uint32_t i = 0; i < 16; ++i)
        words_src[i] = 0x01010101u * i + 0xA5000000u;
    for (uint32_t i = 0; i < 8; ++i)
        halves_src[i] = (uint16_t)(0x1234u + 0x1111u * i);
    NVIC_ISER(1) = 1u << (DMA2_CHANNEL4_5_IRQ - 32);

    copy(4, words_src, words_dst, 16, CCR_PSIZE_32 | CCR_MSIZE_32);
    wait_interrupts(1);
    copy(5, halves_src, halves_dst, 8, CCR_PSIZE_16 | CCR_MSIZE_16);
    wait_interrupts(2);

    uint32_t same = 1;
    for (uint32_t i = 0; i < 16; ++i)
        same &= words_dst[i] == words_src[i];
    probe_note(same);
    same = 1;
    for (uint32_t i = 0; i < 8; ++i)
        same &= halves_dst[i] == halves_src[i];
    probe_note(same);
    probe_note(DMA2_CNDTR(4));
    probe_note(DMA2_CNDTR(5));
    probe_finish();
}
