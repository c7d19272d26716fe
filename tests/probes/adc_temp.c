/*
 * ADC1's internal channels: the temperature sensor (channel 16) and VREFINT
 * (channel 17), switched on by TSVREFE. The probe notes both codes and the
 * temperature it works out with the datasheet's typical values, in tenths
 * of a degree: T = (V25 - VSENSE) / Avg_Slope + 25, V25 = 1.43 V,
 * Avg_Slope = 4.3 mV/degC, VREF+ = 3.3 V.
 */
#include "probe.h"

#define RCC_APB2ENR REG32(0x40021018)
#define ADC1_SR REG32(0x40012400)
#define ADC1_CR2 REG32(0x40012408)
#define ADC1_SMPR1 REG32(0x4001240C)
#define ADC1_SQR3 REG32(0x40012434)
#define ADC1_DR REG32(0x4001244C)

#define ADC_SR_EOC (1u << 1)
#define ADC_CR2_ADON (1u << 0)
#define ADC_CR2_CAL (1u << 2)
#define ADC_CR2_TSVREFE (1u << 23)

static void delay(volatile uint32_t n) {
    while (n--) {
    }
}

static uint32_t convert(uint32_t channel) {
    ADC1_SQR3 = channel;
    ADC1_CR2 = ADC_CR2_ADON | ADC_CR2_TSVREFE; /* ADON again: start */
    while (!(ADC1_SR & ADC_SR_EOC)) {
    }
    return ADC1_DR;
}

int main(void) {
    RCC_APB2ENR |= 1u << 9; /* ADC1 */
    /* Channels 16 and 17: 239.5 cycles, at least the 17.1 us the sensor
     * needs at ADCCLK = 4 MHz. */
    ADC1_SMPR1 = (7u << 18) | (7u << 21);
    ADC1_CR2 = ADC_CR2_ADON | ADC_CR2_TSVREFE;
    delay(200); /* tSTAB and the sensor's start-up */
    ADC1_CR2 = ADC_CR2_ADON | ADC_CR2_TSVREFE | ADC_CR2_CAL;
    while (ADC1_CR2 & ADC_CR2_CAL) {
    }

    const uint32_t sense = convert(16);
    const uint32_t vref = convert(17);
    const int32_t millivolts = (int32_t)(sense * 3300u / 4096u);
    const int32_t tenths = (1430 - millivolts) * 100 / 43 + 250;
    probe_note(sense);
    probe_note(vref);
    probe_note((uint32_t)tenths);
    probe_finish();
}
