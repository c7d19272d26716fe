/*
 * ADC1 reads the potentiometer RV1 on PC4 (channel 14): once by software
 * start and polling EOC, then eight times in continuous mode with DMA1
 * channel 1 moving each result from ADC1_DR to memory.
 *
 * Clocks as after reset: HSI 8 MHz, PCLK2 8 MHz, ADCCLK = PCLK2 / 2.
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define GPIOC_CRL REG32(0x40011000)

#define ADC1_SR REG32(0x40012400)
#define ADC1_CR2 REG32(0x40012408)
#define ADC1_SMPR1 REG32(0x4001240C)
#define ADC1_SQR1 REG32(0x4001242C)
#define ADC1_SQR3 REG32(0x40012434)
#define ADC1_DR_ADDR 0x4001244Cu
#define ADC1_DR REG32(ADC1_DR_ADDR)

#define DMA1_ISR REG32(0x40020000)
#define DMA1_CCR1 REG32(0x40020008)
#define DMA1_CNDTR1 REG32(0x4002000C)
#define DMA1_CPAR1 REG32(0x40020010)
#define DMA1_CMAR1 REG32(0x40020014)

#define ADC_SR_EOC (1u << 1)
#define ADC_CR2_ADON (1u << 0)
#define ADC_CR2_CONT (1u << 1)
#define ADC_CR2_CAL (1u << 2)
#define ADC_CR2_RSTCAL (1u << 3)
#define ADC_CR2_DMA (1u << 8)
#define ADC_CR2_EXTSEL_SWSTART (7u << 17)
#define ADC_CR2_EXTTRIG (1u << 20)
#define ADC_CR2_SWSTART (1u << 22)

static volatile uint16_t samples[8];

static void delay(volatile uint32_t n) {
    while (n--) {
    }
}

int main(void) {
    RCC_APB2ENR |= (1u << 4) | (1u << 9); /* IOPC, ADC1 */
    RCC_AHBENR |= 1u << 0;                /* DMA1 */
    GPIOC_CRL &= ~(0xFu << 16);           /* PC4: analog input */

    ADC1_SMPR1 = 5u << 12; /* channel 14: 55.5 cycles */
    ADC1_SQR1 = 0;         /* one conversion in the regular sequence */
    ADC1_SQR3 = 14;
    ADC1_CR2 = ADC_CR2_ADON; /* wake up, then wait tSTAB */
    delay(50);
    ADC1_CR2 |= ADC_CR2_RSTCAL;
    while (ADC1_CR2 & ADC_CR2_RSTCAL) {
    }
    ADC1_CR2 |= ADC_CR2_CAL;
    while (ADC1_CR2 & ADC_CR2_CAL) {
    }

    /* One conversion, polled. Reading DR clears EOC. */
    ADC1_CR2 |= ADC_CR2_EXTSEL_SWSTART | ADC_CR2_EXTTRIG;
    ADC1_CR2 |= ADC_CR2_SWSTART;
    while (!(ADC1_SR & ADC_SR_EOC)) {
    }
    probe_note(ADC1_DR);
    probe_note(ADC1_SR & ADC_SR_EOC);

    /* Continuous conversions, each result taken by DMA1 channel 1 as a
     * half-word into the next element of samples[]. */
    DMA1_CPAR1 = ADC1_DR_ADDR;
    DMA1_CMAR1 = (uint32_t)samples;
    DMA1_CNDTR1 = 8;
    DMA1_CCR1 = (1u << 7) | (1u << 8) | (1u << 10) | 1u; /* MINC, 16-bit, EN */
    ADC1_CR2 |= ADC_CR2_DMA | ADC_CR2_CONT;
    ADC1_CR2 |= ADC_CR2_SWSTART;
    while (!(DMA1_ISR & (1u << 1))) { /* TCIF1 */
    }
    ADC1_CR2 &= ~ADC_CR2_CONT;
    for (int i = 0; i < 8; ++i)
        probe_note(samples[i]);
    probe_note(DMA1_CNDTR1);
    probe_finish();
}
