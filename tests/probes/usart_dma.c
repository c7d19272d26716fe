/*
 * DMA transmission on USART1 at 115942 baud from the 8 MHz HSI (BRR 0x45):
 * DMA1 channel 4 moves a message from memory to USART1_DR on the USART's
 * transmit request; its transfer-complete interrupt notes the end, and the
 * probe then waits for the USART's TC (the last frame out on the line).
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define GPIOA_CRH REG32(0x40010804)
#define USART1_SR REG16(0x40013800)
#define USART1_BRR REG16(0x40013808)
#define USART1_CR1 REG16(0x4001380C)
#define USART1_CR3 REG16(0x40013814)
#define USART1_DR_ADDR 0x40013804u
#define DMA1_ISR REG32(0x40020000)
#define DMA1_IFCR REG32(0x40020004)
#define DMA1_CCR4 REG32(0x40020044)
#define DMA1_CNDTR4 REG32(0x40020048)
#define DMA1_CPAR4 REG32(0x4002004C)
#define DMA1_CMAR4 REG32(0x40020050)

#define SR_TC (1u << 6)
#define DMA1_CH4_IRQ 14
#define TCIF4 (1u << 13)
#define CGIF4 (1u << 12)

static const char message[] = "DMA to USART1\r\n";
static volatile uint32_t dma_done;

void DMA1_Channel4_IRQHandler(void) {
    if (DMA1_ISR & TCIF4) {
        DMA1_IFCR = CGIF4;
        probe_note(0xD4);
        probe_note(USART1_SR & SR_TC ? 1 : 0); /* the last frames are still going out */
        dma_done = 1;
    }
}

int main(void) {
    RCC_AHBENR |= 1u << 0;                 /* DMA1 */
    RCC_APB2ENR |= (1u << 14) | (1u << 2); /* USART1, GPIOA */
    GPIOA_CRH = (GPIOA_CRH & ~0xFF0u) | 0x4B0u;
    USART1_BRR = 0x45;
    USART1_CR1 = (1u << 13) | (1u << 3); /* UE, TE */

    DMA1_CPAR4 = USART1_DR_ADDR;
    DMA1_CMAR4 = (uint32_t)message;
    DMA1_CNDTR4 = sizeof message - 1;
    /* memory to peripheral, memory increment, bytes, transfer-complete IRQ */
    DMA1_CCR4 = (1u << 4) | (1u << 7) | (1u << 1);
    NVIC_ISER(0) = 1u << DMA1_CH4_IRQ;
    DMA1_CCR4 |= 1u;              /* EN */
    USART1_SR = (uint16_t)~SR_TC; /* TC cleared by writing 0, for a DMA transfer */
    USART1_CR3 = 1u << 7;         /* DMAT */
    while (!dma_done) {
    }
    while (!(USART1_SR & SR_TC)) {
    }
    probe_note(2);
    probe_finish();
}
