/*
 * DAC channel 1 on PA4, read back by ADC1 on the same pin (channel 4): a
 * value by software trigger; a triangle wave stepped by software triggers;
 * then a four-sample table fed by DMA2 channel 3 at each TRGO of TIM6
 * (10 kHz), which the host test watches on the pin.
 *
 * Clocks as after reset: HSI 8 MHz everywhere.
 */
#include "probe.h"

#define RCC_AHBENR REG32(0x40021014)
#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define GPIOA_CRL REG32(0x40010800)
#define DAC_CR REG32(0x40007400)
#define DAC_SWTRIGR REG32(0x40007404)
#define DAC_DHR12R1 REG32(0x40007408)
#define DAC_DHR12R1_ADDR 0x40007408u
#define DAC_DOR1 REG32(0x4000742C)
#define ADC1_SR REG32(0x40012400)
#define ADC1_CR2 REG32(0x40012408)
#define ADC1_SQR3 REG32(0x40012434)
#define ADC1_DR REG32(0x4001244C)
#define DMA2_CCR3 REG32(0x40020430)
#define DMA2_CNDTR3 REG32(0x40020434)
#define DMA2_CPAR3 REG32(0x40020438)
#define DMA2_CMAR3 REG32(0x4002043C)
#define TIM6_CR1 REG32(0x40001000)
#define TIM6_CR2 REG32(0x40001004)
#define TIM6_EGR REG32(0x40001014)
#define TIM6_PSC REG32(0x40001028)
#define TIM6_ARR REG32(0x4000102C)

#define EN1 (1u << 0)
#define TEN1 (1u << 2)
#define TSEL1(code) ((uint32_t)(code) << 3)
#define WAVE1_TRIANGLE (2u << 6)
#define MAMP1(n) ((uint32_t)(n) << 8)
#define DMAEN1 (1u << 12)

static const uint16_t table[4] = {0, 1000, 2000, 3000};

/* The host test watches PA4 from here on. */
__attribute__((noinline)) void table_started(void) {
    __asm volatile("" ::: "memory");
}

static uint32_t adc_read(void) {
    ADC1_CR2 = (1u << 0) | (1u << 20) | (7u << 17) | (1u << 22); /* ADON, SWSTART */
    while (!(ADC1_SR & (1u << 1))) {
    }
    return ADC1_DR;
}

int main(void) {
    RCC_AHBENR |= 1u << 1;                 /* DMA2 */
    RCC_APB2ENR |= (1u << 2) | (1u << 9);  /* IOPA, ADC1 */
    RCC_APB1ENR |= (1u << 29) | (1u << 4); /* DAC, TIM6 */
    GPIOA_CRL &= ~(0xFu << 16);            /* PA4 analog */
    ADC1_SQR3 = 4;
    ADC1_CR2 = 1u << 0; /* ADON: power up */
    for (volatile int i = 0; i < 100; ++i) {
    }

    /* 1. software trigger */
    DAC_CR = EN1 | TEN1 | TSEL1(7);
    DAC_DHR12R1 = 1000;
    probe_note(DAC_DOR1); /* not yet: waits for its trigger */
    DAC_SWTRIGR = 1;
    probe_note(DAC_DOR1);
    probe_note(adc_read());

    /* 2. triangle of amplitude 3 on 100, a step a trigger */
    DAC_CR = EN1 | TEN1 | TSEL1(7) | WAVE1_TRIANGLE | MAMP1(1);
    DAC_DHR12R1 = 100;
    for (int i = 0; i < 5; ++i) {
        DAC_SWTRIGR = 1;
        probe_note(DAC_DOR1);
    }

    /* 3. a table by DMA at TIM6's TRGO */
    DAC_CR = 0;
    DAC_DHR12R1 = 0;
    TIM6_PSC = 7;  /* 1 MHz */
    TIM6_ARR = 99; /* 10 kHz */
    TIM6_EGR = 1;
    TIM6_CR2 = 2u << 4; /* MMS = update */
    DMA2_CPAR3 = DAC_DHR12R1_ADDR;
    DMA2_CMAR3 = (uint32_t)table;
    DMA2_CNDTR3 = 4;
    /* 16-bit both sides, memory increment, circular, memory to peripheral */
    DMA2_CCR3 = (1u << 10) | (1u << 8) | (1u << 7) | (1u << 5) | (1u << 4) | 1u;
    DAC_CR = EN1 | TEN1 | TSEL1(0) | DMAEN1;
    TIM6_CR1 = 1;
    table_started();
    probe_finish();
}
