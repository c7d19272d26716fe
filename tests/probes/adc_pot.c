/*
 * ADC1 reads the potentiometer RV1 on PC4 (channel 14): once by software
 * start and polling EOC, then eight times in continuous mode with DMA1
 * channel 1 moving each result from ADC1_DR to memory. The polled reading
 * also goes out on USART1 (PA9, 115942 baud from PCLK2 = 8 MHz, BRR 0x45) as
 * "RV1 <code>\n", as a console would show it.
 *
 * Clocks as after reset: HSI 8 MHz, PCLK2 8 MHz, ADCCLK = PCLK2 / 2.
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define GPIOA_CRH REG32(0x40010804)
#define GPIOC_CRL REG32(0x40011000)
#define USART1_SR REG16(0x40013800)
#define USART1_DR REG16(0x40013804)
#define USART1_BRR REG16(0x40013808)
#define USART1_CR1 REG16(0x4001380C)
#define USART_SR_TC (1u << 6)
#define USART_SR_TXE (1u << 7)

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

static void console_put(char c) {
    while (!(USART1_SR & USART_SR_TXE)) {
    }
    USART1_DR = (uint8_t)c;
}

/* "RV1 <code>\n", the code in decimal, then the last frame out on the line. */
static void console_report(uint32_t code) {
    RCC_APB2ENR |= (1u << 14) | (1u << 2);    /* USART1, IOPA */
    GPIOA_CRH = (GPIOA_CRH & ~0xF0u) | 0xB0u; /* PA9: AF push-pull, 50 MHz */
    USART1_BRR = 0x45;
    USART1_CR1 = (1u << 13) | (1u << 3); /* UE, TE */
    char digits[5];
    int n = 0;
    do {
        digits[n++] = (char)('0' + code % 10);
        code /= 10;
    } while (code && n < 5);
    for (const char* p = "RV1 "; *p; ++p)
        console_put(*p);
    while (n)
        console_put(digits[--n]);
    console_put('\n');
    while (!(USART1_SR & USART_SR_TC)) {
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
    const uint32_t polled = ADC1_DR;
    probe_note(polled);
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
    console_report(polled);
    probe_finish();
}
