/*
 * Conversions started by timers, as sampling firmware paces them: ADC1's
 * regular group on TIM3's TRGO (its update event, 1 kHz), ADC2's on TIM1's
 * CC1 event (OC1REF in PWM mode 1 rising at each update, every 300 us). Each
 * end-of-conversion interrupt notes the cycle counter; the probe notes how
 * many conversions each converter made, the cycles between the first two,
 * and a result (RV1 on PC4, channel 14, at its 1.65 V).
 *
 * Clocks as after reset: HSI 8 MHz everywhere, ADCCLK = PCLK2 / 2.
 */
#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define RCC_APB1ENR REG32(0x4002101C)
#define GPIOC_CRL REG32(0x40011000)
#define ADC_SR(base) REG32((base) + 0x00)
#define ADC_CR1(base) REG32((base) + 0x04)
#define ADC_CR2(base) REG32((base) + 0x08)
#define ADC_SQR3(base) REG32((base) + 0x34)
#define ADC_DR(base) REG32((base) + 0x4C)
#define ADC1 0x40012400u
#define ADC2 0x40012800u
#define TIM_CR1(base) REG32((base) + 0x00)
#define TIM_CR2(base) REG32((base) + 0x04)
#define TIM_CCMR1(base) REG32((base) + 0x18)
#define TIM_PSC(base) REG32((base) + 0x28)
#define TIM_ARR(base) REG32((base) + 0x2C)
#define TIM_CCR1(base) REG32((base) + 0x34)
#define TIM_EGR(base) REG32((base) + 0x14)
#define TIM1 0x40012C00u
#define TIM3 0x40000400u

#define ADON (1u << 0)
#define EXTTRIG (1u << 20)
#define EXTSEL(code) ((uint32_t)(code) << 17)
#define EOC (1u << 1)
#define EOCIE (1u << 5)
#define ADC1_2_IRQ 18

static volatile uint32_t count[2];
static volatile uint32_t first[2][2];
static volatile uint32_t last_code;

static void took(int n, uint32_t base) {
    last_code = ADC_DR(base); /* reading DR clears EOC */
    if (count[n] < 2)
        first[n][count[n]] = DWT_CYCCNT;
    count[n] = count[n] + 1;
}

void ADC1_2_IRQHandler(void) {
    if (ADC_SR(ADC1) & EOC)
        took(0, ADC1);
    if (ADC_SR(ADC2) & EOC)
        took(1, ADC2);
}

static void converter(uint32_t base, uint32_t extsel) {
    ADC_SQR3(base) = 14; /* one conversion: channel 14 */
    ADC_CR1(base) = EOCIE;
    ADC_CR2(base) = ADON;
    ADC_CR2(base) = ADON | EXTTRIG | EXTSEL(extsel);
}

int main(void) {
    DEMCR |= 1u << 24;
    DWT_CYCCNT = 0;
    DWT_CTRL |= 1;
    RCC_APB2ENR |= (1u << 4) | (1u << 9) | (1u << 10) | (1u << 11); /* IOPC, ADC1, ADC2, TIM1 */
    RCC_APB1ENR |= 1u << 1;                                         /* TIM3 */
    GPIOC_CRL &= ~(0xFu << 16);                                     /* PC4 analog */
    /* The timers first: UG is an update event, and so a TRGO and an OC1REF
     * rise, which would trigger a converter already listening. */
    TIM_PSC(TIM3) = 7; /* 1 MHz */
    TIM_ARR(TIM3) = 999;
    TIM_CR2(TIM3) = 2u << 4; /* MMS = update */
    TIM_PSC(TIM1) = 7;
    TIM_ARR(TIM1) = 299;
    TIM_CCR1(TIM1) = 100;
    TIM_CCMR1(TIM1) = 6u << 4; /* OC1M = PWM mode 1 */
    TIM_EGR(TIM1) = 1;         /* load PSC */
    TIM_EGR(TIM3) = 1;
    converter(ADC1, 4); /* EXTSEL 100: TIM3 TRGO */
    converter(ADC2, 0); /* EXTSEL 000: TIM1 CC1 */
    NVIC_ISER(0) = 1u << ADC1_2_IRQ;
    TIM_CR1(TIM3) = 1;
    TIM_CR1(TIM1) = 1;
    while (count[0] < 5) {
        __asm volatile("wfi");
    }
    TIM_CR1(TIM3) = 0;
    TIM_CR1(TIM1) = 0;
    const uint32_t n1 = count[0], n2 = count[1];
    probe_note(n1);
    probe_note(first[0][1] - first[0][0]);
    probe_note(n2);
    probe_note(first[1][1] - first[1][0]);
    probe_note(last_code);
    probe_finish();
}
